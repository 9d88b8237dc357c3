/*
 * Does the calendar arithmetic behind the simulation's timestamps by converting between dates and
 * day counts from 1970-01-01. CivilOf shifts an instant into its own offset and splits it into
 * fields; FromCivil does the reverse. NormalizeTime chains the two to reach midnight, and
 * DateOnlyEqual compares such midnights.
 */
#include "eventsgenerator/clock.hpp"

namespace korvala::eventsgenerator {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds towards negative infinity where C++ division rounds towards zero: one second before 1970
// gives day -1, not day 0.
constexpr int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Date {
  int64_t year;
  unsigned month, day;
};

constexpr Date DateFromDays(int64_t z) {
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

}  // namespace

Time NoTime() {
  static const Time kNoTime = Time::FromUnix(DaysFromCivil(1, 1, 1) * kSecondsPerDay, 0, 0);
  return kNoTime;
}

Time Add(const Time& t, Duration d) {
  // Flooring keeps the remainder non-negative: moving by -1 ns gives -1 second plus 999,999,999
  // ns. A single carry is then enough.
  int64_t seconds = FloorDiv(d, kSecond);
  int64_t nanos = t.Nanoseconds() + (d - seconds * kSecond);
  if (nanos >= kSecond) {
    nanos -= kSecond;
    ++seconds;
  }
  return Time::FromUnix(t.UnixSeconds() + seconds, static_cast<int32_t>(nanos), t.OffsetMinutes());
}

// The result is in 64-bit nanoseconds, which span about 292 years either way, so NoTime() must not
// be subtracted from a present-day time.
Duration Sub(const Time& a, const Time& b) {
  return (a.UnixSeconds() - b.UnixSeconds()) * kSecond + (a.Nanoseconds() - b.Nanoseconds());
}

// The weekday formula adds 11, that is Thursday's 4 plus 7, to stay non-negative before 1970: day
// -1 gives 10 % 7 = 3, a Wednesday.
Civil CivilOf(const Time& t) {
  int64_t local = t.UnixSeconds() + int64_t{t.OffsetMinutes()} * 60;
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t secondOfDay = local - days * kSecondsPerDay;
  Date date = DateFromDays(days);
  Civil c;
  c.year = date.year;
  c.month = static_cast<int>(date.month);
  c.day = static_cast<int>(date.day);
  c.hour = static_cast<int>(secondOfDay / 3600);
  c.minute = static_cast<int>(secondOfDay / 60 % 60);
  c.second = static_cast<int>(secondOfDay % 60);
  c.nanosecond = t.Nanoseconds();
  // 1970-01-01 was a Thursday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);
  return c;
}

Time FromCivil(int64_t year, int month, int day, int hour, int minute, int second, int32_t nanosecond,
               int32_t offsetMinutes) {
  int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
                  int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  return Time::FromUnix(local - int64_t{offsetMinutes} * 60, nanosecond, offsetMinutes);
}

Time NormalizeTime(const Time& t) {
  Civil c = CivilOf(t);
  return FromCivil(c.year, c.month, c.day, 0, 0, 0, 0, t.OffsetMinutes());
}

bool DateOnlyEqual(const Time& a, const Time& b) { return NormalizeTime(a).SameInstant(NormalizeTime(b)); }

}  // namespace korvala::eventsgenerator
