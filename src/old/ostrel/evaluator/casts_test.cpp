/*
 * Tests casts mostly as whole query expressions, comparing the resulting kind and text, or the
 * full error message, with a literal. There is one table for each target type, with dates and
 * times sharing the last. ParseFloat64 is also called directly at the ends of the double range,
 * where the six decimals of the printed form would hide the difference between a subnormal and
 * zero.
 */
#include "old/ostrel/evaluator/casts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "old/ostrel/evaluator/testing.hpp"

namespace korvala::old::ostrel::evaluator {
namespace {

using namespace testing;

// An expression and its wanted result, written as the kind, a colon and the value or error
// message.
struct Case {
  const char* expression;
  const char* want;
};

// Each failure prints its expression and the loop goes on, so one run shows every broken case of a
// table.
void Check(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expression), c.want) << c.expression;
}

// Text is not trimmed, and a fraction is cut toward zero for both signs. Too large has two
// outcomes: twenty nines still fit a double and give INT64_MIN, while 1e400 fits neither type and
// is an error. The largest int64 survives as text but not by way of FLOAT64, where it rounds up to
// 2^63. The last case shows that an error in the operand wins over an unknown type name.
TEST(Casts, ToInteger) {
  Check({
      {"'42' AS INT", "INTEGER:42"},
      {"'-7' AS int", "INTEGER:-7"},
      {"'+7' AS Int", "INTEGER:7"},
      {"' 42' AS INT", "ERROR:cannot cast ' 42' of type STRING to INTEGER: invalid format"},
      {"'12.9' AS INT", "INTEGER:12"},
      {"'-12.9' AS INT", "INTEGER:-12"},
      {"12.9 AS INT", "INTEGER:12"},
      {"-12.9 AS INT", "INTEGER:-12"},
      {"'1e3' AS INT", "INTEGER:1000"},
      {"'NaN' AS INT", "INTEGER:-9223372036854775808"},
      {"'99999999999999999999' AS INT", "INTEGER:-9223372036854775808"},
      {"'9223372036854775807' AS INT", "INTEGER:9223372036854775807"},
      {"'-9223372036854775808' AS INT", "INTEGER:-9223372036854775808"},
      {"('1e300' AS FLOAT64) AS INT", "INTEGER:-9223372036854775808"},
      {"('9223372036854775807' AS FLOAT64) AS INT", "INTEGER:-9223372036854775808"},  // 2^63 exactly
      {"('-9223372036854775808' AS FLOAT64) AS INT", "INTEGER:-9223372036854775808"},
      {"'1e400' AS INT", "ERROR:cannot cast '1e400' of type STRING to INTEGER: invalid format"},
      {"'abc' AS INT", "ERROR:cannot cast 'abc' of type STRING to INTEGER: invalid format"},
      {"7 AS INT", "INTEGER:7"},
      {"TRUE AS INT", "ERROR:cannot cast BOOLEAN to INTEGER"},
      {"NULL AS INT", "ERROR:cannot cast NULL to INTEGER"},
      {"x AS integer", "ERROR:identifier not found: x"},
      {"1 AS integer", "ERROR:unknown cast type: INTEGER"},
      {"1 AS float", "ERROR:unknown cast type: FLOAT"},
      {"(1 / 0) AS BANANA", "ERROR:division by zero"},
  });
}

