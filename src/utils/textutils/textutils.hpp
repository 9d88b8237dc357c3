// Small text helpers on UTF-8.
#pragma once

#include <string_view>

namespace korvala::utils::textutils {

// Whether a code point has the Unicode White_Space property.
bool IsUnicodeSpace(char32_t rune);

// The text without Unicode white space at either end; bytes that are not valid UTF-8 stay.
std::string_view TrimSpace(std::string_view text);

}  // namespace korvala::utils::textutils
