// The version every store file carries in its header. Files are written with their kind's current
// version and read only when the stored one is equal to it.
#pragma once

#include <cstdint>
#include <string>

namespace korvala::old::storage::datastructures::version {

struct Version {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t patch = 0;

  constexpr bool IsEqualTo(const Version& other) const {
    return major == other.major && minor == other.minor && patch == other.patch;
  }
  constexpr bool IsSameMajorVersionAs(const Version& other) const { return major == other.major; }
  constexpr bool IsSameMinorVersionAs(const Version& other) const {
    return major == other.major && minor == other.minor;
  }
  // Compatibility is decided by the major number alone.
  constexpr bool IsCompatibleTo(const Version& other) const { return IsSameMajorVersionAs(other); }
  // "major.minor.patch" in decimal.
  std::string String() const;

  friend constexpr bool operator==(const Version&, const Version&) = default;
};

}  // namespace korvala::old::storage::datastructures::version
