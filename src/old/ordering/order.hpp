// The direction of a read. Any other text is no direction, and a reader given it reads nothing.
#pragma once

#include <string>
#include <string_view>

namespace korvala::old::ordering {

using Order = std::string;
inline constexpr std::string_view Chronological = "chronological";          // ascending IDs
inline constexpr std::string_view Antichronological = "antichronological";  // descending IDs

}  // namespace korvala::old::ordering
