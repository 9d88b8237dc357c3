/*
 * Runs query expressions through the evaluator and compares each result, kind and text together,
 * with a literal, so that argument checks, evaluation and error wording are tested in one step.
 * Tables of cases go through Check; the text helpers and the random source are also called
 * directly, where raw bytes or many draws are needed. Error messages are compared in full, so
 * rewording one breaks these tests. Results that depend on chance or on the clock are tested by
 * range instead.
 */
#include "old/ostrel/evaluator/builtins.hpp"

#include <gtest/gtest.h>

#include <set>

#include "old/ostrel/evaluator/testing.hpp"
#include "old/ostrel/object/calendar.hpp"

namespace korvala::old::ostrel::evaluator {
namespace {

using namespace testing;

// The wanted text is the kind, a colon and the value, as in "INTEGER:5"; a failed evaluation has
// the kind ERROR followed by its message.
struct Case {
  const char* expression;
  const char* want;
};

// The default null row suits expressions that read no field. A mismatch does not stop the loop,
// and the message names the expression because all cases of a table fail at this same source line.
void Check(std::initializer_list<Case> cases, const object::ObjectRef& row = nullptr) {
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expression, row), c.want) << c.expression;
}

// Messages give the function in lower case however the query spells it, and positions count from
// 0. With two bad arguments the first is reported: substring(1, 'x') names position 0. An argument
// that evaluates to an ERROR is returned before the count is looked at, so abs(1, 1 / 0) reports
// the division and not the two arguments.
TEST(Builtins, CountAndTypeChecks) {
  Check({
      {"ABS(1, 2)", "ERROR:wrong number of arguments to `abs`, got 2, expected 1"},
      {"exp(1, 2)", "ERROR:wrong number of arguments to `exp`, got 2, expected one of [0 1]"},
      {"pi(1)", "ERROR:wrong number of arguments to `pi`, got 1, expected 0"},
      {"substring('a')", "ERROR:wrong number of arguments to `substring`, got 1, expected one of [2 3]"},
      {"lower(5)", "ERROR:unsupported argument type to `lower` at position 0, got INTEGER, expected STRING"},
      {"lower(NULL)", "ERROR:unsupported argument type to `lower` at position 0, got NULL, expected STRING"},
      {"pow(2, 'x')",
       "ERROR:unsupported argument type to `pow` at position 1, got STRING, expected one of [FLOAT INTEGER]"},
      {"len(5)",
       "ERROR:unsupported argument type to `len` at position 0, got INTEGER, expected one of [ARRAY HASH STRING]"},
      {"substring('abc', 1.0)",
       "ERROR:unsupported argument type to `substring` at position 1, got FLOAT, expected INTEGER"},
      {"substring(1, 'x')", "ERROR:unsupported argument type to `substring` at position 0, got INTEGER, expected STRING"},
      {"replace('a', 'b', 3)", "ERROR:unsupported argument type to `replace` at position 2, got INTEGER, expected STRING"},
      {"date(('2024-05-01' AS DATE))",
       "ERROR:unsupported argument type to `date` at position 0, got DATE, expected DATETIME"},
      {"day(('08:00:00' AS TIME))",
       "ERROR:unsupported argument type to `day` at position 0, got TIME, expected one of [DATE DATETIME]"},
      {"hour(('2024-05-01' AS DATE))",
       "ERROR:unsupported argument type to `hour` at position 0, got DATE, expected one of [DATETIME TIME]"},
      {"Sqrt('4')", "ERROR:unsupported argument type to `sqrt` at position 0, got STRING, expected one of [FLOAT INTEGER]"},
      {"abs(1 / 0)", "ERROR:division by zero"},  // an ERROR argument wins before any check
      {"abs(1, 1 / 0)", "ERROR:division by zero"},
  });
}

