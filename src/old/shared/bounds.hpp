// ID bounds of reads and observations: an ID and whether it is inclusive.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "old/event/id.hpp"

namespace korvala::old::shared {

// Exactly "inclusive" makes a bound inclusive; every other text, "exclusive" among them, does not.
using BoundType = std::string;
inline constexpr std::string_view BoundTypeInclusive = "inclusive";
inline constexpr std::string_view BoundTypeExclusive = "exclusive";

struct LowerBound {
  event::ID id;
  BoundType type;

  // The smallest ID within the bound. An exclusive bound at the largest ID stays there instead of
  // overflowing; no event ever has that ID, so the range is empty.
  event::ID GetAsInclusiveID() const;

  friend bool operator==(const LowerBound&, const LowerBound&) = default;

  void WriteJSON(json::Writer& w) const;
  static Result<LowerBound> FromJSON(const json::Value& v);
};

struct UpperBound {
  event::ID id;
  BoundType type;

  // The largest ID within the bound; an exclusive bound at the smallest ID stays there.
  event::ID GetAsInclusiveID() const;

  friend bool operator==(const UpperBound&, const UpperBound&) = default;

  void WriteJSON(json::Writer& w) const;
  static Result<UpperBound> FromJSON(const json::Value& v);
};

}  // namespace korvala::old::shared
