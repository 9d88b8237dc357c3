// A point in time with the zone offset it was given in. Seconds are kept as a signed 64-bit count
// from 1970 (not nanoseconds, which cannot reach year 1); the offset is part of the stored and
// hashed text, so it is kept rather than converted to UTC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace korvala::old::event {

class Timestamp {
 public:
  // The Unix epoch, 1970-01-01T00:00:00Z.
  Timestamp() = default;
  // seconds and nanoseconds since the epoch (nanoseconds in [0, 1e9)), and the zone offset.
  static Timestamp FromUnix(int64_t seconds, int32_t nanoseconds = 0, int32_t offsetMinutes = 0);
  // The current time in UTC.
  static Timestamp Now();

  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanoseconds() const { return nanos_; }
  int32_t OffsetMinutes() const { return offsetMinutes_; }
  // The same instant in UTC.
  Timestamp UTC() const { return FromUnix(seconds_, nanos_, 0); }

  // Compare instants; the offset does not matter.
  bool Before(const Timestamp& other) const {
    return seconds_ < other.seconds_ || (seconds_ == other.seconds_ && nanos_ < other.nanos_);
  }
  bool SameInstant(const Timestamp& other) const { return seconds_ == other.seconds_ && nanos_ == other.nanos_; }

  // RFC 3339: 2024-05-01T10:00:00.1234Z. The fraction has at most nine digits without trailing
  // zeros and is left out when zero; offset 0 is "Z", others are "+hh:mm" or "-hh:mm".
  std::string String() const;
  void AppendTo(std::string& out) const;

  // Equal instant and equal offset: the same stored text.
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

  void WriteJSON(json::Writer& w) const;
  static Result<Timestamp> FromJSON(const json::Value& v);

 private:
  int64_t seconds_ = 0;
  int32_t nanos_ = 0;
  int32_t offsetMinutes_ = 0;
};

// Reads the RFC 3339 form above: any number of fraction digits (those after the ninth are dropped)
// or none, "Z" or a numeric offset (lower-case "t" and "z" are taken as well).
Result<Timestamp> ParseTimestamp(std::string_view text);

}  // namespace korvala::old::event