// INTEGER input to abs, round, ceil and floor stays INTEGER, while sqrt and pow give FLOAT even
// for whole results. Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. Results outside
// the real numbers are NaN or +Inf, not errors. The smallest int64 has no positive counterpart,
// and abs is expected to return it unchanged.
TEST(Builtins, Numbers) {
  Check({
      {"abs(-5)", "INTEGER:5"},
      {"abs(-9223372036854775807 - 1)", "INTEGER:-9223372036854775808"},
      {"abs(-0.0) AS STRING", "STRING:-0"},
      {"abs(-2.5)", "FLOAT:2.500000"},
      {"ABS(-1) == Abs(-1)", "BOOLEAN:true"},
      {"sqrt(-1)", "FLOAT:NaN"},
      {"sqrt(16)", "FLOAT:4.000000"},
      {"round(2.5)", "FLOAT:3.000000"},
      {"round(-2.5)", "FLOAT:-3.000000"},
      {"round(2.4999)", "FLOAT:2.000000"},
      {"round(7)", "INTEGER:7"},
      {"ceil(1.2)", "FLOAT:2.000000"},
      {"floor(-1.2)", "FLOAT:-2.000000"},
      {"ceil(5)", "INTEGER:5"},
      {"floor(5)", "INTEGER:5"},
      {"exp() AS STRING", "STRING:2.718281828459045"},
      {"exp(0)", "FLOAT:1.000000"},
      {"pi() AS STRING", "STRING:3.141592653589793"},
      {"pow(2, 10)", "FLOAT:1024.000000"},
      {"pow(-8, 0.5)", "FLOAT:NaN"},
      {"pow(0, -1)", "FLOAT:+Inf"},
      {"pow(5, 0)", "FLOAT:1.000000"},
      {"cos(0)", "FLOAT:1.000000"},
      {"sin(0)", "FLOAT:0.000000"},
      {"tan(0)", "FLOAT:0.000000"},
  });
}

// ASSERT ends the test at the first draw out of range, which avoids thousands of repeated
// failures.
TEST(Builtins, Rand) {
  std::set<double> seen;
  for (int i = 0; i < 2000; ++i) {
    double d = RandomUnit();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    seen.insert(d);
  }
  // Up to nine repeats among the 2000 draws are tolerated; a source stuck on one value or on a
  // short cycle fails.
  EXPECT_GT(seen.size(), 1990u);
  // The two calls are separate draws, so this holds for any pair of values in range and needs no
  // fixed seed.
  EXPECT_EQ(Eval("rand() >= 0.0 AND rand() < 1.0"), "BOOLEAN:true");
  EXPECT_EQ(Eval("rand(1)"), "ERROR:wrong number of arguments to `rand`, got 1, expected 0");
}

