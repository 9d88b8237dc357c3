/*
 * Converts between RFC 3339 text and a count of seconds from 1970 with nanoseconds and a zone
 * offset. Parsing checks the fields, turns the local date into a day count and subtracts the
 * offset; writing adds the offset back and takes the inverse path. The stored seconds are thus in
 * UTC, and the offset only shapes the text. Parsing and the clock both build their result through
 * FromUnix, and JSON uses the same text form.
 */
#include "old/event/timestamp.hpp"

#include <chrono>

namespace korvala::old::event {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's civil algorithms).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: 2024-02-29 becomes year 2023 with
  // day-of-year 365.
  y -= m <= 2;
  // Subtracting 399 makes the truncating division round down for negative years: -1 gives era -1
  // and year 399 within it, so yoe stays in [0, 399].
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 the sum is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

constexpr Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The leap days are taken out before dividing by 365. Day 1460 is the leap day closing the
  // fourth year: 1459 / 365 gives year 3, where 1460 / 365 would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March: 0 is March and 11 is February. January and February get their
  // calendar year back in the return below.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Division that rounds down, where C++ rounds toward zero: FloorDiv(-1, 86400) is -1, not 0.
constexpr int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// month must be in 1 to 12, since it indexes the table; ParseTimestamp checks it first.
unsigned DaysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Writes value in at least width digits (with "-" when negative) and returns the end.
char* PutDigits(char* out, int64_t value, int width) {
  char buf[20];
  int n = 0;
  // Negating as unsigned keeps the smallest int64_t from overflowing.
  uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) *out++ = '-';
  for (int i = n; i < width; ++i) *out++ = '0';
  while (n > 0) *out++ = buf[--n];
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number of width digits at text[pos], or -1.
int ReadDigits(std::string_view text, size_t pos, size_t width) {
  // Text that is too short also gives -1, so a caller that got a number knows the characters up to
  // pos + width exist.
  if (pos + width > text.size()) return -1;
  int value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (!IsDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

Error ParseError(std::string_view text, std::string_view reason) {
  return Errorf("parsing time {} as RFC 3339: {}", Quote(text), reason);
}

}  // namespace

// Stores its arguments unchecked. Nanoseconds outside [0, 1e9) would break Before, which compares
// seconds first.
Timestamp Timestamp::FromUnix(int64_t seconds, int32_t nanoseconds, int32_t offsetMinutes) {
  Timestamp t;
  t.seconds_ = seconds;
  t.nanos_ = nanoseconds;
  t.offsetMinutes_ = offsetMinutes;
  return t;
}

Timestamp Timestamp::Now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Rounding down keeps the remainder non-negative before 1970: -1 ns becomes second -1 and
  // 999999999 ns.
  return FromUnix(FloorDiv(ns, 1'000'000'000), static_cast<int32_t>(ns - FloorDiv(ns, 1'000'000'000) * 1'000'000'000));
}

void Timestamp::AppendTo(std::string& out) const {
  // Built in a local buffer: this runs for every hashed and every written event.
  char buf[64];
  char* p = buf;
  int64_t local = seconds_ + int64_t{offsetMinutes_} * 60;
  // A local time of -1 gives day -1 and second 86399, written as 1969-12-31T23:59:59.
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t secondOfDay = local - days * kSecondsPerDay;
  Civil date = CivilFromDays(days);
  p = PutDigits(p, date.year, 4);
  *p++ = '-';
  p = PutDigits(p, date.month, 2);
  *p++ = '-';
  p = PutDigits(p, date.day, 2);
  *p++ = 'T';
  p = PutDigits(p, secondOfDay / 3600, 2);
  *p++ = ':';
  p = PutDigits(p, secondOfDay / 60 % 60, 2);
  *p++ = ':';
  p = PutDigits(p, secondOfDay % 60, 2);
  if (nanos_ != 0) {
    *p++ = '.';
    char* fraction = p;
    // Padding to nine digits keeps the place value: 1 is written 000000001, and 123400000 is cut
    // to 1234. As nanos_ is not zero here, at least one digit survives the cut.
    p = PutDigits(p, nanos_, 9);
    while (p > fraction && p[-1] == '0') --p;
  }
  if (offsetMinutes_ == 0) {
    *p++ = 'Z';
  } else {
    // The sign is taken off first so that division and remainder are both non-negative: -330 gives
    // 5 and 30.
    int32_t offset = offsetMinutes_ < 0 ? -offsetMinutes_ : offsetMinutes_;
    *p++ = offsetMinutes_ < 0 ? '-' : '+';
    p = PutDigits(p, offset / 60, 2);
    *p++ = ':';
    p = PutDigits(p, offset % 60, 2);
  }
  out.append(buf, p);
}

std::string Timestamp::String() const {
  std::string out;
  // The longest text with a four-digit year: 19 characters, ten for the fraction and six for the
  // offset.
  out.reserve(35);
  AppendTo(out);
  return out;
}

Result<Timestamp> ParseTimestamp(std::string_view text) {
  // 2006-01-02T15:04:05 is 19 characters; a zone follows, after an optional fraction.
  int year = ReadDigits(text, 0, 4);
  int month = ReadDigits(text, 5, 2);
  int day = ReadDigits(text, 8, 2);
  int hour = ReadDigits(text, 11, 2);
  int minute = ReadDigits(text, 14, 2);
  int second = ReadDigits(text, 17, 2);
  // The order matters: a non-negative second proves there are 19 characters, so the separators may
  // be indexed after it.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' ||
      text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return Unexpected(ParseError(text, "not of the form YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)"));
  }
  if (month < 1 || month > 12) return Unexpected(ParseError(text, "month out of range"));
  if (day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month))) {
    return Unexpected(ParseError(text, "day out of range"));
  }
  if (hour > 23) return Unexpected(ParseError(text, "hour out of range"));
  if (minute > 59) return Unexpected(ParseError(text, "minute out of range"));
  if (second > 59) return Unexpected(ParseError(text, "second out of range"));

  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The weight of the next digit. ".5" adds 5 * 100000000, and after the ninth digit the weight
    // has fallen to 0.
    int32_t scale = 100'000'000;
    while (pos < text.size() && IsDigit(text[pos])) {
      // Digits beyond the ninth are below a nanosecond and dropped.
      if (scale > 0) {
        nanos += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return Unexpected(ParseError(text, "no digits after the decimal point"));
  }

  int32_t offsetMinutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int offsetHour = ReadDigits(text, pos + 1, 2);
    int offsetMinute = ReadDigits(text, pos + 4, 2);
    // A non-negative offsetMinute proves the text reaches pos + 6, so the colon can be read.
    if (offsetHour < 0 || offsetMinute < 0 || text[pos + 3] != ':') {
      return Unexpected(ParseError(text, "malformed zone offset"));
    }
    if (offsetHour > 23 || offsetMinute > 59) return Unexpected(ParseError(text, "zone offset out of range"));
    offsetMinutes = offsetHour * 60 + offsetMinute;
    // The sign covers hours and minutes together: -05:30 is -330, not -270.
    if (text[pos] == '-') offsetMinutes = -offsetMinutes;
    pos += 6;
  } else {
    return Unexpected(ParseError(text, "missing zone (Z or a numeric offset)"));
  }
  if (pos != text.size()) return Unexpected(ParseError(text, "extra text after the zone"));

  int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
                  hour * 3600 + minute * 60 + second;
  // Local time minus offset is UTC: 12:00 at +02:00 is stored as 10:00.
  return Timestamp::FromUnix(local - int64_t{offsetMinutes} * 60, nanos, offsetMinutes);
}

void Timestamp::WriteJSON(json::Writer& w) const { w.String(String()); }

Result<Timestamp> Timestamp::FromJSON(const json::Value& v) {
  if (!v.IsString()) return Unexpected(json::TypeMismatch(v, "value of type time"));
  return ParseTimestamp(v.AsString());
}

}  // namespace korvala::old::event
