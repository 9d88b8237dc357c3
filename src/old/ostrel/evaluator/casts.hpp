// The text readers behind casts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "old/ostrel/object/object.hpp"

namespace korvala::old::ostrel::evaluator {

// A floating-point number: an optional sign; decimal digits with an optional point, fraction and
// exponent, or "0x" with a hexadecimal mantissa and a binary exponent "p"; single underscores
// between digits; or Inf, Infinity, NaN in any case. Rounded to the nearest double; a magnitude
// beyond the double range is refused, one below it gives 0 (or the subnormal it rounds to).
std::optional<double> ParseFloat64(std::string_view text);

// An optional "+" or "-" and decimal digits only, within the int64 range.
std::optional<int64_t> ParseDecimalInt64(std::string_view text);

// A double truncated toward zero; NaN and numbers outside the int64 range give INT64_MIN.
int64_t TruncateToInt64(double d);

// YYYY-MM-DD (a valid day) at midnight UTC; H:MM:SS or HH:MM:SS with an optional fraction on the
// reference day in UTC.
std::optional<object::ZonedTime> ParseDate(std::string_view text);
std::optional<object::ZonedTime> ParseTime(std::string_view text);

}  // namespace korvala::old::ostrel::evaluator