// Lengths and offsets count bytes, so the five letters with one accent have length 6. The third
// argument of substring is the last offset, included, and not a count: (1, 3) on 'abcdef' gives
// bytes 1, 2 and 3, "bcd", and (0, 1) gives two bytes. The largest int64 as the end must not
// overflow when the cut is computed. An empty search text in replace matches before each character
// and at the end, without splitting a multi-byte character.
TEST(Builtins, Strings) {
  Check({
      {"len('h\xc3\xa9llo')", "INTEGER:6"},
      {"len([1, 2, 3])", "INTEGER:3"},
      {"len({a: 1, b: 2})", "INTEGER:2"},
      {"instr('banana', 'n')", "INTEGER:2"},
      {"instr('banana', 'z')", "INTEGER:-1"},
      {"instr('banana', '')", "INTEGER:0"},
      {"substring('abcdef', 1, 3)", "STRING:bcd"},
      {"substring('abcdef', 2)", "STRING:cdef"},
      {"substring('abcdef', 0)", "STRING:abcdef"},
      {"substring('abcdef', 6)", "STRING:"},
      {"substring('abc', 1, 99)", "STRING:bc"},
      {"substring('abc', 1, 9223372036854775807)", "STRING:bc"},
      {"substring('abc', 0, -1)", "STRING:"},
      // Outside the valid offsets the cut is clamped to the text.
      {"substring('abc', -2)", "STRING:abc"},
      {"substring('abc', 5)", "STRING:"},
      {"substring('abc', 2, 0)", "STRING:"},
      {"substring('abc', 1, -5)", "STRING:"},
      {"substring('abc', -9223372036854775807 - 1, 1)", "STRING:ab"},
      {"len(substring('h\xc3\xa9llo', 0, 1))", "INTEGER:2"},  // a cut inside a character
      {"replace('aaa', 'aa', 'b')", "STRING:ba"},
      {"replace('ab', '', '-')", "STRING:-a-b-"},
      {"replace('\xc3\xa9', '', '-') == '-\xc3\xa9-'", "BOOLEAN:true"},
      {"replace('', '', '-')", "STRING:-"},
      {"replace('a.b.c', '.', '')", "STRING:abc"},
      {"startswith('abc', '')", "BOOLEAN:true"},
      {"endswith('abc', '')", "BOOLEAN:true"},
      {"startswith('abc', 'ab')", "BOOLEAN:true"},
      {"endswith('abc', 'ab')", "BOOLEAN:false"},
      {"endswith('c', 'abc')", "BOOLEAN:false"},
      {"ltrim(' \\t\\r\\nx \\n')", "STRING:x \n"},
      {"rtrim(' x \\t\\r\\n')", "STRING: x"},
  });
  // Unicode casing: simple mappings, one code point each; invalid bytes pass through.
  EXPECT_EQ(Eval("upper('stra\xc3\x9f" "e')"), "STRING:STRA\xc3\x9f" "E");
  // The last capital sigma becomes the ordinary small sigma and not the word-final form, since
  // each code point is mapped without regard to its neighbours.
  EXPECT_EQ(Eval("lower('\xce\xa3\xce\x91\xce\xa3')"), "STRING:\xcf\x83\xce\xb1\xcf\x83");
  EXPECT_EQ(Eval("upper('\xc3\xa9t\xc3\xa9')"), "STRING:\xc3\x89T\xc3\x89");
  // The literal is split because b is a hexadecimal digit and would otherwise be read as part of
  // the \xff escape.
  EXPECT_EQ(UnicodeUpper("a\xff" "b"), "A\xff" "B");
  // Three bytes become one here, so callers must not assume that casing keeps the byte length.
  EXPECT_EQ(UnicodeLower("\xe2\x84\xaa"), "k");  // KELVIN SIGN
  // trim takes Unicode white space; ltrim and rtrim only the four ASCII characters.
  const std::string nbsp = "\xc2\xa0";
  // The text arrives as a field of the row, with a no-break space at both ends and an ASCII space
  // behind the first one. ltrim stops at once at the no-break space, while trim has to remove both
  // kinds.
  object::ObjectRef row = object::HashMapFromValues({{"s", object::NewString(nbsp + " x" + nbsp)}});
  EXPECT_EQ(Eval("ltrim(s)", row), "STRING:" + nbsp + " x" + nbsp);
  EXPECT_EQ(Eval("rtrim(s)", row), "STRING:" + nbsp + " x" + nbsp);
  EXPECT_EQ(Eval("trim(s)", row), "STRING:x");
  // White space of one, two and three bytes is cut from both ends; the space between x and y
  // stays.
  EXPECT_EQ(TrimUnicodeSpace("\t\v\f\r\n \xc2\x85\xe3\x80\x80x y\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\x8a"), "x y");
  EXPECT_EQ(TrimUnicodeSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // ZERO WIDTH SPACE is no white space
  EXPECT_EQ(TrimUnicodeSpace("  \xff  "), "\xff");
  // The byte a0 is also the last byte of a no-break space, so the scan from the end must recognise
  // the whole character, not just its final byte.
  EXPECT_EQ(TrimUnicodeSpace(" \xa0"), "\xa0");  // a stray continuation byte is kept
  EXPECT_EQ(TrimUnicodeSpace("   "), "");
}

// Weeks follow ISO 8601 while year stays the calendar year, so the two can disagree: 2021-01-01
// lies in week 53 of 2020, and 2024-12-30 in week 1 of 2025. Weekdays run from 0 for Sunday to 6
// for Saturday.
TEST(Builtins, DatesAndTimes) {
  object::ObjectRef row = Row(R"({"data": {}})");
  Check({
      {"week(('2021-01-01' AS DATE))", "INTEGER:53"},
      {"year(('2021-01-01' AS DATE))", "INTEGER:2021"},
      {"week(('2024-12-30T10:00:00Z' AS DATETIME))", "INTEGER:1"},
      {"year(('2024-12-30T10:00:00Z' AS DATETIME))", "INTEGER:2024"},
      {"weekday(('2024-05-05' AS DATE))", "INTEGER:0"},
      {"weekday(('2024-05-06T23:59:59Z' AS DATETIME))", "INTEGER:1"},
      {"weekday(('2024-05-04' AS DATE))", "INTEGER:6"},
      {"month(('2024-05-01T10:00:00Z' AS DATETIME))", "INTEGER:5"},
      {"day(('2024-05-31' AS DATE))", "INTEGER:31"},
      {"hour(('2024-05-01T10:20:30Z' AS DATETIME))", "INTEGER:10"},
      {"minute(('2024-05-01T10:20:30Z' AS DATETIME))", "INTEGER:20"},
      {"second(('2024-05-01T10:20:30Z' AS DATETIME))", "INTEGER:30"},
      // Fields in the value's own zone; no conversion between zones.
      {"hour(('2024-05-01T23:30:00-05:00' AS DATETIME))", "INTEGER:23"},
      {"day(('2024-05-01T23:30:00-05:00' AS DATETIME))", "INTEGER:1"},
      {"date(('2024-05-01T23:30:00-05:00' AS DATETIME))", "DATE:2024-05-01"},
      {"time(('2024-05-01T08:30:00.25Z' AS DATETIME))", "TIME:08:30:00.250000000"},
      {"hour(time(('2024-05-01T08:30:00+03:00' AS DATETIME))) == hour(('2024-05-01T08:30:00+03:00' AS DATETIME))",
       "BOOLEAN:true"},
      {"hour(('17:05:00' AS TIME))", "INTEGER:17"},
      {"year(('0001-01-01' AS DATE))", "INTEGER:1"},
      {"week(('9999-12-31' AS DATE))", "INTEGER:52"},
      {"now(1)", "ERROR:wrong number of arguments to `now`, got 1, expected 0"},
  }, row);
  // now() is a DATETIME in the server's zone, read from the clock.
  object::ObjectRef now = EvalIn("now()", nullptr);
  // A wrong kind must end the test here, before the object is read as a TimeValue below.
  ASSERT_EQ(now->kind(), object::Kind::DateTime);
  const auto& t = object::As<object::TimeValue>(*now).value;
  EXPECT_TRUE(t.localZone);
  // The expected offset is looked up for the instant inside the value, so a daylight saving change
  // between two clock readings cannot upset the comparison.
  EXPECT_EQ(t.ts.OffsetMinutes(), object::LocalOffsetMinutes(t.ts.UnixSeconds()));
  // Five seconds leave room for a slow machine between the two readings of the clock.
  EXPECT_LE(std::abs(t.ts.UnixSeconds() - event::Timestamp::Now().UnixSeconds()), 5);
}

// The branch not taken is never evaluated, so its division by zero does no harm. The count is
// checked before the condition is evaluated, the reverse of the value built-ins: if(nothing, 1)
// reports the count, and only with three arguments does the unknown identifier show. The condition
// must be a BOOLEAN; numbers are not converted.
TEST(Builtins, IfEvaluatesOneBranch) {
  Check({
      {"if(1, 2, 3)", "ERROR:unsupported argument type to `if` at position 0, got INTEGER, expected BOOLEAN"},
      {"if(FALSE, 1 / 0, 7)", "INTEGER:7"},
      {"if(TRUE, 'yes', 1 / 0)", "STRING:yes"},
      {"if(TRUE, 1 / 0, 7)", "ERROR:division by zero"},
      {"if(TRUE, 1)", "ERROR:wrong number of arguments to `if`, got 2, expected 3"},
      {"if(nothing, 1)", "ERROR:wrong number of arguments to `if`, got 2, expected 3"},  // nothing evaluated
      {"if(nothing, 1, 2)", "ERROR:identifier not found: nothing"},
      {"IF(NULL == NULL, 'a', 'b')", "STRING:a"},
  });
}

}  // namespace
}  // namespace korvala::old::ostrel::evaluator
