/*
 * Converts between instants and calendar fields by way of a day count since 1970-01-01. Reading a
 * time adds its offset first and then splits whole days from the seconds of the day; building one
 * runs the same steps backwards and subtracts the offset last. Weekdays and ISO weeks are worked
 * out on the day count alone. The functions share no state, and fields are taken as given, without
 * range checks.
 */
#include "old/ostrel/object/calendar.hpp"

#include <chrono>
#include <ctime>

namespace korvala::old::ostrel::object {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity, where plain division rounds toward zero. One second before the
// epoch, -1 / 86400, must give day -1, leaving second 86399 of that day rather than a negative
// time.
constexpr int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct YMD {
  int64_t year;
  unsigned month, day;
};

// H. Hinnant's civil algorithms.
constexpr YMD CivilFromDays(int64_t z) {
  // Counts from 0000-03-01 instead, so a leap day falls at the end of a counted year. Day 0
  // becomes 719468: era 4, yoe 369, doy 306, which comes out as 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// 0 Sunday .. 6 Saturday of a day count since 1970-01-01 (a Thursday).
unsigned WeekdayOfDays(int64_t days) { return static_cast<unsigned>(((days + 4) % 7 + 7) % 7); }

}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned DaysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must be 1 to 12, as it indexes the table directly.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

CivilTime ToCivil(const ZonedTime& t) {
  int64_t local = t.ts.UnixSeconds() + int64_t{t.ts.OffsetMinutes()} * 60;
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t sod = local - days * kSecondsPerDay;
  YMD ymd = CivilFromDays(days);
  CivilTime c;
  c.year = ymd.year;
  c.month = ymd.month;
  c.day = ymd.day;
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.nanos = t.ts.Nanoseconds();
  return c;
}

int32_t LocalOffsetMinutes(int64_t unixSeconds) {
  std::time_t tt = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff / 60);
}

ZonedTime FromCivil(const CivilTime& c, int32_t offsetMinutes, bool localZone) {
  int64_t local = DaysFromCivil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
  if (localZone) {
    // The offset in force at that wall-clock time: guess with the offset at the wall-clock value
    // read as UTC, then correct once (enough across a single transition).
    int32_t guess = LocalOffsetMinutes(local);
    // With a zone going from +60 to +120 at 01:00 UTC, wall clock 01:30 guesses 120; stepping back
    // lands on 23:30 UTC, where 60 is in force.
    int32_t actual = LocalOffsetMinutes(local - int64_t{guess} * 60);
    offsetMinutes = actual;
  }
  return ZonedTime{event::Timestamp::FromUnix(local - int64_t{offsetMinutes} * 60, c.nanos, offsetMinutes), localZone};
}

ZonedTime LocalNow() {
  event::Timestamp now = event::Timestamp::Now();
  int32_t offset = LocalOffsetMinutes(now.UnixSeconds());
  return ZonedTime{event::Timestamp::FromUnix(now.UnixSeconds(), now.Nanoseconds(), offset), true};
}

unsigned Weekday(const CivilTime& c) { return WeekdayOfDays(DaysFromCivil(c.year, c.month, c.day)); }

unsigned ISOWeek(const CivilTime& c) {
  // The week that holds this day's Thursday decides the ISO year; count weeks from that year's
  // first Thursday.
  int64_t days = DaysFromCivil(c.year, c.month, c.day);
  unsigned wd = WeekdayOfDays(days);
  int64_t isoDay = wd == 0 ? 7 : wd;  // Monday 1 .. Sunday 7
  // Friday 2021-01-01 steps back to Thursday 2020-12-31, 365 days after that year's January 1: 365
  // / 7 + 1 gives week 53.
  int64_t thursday = days - isoDay + 4;
  YMD ty = CivilFromDays(thursday);
  int64_t jan1 = DaysFromCivil(ty.year, 1, 1);
  return static_cast<unsigned>((thursday - jan1) / 7 + 1);
}

}  // namespace korvala::old::ostrel::object
