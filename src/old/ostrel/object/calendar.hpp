// Calendar fields of zoned times: the proleptic Gregorian calendar over the seconds of a Timestamp,
// read in the time's own zone.
#pragma once

#include <cstdint>

#include "old/ostrel/object/object.hpp"

namespace korvala::old::ostrel::object {

struct CivilTime {
  int64_t year = 1970;
  unsigned month = 1, day = 1;  // 1-based
  unsigned hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
};

int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
unsigned DaysInMonth(int64_t year, unsigned month);

// The fields of a time in its zone.
CivilTime ToCivil(const ZonedTime& t);
// The time with these fields in the given zone: the fixed offset (minutes) or, with localZone, the
// server's local zone.
ZonedTime FromCivil(const CivilTime& c, int32_t offsetMinutes, bool localZone);
// The server's local offset at an instant, in minutes.
int32_t LocalOffsetMinutes(int64_t unixSeconds);
// The current time in the server's local zone.
ZonedTime LocalNow();

// 0 for Sunday up to 6 for Saturday.
unsigned Weekday(const CivilTime& c);
// The ISO 8601 week number, 1 to 53.
unsigned ISOWeek(const CivilTime& c);

}  // namespace korvala::old::ostrel::object
