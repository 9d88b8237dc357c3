// The store-wide sequential number of an event. In JSON it is always a string holding the decimal
// number, so that clients in languages with 53-bit numbers never round it.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace korvala::old::event {

class ID {
 public:
  constexpr ID() = default;
  constexpr explicit ID(int64_t value) : value_(value) {}

  constexpr int64_t Value() const { return value_; }
  std::string String() const { return std::to_string(value_); }

  friend constexpr auto operator<=>(ID, ID) = default;

  void WriteJSON(json::Writer& w) const;
  // A JSON string holding a signed decimal number; the errors quote the raw JSON text.
  static Result<ID> FromJSON(const json::Value& v);

 private:
  int64_t value_ = 0;
};

// Reads a signed 64-bit decimal number with an optional leading "+" or "-" and nothing else.
bool ParseInt64(std::string_view text, int64_t& out);

}  // namespace korvala::old::event
