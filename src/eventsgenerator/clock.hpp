// Points in time for the simulation: the store's timestamp (seconds, nanoseconds and the zone
// offset it was made in) with the calendar arithmetic the days need. Every calendar question is
// answered in the time's own offset, never in the machine's zone.
#pragma once

#include <cstdint>

#include "old/event/timestamp.hpp"

namespace korvala::eventsgenerator {

using Time = old::event::Timestamp;
// A span of time in nanoseconds.
using Duration = int64_t;

inline constexpr Duration kNanosecond = 1;
inline constexpr Duration kSecond = 1'000'000'000;
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;
inline constexpr Duration kDay = 24 * kHour;

// 1 January of year 1, 00:00:00 UTC: "closed" and "no action".
Time NoTime();
inline bool IsNoTime(const Time& t) { return t.SameInstant(NoTime()); }

inline bool Before(const Time& a, const Time& b) { return a.Before(b); }
inline bool After(const Time& a, const Time& b) { return b.Before(a); }

// t moved by d, in t's offset.
Time Add(const Time& t, Duration d);
// a - b.
Duration Sub(const Time& a, const Time& b);

// The calendar fields of t in its own offset.
struct Civil {
  int64_t year;
  int month, day;
  int hour, minute, second;
  int32_t nanosecond;
  int weekday;  // Sunday = 0 ... Saturday = 6
};
Civil CivilOf(const Time& t);

// The instant of a calendar date and clock time read in the given offset (minutes east of UTC).
Time FromCivil(int64_t year, int month, int day, int hour, int minute, int second, int32_t nanosecond,
               int32_t offsetMinutes);

// Midnight of t's date, in t's offset.
Time NormalizeTime(const Time& t);
// Whether a and b fall on the same date (each midnight in its own offset is the same instant).
bool DateOnlyEqual(const Time& a, const Time& b);

}  // namespace korvala::eventsgenerator
