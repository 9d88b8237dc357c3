/*
 * Converts a value to the type named in a cast and reads numbers, dates and times from text.
 * Evaluator::evalCastExpression evaluates the operand and hands it to evalCastValue, which picks
 * one converter by type name; each converter then switches on the kind of the value. A value
 * already of the target kind is returned as the same object. Text goes through the strict Parse
 * functions, whose empty result becomes an "invalid format" error, while a kind with no conversion
 * gives a plain "cannot cast" error. No state is kept between calls apart from one cached locale.
 */
#include "old/ostrel/evaluator/casts.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <locale.h>

#include "old/ostrel/evaluator/builtins.hpp"
#include "old/ostrel/evaluator/evaluator.hpp"
#include "old/ostrel/object/calendar.hpp"

namespace korvala::old::ostrel::evaluator {

using namespace object;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only a is folded, and only its ASCII letters, so b must be given in lower case.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The parts of a number's text, checked against the grammar.
struct NumberParts {
  // The views point into the text that was split, which must outlive them.
  std::string_view integer, fraction, exponent;  // exponent with its sign
};

// Accepts the whole text or nothing. One side of the point may be empty, as in ".5" or "5.", but
// not both. No sign is allowed here, because ParseFloat64 has already taken it off; this is what
// refuses a second sign, as in "+-5".
std::optional<NumberParts> SplitNumber(std::string_view s, bool hex) {
  auto digit = hex ? IsHexDigit : IsDigit;
  NumberParts p;
  size_t i = 0;
  while (i < s.size() && digit(s[i])) ++i;
  p.integer = s.substr(0, i);
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && digit(s[i])) ++i;
    p.fraction = s.substr(start, i - start);
  }
  if (p.integer.empty() && p.fraction.empty()) return std::nullopt;
  const char marker = hex ? 'p' : 'e';
  if (i < s.size() && (s[i] == marker || s[i] == marker - 'a' + 'A')) {
    size_t start = ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // Without this "1e" would pass, since std::from_chars reads the 1 and treats a marker without
    // digits as trailing text.
    if (i == digits) return std::nullopt;
    p.exponent = s.substr(start, i - start);
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != s.size()) return std::nullopt;
  return p;
}

// The exponent's value, saturated far beyond any double's range.
int64_t ExponentValue(std::string_view e) {
  bool negative = !e.empty() && e[0] == '-';
  if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
  int64_t v = 0;
  for (char c : e) {
    v = v * 10 + (c - '0');
    // Before each step v is at most a billion, so it ends near ten billion at most and cannot
    // overflow, however long the exponent is.
    if (v > 1'000'000'000) break;
  }
  return negative ? -v : v;
}

// Whether a number that does not fit a double is too large (else too small): the position of its
// first significant digit.
bool Overflows(const NumberParts& p, bool hex) {
  // A hexadecimal digit shifts the binary exponent by four, a decimal digit shifts the decimal one
  // by one.
  const int64_t perDigit = hex ? 4 : 1;
  int64_t exponent = ExponentValue(p.exponent);
  for (size_t i = 0; i < p.integer.size(); ++i) {
    // For "1e400" the first digit stands at 400 + 0, which is not negative, so the number is too
    // large. Only the sign matters, because the caller asks only about numbers already known not
    // to fit.
    if (p.integer[i] != '0') return exponent + static_cast<int64_t>(p.integer.size() - i - 1) * perDigit >= 0;
  }
  for (size_t j = 0; j < p.fraction.size(); ++j) {
    // For "0.01e-400" the first significant digit has j = 1, and -400 - 2 = -402 means too small.
    if (p.fraction[j] != '0') return exponent - static_cast<int64_t>(j + 1) * perDigit >= 0;
  }
  return false;
}

// Correctly rounded reading of a tiny number, which may be subnormal.
double ReadTiny(const std::string& text) {
  // The fixed "C" locale makes the point the decimal separator whatever locale the process uses.
  // It is created once, on first use, and kept for the life of the process.
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c);
}

