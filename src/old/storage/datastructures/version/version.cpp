/*
 * Writes a version as its three numbers with dots between, such as 1.2.3.
 */
#include "old/storage/datastructures/version/version.hpp"

#include <fmt/format.h>

namespace korvala::old::storage::datastructures::version {

std::string Version::String() const { return fmt::format("{}.{}.{}", major, minor, patch); }

}  // namespace korvala::old::storage::datastructures::version
