#include "old/verification/verifiers.hpp"

#include <fmt/format.h>

namespace korvala::old::verification {

std::string HashIndexEntryLocation(const shared::IndexEntry& entry) {
  return fmt::format("{}-{}", entry.earliestEventID, entry.offset);
}

std::string StringifyIndexEntryLocation(const shared::IndexEntry& entry) {
  return fmt::format("earliestEventID:{}, offset:{}", entry.earliestEventID, entry.offset);
}

}  // namespace korvala::old::verification