ObjectRef FormatError(const Object& value, std::string_view target) {
  if (value.kind() == Kind::String) {
    return newError(fmt::format("cannot cast '{}' of type STRING to {}: invalid format", As<String>(value).value, target));
  }
  return newError(fmt::format("cannot cast {} of type {} to {}: invalid format", value.Inspect(), value.TypeName(), target));
}

// For kinds that have no conversion at all; the value itself is left out of the message, unlike in
// FormatError.
ObjectRef TypeError(const Object& value, std::string_view target) {
  return newError(fmt::format("cannot cast {} to {}", value.TypeName(), target));
}

ObjectRef CastToInteger(const ObjectRef& v) {
  switch (v->kind()) {
    case Kind::Integer: return v;
    case Kind::Float: return NewInteger(TruncateToInt64(As<Float>(*v).value));
    case Kind::String: {
      const std::string& s = As<String>(*v).value;
      // The exact reader must come first. Read as a double, "9223372036854775807" would round to
      // 2^63 and then truncate to INT64_MIN. Text such as "12.9" or "1e3", and whole numbers
      // beyond int64, fall through to the next line.
      if (auto i = ParseDecimalInt64(s)) return NewInteger(*i);
      if (auto d = ParseFloat64(s)) return NewInteger(TruncateToInt64(*d));
      return FormatError(*v, "INTEGER");
    }
    default: return TypeError(*v, "INTEGER");
  }
}

ObjectRef CastToFloat(const ObjectRef& v) {
  switch (v->kind()) {
    case Kind::Float: return v;
    // Above 2^53 a double cannot hold every integer, so large values are rounded here.
    case Kind::Integer: return NewFloat(static_cast<double>(As<Integer>(*v).value));
    case Kind::String: {
      if (auto d = ParseFloat64(As<String>(*v).value)) return NewFloat(*d);
      return FormatError(*v, "FLOAT");
    }
    default: return TypeError(*v, "FLOAT");
  }
}

ObjectRef CastToString(const ObjectRef& v) {
  switch (v->kind()) {
    case Kind::String: return v;
    case Kind::Integer:
    case Kind::Boolean:
    case Kind::DateTime:
    case Kind::Date:
    case Kind::Time: return NewString(v->Inspect());
    // Floats take their own text form instead of Inspect(), which is why 2.0 casts to "2" and
    // 1000000.0 to "1e+06".
    case Kind::Float: return NewString(NumberText(As<Float>(*v).value));
    default: return TypeError(*v, "STRING");
  }
}

ObjectRef CastToBoolean(const ObjectRef& v) {
  switch (v->kind()) {
    case Kind::Boolean: return v;
    case Kind::Integer: return NativeBoolToBooleanObject(As<Integer>(*v).value != 0);
    // NaN compares unequal to 0 and so becomes true; negative zero equals 0 and becomes false.
    case Kind::Float: return NativeBoolToBooleanObject(As<Float>(*v).value != 0);
    case Kind::String: {
      const std::string& s = As<String>(*v).value;
      // Only these exact spellings count: "tRUE", "yes" or a leading space is a format error.
      if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return TrueObject();
      if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return FalseObject();
      return FormatError(*v, "BOOLEAN");
    }
    default: return TypeError(*v, "BOOLEAN");
  }
}

ObjectRef CastToDateTime(const ObjectRef& v) {
  switch (v->kind()) {
    case Kind::DateTime: return v;
    // The time value is passed on with its zone, so a DATE that came from a DATETIME at -05:00
    // turns into midnight at -05:00, not in UTC.
    case Kind::Date: return NewDateTime(As<TimeValue>(*v).value);
    case Kind::String: {
      auto t = event::ParseTimestamp(As<String>(*v).value);
      if (!t) return FormatError(*v, "DATETIME");
      // The false leaves localZone unset: the offset comes from the text and not from the server.
      return NewDateTime(ZonedTime{*t, false});
    }
    default: return TypeError(*v, "DATETIME");
  }
}

