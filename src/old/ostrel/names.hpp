// The names of the query language's functions, shared by the evaluator's lookup tables and the
// formatter, which prints a known function's name in upper case.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace korvala::old::ostrel {

// The 34 value built-ins, in lower case.
inline constexpr std::array<std::string_view, 34> kValueBuiltinNames = {
    "abs",       "ceil",   "cos",   "exp",   "floor",  "pi",   "pow",    "rand",       "round",
    "sin",       "sqrt",   "tan",   "endswith", "instr", "len", "lower", "ltrim",      "replace",
    "rtrim",     "startswith", "substring", "trim", "upper", "date", "day", "hour",   "minute",
    "month",     "now",    "second", "time", "week",   "weekday", "year"};

// The one built-in that receives its arguments unevaluated.
inline constexpr std::array<std::string_view, 1> kNodeBuiltinNames = {"if"};

// The nine aggregate functions, in lower case.
inline constexpr std::array<std::string_view, 9> kAggregateNames = {
    "avg", "count", "max", "median", "min", "stddev", "sum", "unique", "variance"};

// Unicode lower-casing of a whole name, code point by code point (simple mappings); bytes that
// are not valid UTF-8 pass through unchanged.
std::string LowerCaseName(std::string_view name);

// Whether a name (any case) is a value or node built-in.
bool IsBuiltinName(std::string_view name);

// Whether a name (any case) is an aggregate function.
bool IsAggregateName(std::string_view name);

}  // namespace korvala::old::ostrel
