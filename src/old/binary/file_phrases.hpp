// Texts of the store files' headers that more than one file format writes: the signature word every
// binary file opens with, and the phrase of the events files, which the write-ahead batch files
// share.
#pragma once

#include <string_view>

namespace korvala::old::binary {

inline constexpr std::string_view kSignatureWord = "kvla\r\n";
inline constexpr std::string_view kEventsFilePhrase = "My God, it's full of stars.";

}  // namespace korvala::old::binary