ObjectRef CastToDate(const ObjectRef& v) {
  switch (v->kind()) {
    case Kind::Date: return v;
    case Kind::DateTime: return NewDate(As<TimeValue>(*v).value);
    case Kind::String: {
      auto t = ParseDate(As<String>(*v).value);
      if (!t) return FormatError(*v, "DATE");
      return NewDate(*t);
    }
    default: return TypeError(*v, "DATE");
  }
}

ObjectRef CastToTime(const ObjectRef& v) {
  switch (v->kind()) {
    case Kind::Time: return v;
    case Kind::DateTime: return NewTime(As<TimeValue>(*v).value);
    case Kind::String: {
      auto t = ParseTime(As<String>(*v).value);
      if (!t) return FormatError(*v, "TIME");
      return NewTime(*t);
    }
    default: return TypeError(*v, "TIME");
  }
}

// Reads exactly width digits, or returns -1 if the text is too short or holds another character.
// Callers therefore have to test for a negative result before using it.
int ReadFixedDigits(std::string_view s, size_t pos, size_t width) {
  if (pos + width > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (!IsDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<double> ParseFloat64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The words are matched before the digit grammar, which would refuse them. They follow the sign,
  // so "-Infinity" works too.
  if (EqualsIgnoringCase(s, "inf") || EqualsIgnoringCase(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualsIgnoringCase(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // The prefix is removed because std::from_chars does not accept "0x", even in its hexadecimal
  // format.
  const bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) s.remove_prefix(2);
  // Underscores may stand only between two digits; std::from_chars knows none of them.
  std::string clean;
  clean.reserve(s.size() + 1);
  auto digit = hex ? IsHexDigit : IsDigit;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      clean += s[i];
      continue;
    }
    // Both neighbours must be digits, so "1_000.5" is read as 1000.5 while "_1", "1_", "1__0" and
    // "1_.5" are refused.
    if (i == 0 || i + 1 >= s.size() || !digit(s[i - 1]) || !digit(s[i + 1])) return std::nullopt;
  }
  // The grammar is checked first because std::from_chars is looser: it would also take a minus
  // sign or the word "inf" here.
  auto parts = SplitNumber(clean, hex);
  if (!parts) return std::nullopt;
  double value = 0;
  auto res = std::from_chars(clean.data(), clean.data() + clean.size(), value,
                             hex ? std::chars_format::hex : std::chars_format::general);
  // std::from_chars reports too large and too small with the same code and leaves value unset, so
  // the digits decide which it was. Too large is refused; too small is read again and gives a
  // subnormal or 0.
  if (res.ec == std::errc::result_out_of_range) {
    if (Overflows(*parts, hex)) return std::nullopt;
    // strtod_l, unlike std::from_chars, needs the "0x" to recognise hexadecimal digits.
    value = ReadTiny((hex ? "0x" : "") + clean);
  } else if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<int64_t> ParseDecimalInt64(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);  // from_chars takes a "-" but not a "+"
  // The second test refuses "+-5", which std::from_chars would accept once the plus is gone.
  if (s.empty() || (s[0] == '-' && text[0] == '+')) return std::nullopt;
  int64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // The pointer test refuses trailing characters, as in "12.9", where reading stops successfully
  // at the point.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

int64_t TruncateToInt64(double d) {
  double t = std::trunc(d);
  // Converting a double outside the int64 range is undefined behaviour, so the range is tested
  // first. The lower bound -2^63 is itself allowed. The upper one, 2^63, is not: INT64_MAX has no
  // exact double, so the test must be "not below 2^63".
  if (std::isnan(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(t);
}

std::optional<ZonedTime> ParseDate(std::string_view s) {
  // The fixed length keeps the reads below inside the text and forces leading zeros: "2024-2-29"
  // has 9 characters and is refused.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int year = ReadFixedDigits(s, 0, 4);
  int month = ReadFixedDigits(s, 5, 2);
  int day = ReadFixedDigits(s, 8, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1) return std::nullopt;
  // Runs after the month is known to be 1 to 12. For "2024-02-30" the month has 29 days, so the
  // text is refused.
  if (static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month))) return std::nullopt;
  CivilTime c;
  c.year = year;
  c.month = static_cast<unsigned>(month);
  c.day = static_cast<unsigned>(day);
  return FromCivil(c, 0, false);
}

std::optional<ZonedTime> ParseTime(std::string_view s) {
  // A colon in second place means a one-digit hour. In "8:30:00" the minute is then read at 2, pos
  // moves to 4, the second is read at 5, and pos ends at 7, the length of the text.
  size_t hourDigits = s.size() > 1 && s[1] == ':' ? 1 : 2;
  int hour = ReadFixedDigits(s, 0, hourDigits);
  size_t pos = hourDigits;
  if (hour < 0 || hour > 23 || pos >= s.size() || s[pos] != ':') return std::nullopt;
  int minute = ReadFixedDigits(s, pos + 1, 2);
  pos += 3;
  if (minute < 0 || minute > 59 || pos >= s.size() || s[pos] != ':') return std::nullopt;
  int second = ReadFixedDigits(s, pos + 1, 2);
  pos += 3;
  if (second < 0 || second > 59) return std::nullopt;
  int32_t nanos = 0;
  if (pos < s.size()) {
    if (s[pos] != '.') return std::nullopt;
    size_t start = ++pos;
    // The first digit is worth 100,000,000 nanoseconds, so ".5" gives 500,000,000. After nine
    // digits scale is 0 and further digits add nothing, so nanos stays below a billion.
    int32_t scale = 100'000'000;
    while (pos < s.size() && IsDigit(s[pos])) {
      nanos += (s[pos] - '0') * scale;  // digits past the ninth are below a nanosecond
      scale /= 10;
      ++pos;
    }
    // Refuses a point with no digit after it, and anything left over, such as a zone.
    if (pos == start || pos != s.size()) return std::nullopt;
  }
  CivilTime c;
  // Each time read from text gets this same day, so two of them differ only in their clock fields.
  c.year = 1981;
  c.month = 2;
  c.day = 17;
  c.hour = static_cast<unsigned>(hour);
  c.minute = static_cast<unsigned>(minute);
  c.second = static_cast<unsigned>(second);
  c.nanos = nanos;
  return FromCivil(c, 0, false);
}

ObjectRef evalCastValue(const ObjectRef& value, std::string_view target) {
  // Comes before the type name is looked at, so a failed operand keeps its own error even when the
  // target type is unknown.
  if (isError(value)) return value;
  const std::string upper = UnicodeUpper(target);
  // The names accepted in a query differ from the kind names in messages: INT and FLOAT64 are
  // known, INTEGER and FLOAT are not.
  if (upper == "INT") return CastToInteger(value);
  if (upper == "FLOAT64") return CastToFloat(value);
  if (upper == "STRING") return CastToString(value);
  if (upper == "BOOLEAN") return CastToBoolean(value);
  if (upper == "DATETIME") return CastToDateTime(value);
  if (upper == "DATE") return CastToDate(value);
  if (upper == "TIME") return CastToTime(value);
  return newError("unknown cast type: " + upper);
}

ObjectRef Evaluator::evalCastExpression(const ast::CastExpression& node, Environment& env) {
  ObjectRef value = evalNode(node.left.get(), env);
  if (isError(value)) return value;
  return evalCastValue(value, node.right ? std::string_view(node.right->value) : std::string_view());
}

}  // namespace korvala::old::ostrel::evaluator