// Too large is an error but too small is 0. Hexadecimal text needs its binary exponent: "0x1p4" is
// 1 * 2^4 = 16, and "-0x1.8p1" is -1.5 * 2 = -3, whereas "0x10" is refused. Infinity and NaN are
// taken in any case, but only as complete words.
TEST(Casts, ToFloat) {
  Check({
      {"3 AS FLOAT64", "FLOAT:3.000000"},
      {"'1e400' AS FLOAT64", "ERROR:cannot cast '1e400' of type STRING to FLOAT: invalid format"},
      {"'-1e400' AS FLOAT64", "ERROR:cannot cast '-1e400' of type STRING to FLOAT: invalid format"},
      {"'1e-400' AS FLOAT64", "FLOAT:0.000000"},
      {"'0x1p4' AS FLOAT64", "FLOAT:16.000000"},
      {"'-0x1.8p1' AS float64", "FLOAT:-3.000000"},
      {"'0x10' AS FLOAT64", "ERROR:cannot cast '0x10' of type STRING to FLOAT: invalid format"},
      {"'1__0' AS FLOAT64", "ERROR:cannot cast '1__0' of type STRING to FLOAT: invalid format"},
      {"'1_000.5' AS FLOAT64", "FLOAT:1000.500000"},
      {"'_1' AS FLOAT64", "ERROR:cannot cast '_1' of type STRING to FLOAT: invalid format"},
      {"'1_' AS FLOAT64", "ERROR:cannot cast '1_' of type STRING to FLOAT: invalid format"},
      {"'+' AS FLOAT64", "ERROR:cannot cast '+' of type STRING to FLOAT: invalid format"},
      {"'+.5' AS FLOAT64", "FLOAT:0.500000"},
      {"'1e' AS FLOAT64", "ERROR:cannot cast '1e' of type STRING to FLOAT: invalid format"},
      {"'iNf' AS FLOAT64", "FLOAT:+Inf"},
      {"'-Infinity' AS FLOAT64", "FLOAT:-Inf"},
      {"'nan' AS FLOAT64", "FLOAT:NaN"},
      {"'infinit' AS FLOAT64", "ERROR:cannot cast 'infinit' of type STRING to FLOAT: invalid format"},
      {"2.5 AS FLOAT64", "FLOAT:2.500000"},
      {"TRUE AS FLOAT64", "ERROR:cannot cast BOOLEAN to FLOAT"},
  });
  // Below the normal range the reader keeps the subnormal it rounds to.
  auto tiny = ParseFloat64("4.9e-324");
  // Stops here on an empty result, which the next line would dereference.
  ASSERT_TRUE(tiny.has_value());
  // The smallest subnormal is 2^-1074, about 4.94e-324, and is the double nearest to the text.
  EXPECT_EQ(*tiny, std::numeric_limits<double>::denorm_min());
  // The largest finite double must still be accepted; the next two lines lie just beyond it, in
  // decimal and in hexadecimal form.
  EXPECT_EQ(ParseFloat64("1.7976931348623157e308"), std::numeric_limits<double>::max());
  EXPECT_FALSE(ParseFloat64("1.8e308").has_value());
  EXPECT_FALSE(ParseFloat64("0x1p1024").has_value());
  // 2^-1080 is less than half the smallest subnormal, so it rounds to 0 and is not refused.
  EXPECT_EQ(ParseFloat64("0x1p-1080"), 0.0);
  // A zero mantissa is an ordinary value and must not be mistaken for a number too small to hold.
  EXPECT_EQ(ParseFloat64("0.000"), 0.0);
}

// A FLOAT turns into short text, "2" and not "2.000000", with an exponent for very large or small
// values. The minus sign binds tighter than AS, so -42 is negated before the cast. A DATETIME
// drops trailing zeros of its fraction, while a TIME always shows nine digits and a two-digit
// hour.
TEST(Casts, ToString) {
  Check({
      {"1000000.0 AS STRING", "STRING:1e+06"},
      {"0.5 AS STRING", "STRING:0.5"},
      {"2.0 AS STRING", "STRING:2"},
      {"0.0000001 AS STRING", "STRING:1e-07"},
      {"-0.0 AS STRING", "STRING:-0"},
      {"-42 AS STRING", "STRING:-42"},
      {"TRUE AS STRING", "STRING:true"},
      {"('2024-05-01T10:00:00.500+02:00' AS DATETIME) AS STRING", "STRING:2024-05-01T10:00:00.5+02:00"},
      {"('2024-05-01' AS DATE) AS STRING", "STRING:2024-05-01"},
      {"('8:30:00' AS TIME) AS STRING", "STRING:08:30:00.000000000"},
      {"NULL AS STRING", "ERROR:cannot cast NULL to STRING"},
      {"[1] AS STRING", "ERROR:cannot cast ARRAY to STRING"},
  });
}

// Text must match one of a few spellings exactly, including case, whereas any number other than
// zero is true, NaN included. NULL is an error and does not count as false.
TEST(Casts, ToBoolean) {
  Check({
      {"'yes' AS BOOLEAN", "ERROR:cannot cast 'yes' of type STRING to BOOLEAN: invalid format"},
      {"'True' AS BOOLEAN", "BOOLEAN:true"},
      {"'tRUE' AS BOOLEAN", "ERROR:cannot cast 'tRUE' of type STRING to BOOLEAN: invalid format"},
      {"'t' AS BOOLEAN", "BOOLEAN:true"},
      {"'0' AS BOOLEAN", "BOOLEAN:false"},
      {"'F' AS BOOLEAN", "BOOLEAN:false"},
      {"' true' AS BOOLEAN", "ERROR:cannot cast ' true' of type STRING to BOOLEAN: invalid format"},
      {"0 AS BOOLEAN", "BOOLEAN:false"},
      {"-3 AS BOOLEAN", "BOOLEAN:true"},
      {"-0.0 AS BOOLEAN", "BOOLEAN:false"},
      {"('NaN' AS FLOAT64) AS BOOLEAN", "BOOLEAN:true"},
      {"NULL AS BOOLEAN", "ERROR:cannot cast NULL to BOOLEAN"},
  });
}

// Casts keep the clock reading of the value's own zone: 23:30 at -05:00 is already the next day in
// UTC, yet the DATE stays 2024-05-01, and casting back gives midnight at -05:00. Years 1 and 9999
// must survive the round trip through text, though an int64 count of nanoseconds since 1970 could
// not hold them. Fraction digits past the ninth are cut, not rounded. DATE and TIME do not convert
// into each other.
TEST(Casts, Times) {
  Check({
      {"'2024-05-01T10:00:00+02:00' AS DATETIME", "DATETIME:2024-05-01T10:00:00+02:00"},
      {"'2024-05-01T10:00:00.123456789123Z' AS DATETIME", "DATETIME:2024-05-01T10:00:00.123456789Z"},
      {"'2024-05-01' AS DATETIME", "ERROR:cannot cast '2024-05-01' of type STRING to DATETIME: invalid format"},
      {"'2023-02-29T10:00:00Z' AS DATETIME",
       "ERROR:cannot cast '2023-02-29T10:00:00Z' of type STRING to DATETIME: invalid format"},
      {"('2024-05-01' AS DATE) AS DATETIME", "DATETIME:2024-05-01T00:00:00Z"},
      {"'0001-01-01T00:00:00Z' AS DATETIME", "DATETIME:0001-01-01T00:00:00Z"},
      {"'9999-12-31T23:59:59.999999999Z' AS DATETIME", "DATETIME:9999-12-31T23:59:59.999999999Z"},
      {"('0001-01-01T00:00:00Z' AS DATETIME) AS STRING AS DATETIME", "DATETIME:0001-01-01T00:00:00Z"},
      {"'2024-02-30' AS DATE", "ERROR:cannot cast '2024-02-30' of type STRING to DATE: invalid format"},
      {"'2024-02-29' AS DATE", "DATE:2024-02-29"},
      {"'2024-2-29' AS DATE", "ERROR:cannot cast '2024-2-29' of type STRING to DATE: invalid format"},
      {"'0001-01-01' AS DATE", "DATE:0001-01-01"},
      {"'9999-12-31' AS DATE AS STRING AS DATE", "DATE:9999-12-31"},
      {"('2024-05-01T23:30:00-05:00' AS DATETIME) AS DATE", "DATE:2024-05-01"},
      {"('2024-05-01T23:30:00-05:00' AS DATETIME) AS DATE AS DATETIME", "DATETIME:2024-05-01T00:00:00-05:00"},
      {"'8:30:00' AS TIME", "TIME:08:30:00.000000000"},
      {"'23:59:59.5' AS TIME", "TIME:23:59:59.500000000"},
      {"'08:30' AS TIME", "ERROR:cannot cast '08:30' of type STRING to TIME: invalid format"},
      {"'24:00:00' AS TIME", "ERROR:cannot cast '24:00:00' of type STRING to TIME: invalid format"},
      {"'08:30:00.' AS TIME", "ERROR:cannot cast '08:30:00.' of type STRING to TIME: invalid format"},
      {"('2024-05-01T08:30:00+02:00' AS DATETIME) AS TIME", "TIME:08:30:00.000000000"},
      {"('2024-05-01' AS DATE) AS TIME", "ERROR:cannot cast DATE to TIME"},
      {"('08:30:00' AS TIME) AS DATE", "ERROR:cannot cast TIME to DATE"},
      {"5 AS DATETIME", "ERROR:cannot cast INTEGER to DATETIME"},
  });
}

}  // namespace
}  // namespace korvala::old::ostrel::evaluator
