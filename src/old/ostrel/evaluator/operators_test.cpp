/*
 * Evaluates small operator expressions from source text and compares each result with an exact
 * string of the form TYPE:value. The comparison therefore covers the result's type and its printed
 * form as well as its value. Errors are ordinary results here, so the wording of a message is
 * checked like any number. Each test hands a table of cases to one shared helper, and the tests
 * keep no state between them. Where an operand is converted first, the expected message names the
 * converted types, not the written ones.
 */
#include <gtest/gtest.h>

#include "old/ostrel/evaluator/testing.hpp"

namespace korvala::old::ostrel::evaluator {
namespace {

using namespace testing;

// Both pointers refer to string literals in the tables, so nothing here owns memory.
struct Case {
  const char* expression;
  const char* want;
};

// A null row suits tables whose expressions are built from literals alone.
void Check(std::initializer_list<Case> cases, const object::ObjectRef& row = nullptr) {
  // EXPECT_EQ lets the rest of the table run after a mismatch. A failure is reported at this line
  // for every case, so the expression is appended to tell which one it was.
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expression, row), c.want) << c.expression;
}

// Division gives a FLOAT even when it is exact, as in 6 / 3. Sums, products and negation wrap at
// 64 bits: the largest INTEGER times 2 is 2^64 - 2, which reads as -2. A remainder takes the sign
// of the left operand.
TEST(Operators, IntegerArithmetic) {
  // The lowest INTEGER is written as -9223372036854775807 - 1 because its magnitude does not fit a
  // positive 64-bit integer. Its remainder by -1 needs care, since the plain C++ operation is
  // undefined there.
  Check({
      {"7 / 2", "FLOAT:3.500000"},
      {"6 / 3", "FLOAT:2.000000"},
      {"4 / 2 == 2.0", "BOOLEAN:true"},
      {"9223372036854775807 + 1", "INTEGER:-9223372036854775808"},
      {"-9223372036854775807 - 1 - 1", "INTEGER:9223372036854775807"},
      {"9223372036854775807 * 2", "INTEGER:-2"},
      {"-(-9223372036854775807 - 1)", "INTEGER:-9223372036854775808"},
      {"(-9223372036854775807 - 1) % -1", "INTEGER:0"},
      {"-7 % 3", "INTEGER:-1"},
      {"7 % -3", "INTEGER:1"},
      {"5 % -1", "INTEGER:0"},
      {"5 % 0", "ERROR:modulo by zero"},
      {"5 / 0", "ERROR:division by zero"},
      {"5 - 7", "INTEGER:-2"},
      {"3 < 4", "BOOLEAN:true"},
      {"3 >= 4", "BOOLEAN:false"},
      {"1 CONTAINS 2", "ERROR:unknown operator: INTEGER CONTAINS INTEGER"},
      {"1 CONTAINS 2.5", "ERROR:unknown operator: FLOAT CONTAINS FLOAT"},
      {"1 + TRUE", "ERROR:type mismatch: INTEGER + BOOLEAN"},
      {"1 + [1]", "ERROR:type mismatch: INTEGER + ARRAY"},
  });
}

TEST(Operators, FloatArithmetic) {
  // For -1e300 % 7 the expected -1 matches a left operand held at -2^63, as 2^63 is one more than
  // a multiple of 7.
  Check({
      {"5.0 / 0", "ERROR:division by zero"},
      {"5.0 / -0.0", "ERROR:division by zero"},
      {"1 + 1.5", "FLOAT:2.500000"},
      {"1 == 1.0", "BOOLEAN:true"},
      {"1.0 == 1", "BOOLEAN:true"},
      {"7.9 % 2.5", "FLOAT:1.000000"},
      {"-7.5 % 2.0", "FLOAT:-1.000000"},
      {"5.0 % 0.5", "ERROR:modulo by zero"},
      {"5.0 % -0.9", "ERROR:modulo by zero"},
      {"5.5 % -1.5", "FLOAT:0.000000"},
      {"('1e300' AS FLOAT64) % 1.0", "FLOAT:0.000000"},
      {"('-1e300' AS FLOAT64) % 7", "FLOAT:-1.000000"},
      {"('-9223372036854775808' AS FLOAT64) % -1.0", "FLOAT:0.000000"},
      {"('NaN' AS FLOAT64) % 2.0", "FLOAT:NaN"},
      {"5.0 % ('Inf' AS FLOAT64)", "FLOAT:5.000000"},
      {"('Inf' AS FLOAT64) % 2.0", "FLOAT:NaN"},
      {"('NaN' AS FLOAT64) == ('NaN' AS FLOAT64)", "BOOLEAN:false"},
      {"('NaN' AS FLOAT64) != ('NaN' AS FLOAT64)", "BOOLEAN:true"},
      {"('NaN' AS FLOAT64) < 1", "BOOLEAN:false"},
      {"('1e308' AS FLOAT64) * 10", "FLOAT:+Inf"},
      {"1.5 CONTAINS 1", "ERROR:unknown operator: FLOAT CONTAINS FLOAT"},
  });
}

// A number beside a string becomes text, so 1 == '1' holds, while 1 < '2' fails as STRING <
// STRING. That text is the short form (1.5, 1e+06), not the six decimals of a FLOAT result.
TEST(Operators, StringsAndMixedTexts) {
  Check({
      {"1 + 'a'", "STRING:1a"},
      {"'a' + 1.5", "STRING:a1.5"},
      {"1.5 + 'x'", "STRING:1.5x"},
      {"1 == '1'", "BOOLEAN:true"},
      {"'1' == 1", "BOOLEAN:true"},
      {"1000000.0 + ''", "STRING:1e+06"},
      {"0.0001 + ''", "STRING:0.0001"},
      {"0.00001 + ''", "STRING:1e-05"},
      {"-7 + ''", "STRING:-7"},
      {"'a' < 'b'", "ERROR:unknown operator: STRING < STRING"},
      {"1 < '2'", "ERROR:unknown operator: STRING < STRING"},
      {"'abc' CONTAINS 'b'", "ERROR:unknown operator: STRING CONTAINS STRING"},
      {"'a' - 'b'", "ERROR:unknown operator: STRING - STRING"},
      {"'ab' + 'cd'", "STRING:abcd"},
      {"'a' == 'a'", "BOOLEAN:true"},
      {"'a' != 'a'", "BOOLEAN:false"},
      {"'a' + TRUE", "ERROR:type mismatch: STRING + BOOLEAN"},
  });
}

// The order of operands matters: TRUE + '!' joins text, but 'a' + TRUE is a type mismatch.
// Likewise 5 < NULL is an unknown operator, while NULL < 5 is a mismatch. Hashes with the same
// contents are still unequal.
TEST(Operators, GenericRulesAndNull) {
  Check({
      {"TRUE + '!'", "STRING:true!"},
      {"NULL + 'x'", "STRING:nullx"},
      {"{a: 1} + 'x'", "STRING:{a: 1}x"},
      {"TRUE + 1", "ERROR:type mismatch: BOOLEAN + INTEGER"},
      {"TRUE < FALSE", "ERROR:unknown operator: BOOLEAN < BOOLEAN"},
      {"TRUE == 'true'", "BOOLEAN:false"},
      {"TRUE == TRUE", "BOOLEAN:true"},
      {"TRUE != FALSE", "BOOLEAN:true"},
      {"5 == NULL", "BOOLEAN:false"},
      {"5 != NULL", "BOOLEAN:true"},
      {"5.5 == NULL", "BOOLEAN:false"},
      {"'x' != NULL", "BOOLEAN:true"},
      {"5 < NULL", "ERROR:unknown operator: INTEGER < NULL"},
      {"'x' + NULL", "ERROR:unknown operator: STRING + NULL"},
      {"NULL < 5", "ERROR:type mismatch: NULL < INTEGER"},
      {"NULL < NULL", "ERROR:unknown operator: NULL < NULL"},
      {"NULL == NULL", "BOOLEAN:true"},
      {"NULL == 5", "BOOLEAN:false"},
      {"{a: 1} == {a: 1}", "BOOLEAN:false"},
      {"{a: 1} < {a: 1}", "ERROR:unknown operator: HASH < HASH"},
  });
}

TEST(Operators, Arrays) {
  Check({
      {"[1, 2] == [1, 2]", "BOOLEAN:true"},
      {"[1] == [1.0]", "BOOLEAN:false"},
      {"[1] != [1.0]", "BOOLEAN:true"},
      {"[1] == 1", "BOOLEAN:false"},
      {"[1] CONTAINS 1.0", "BOOLEAN:false"},
      {"[1, 2] CONTAINS 2", "BOOLEAN:true"},
      {"[] CONTAINS 1", "BOOLEAN:false"},
      {"[NULL] CONTAINS NULL", "BOOLEAN:true"},
      {"[1, 2] + [3]", "ERROR:unknown operator: ARRAY + ARRAY"},
      {"[1] < 3", "ERROR:unknown operator: ARRAY < INTEGER"},
  });
}

// AND and OR skip the right side once the left decides. XOR evaluates both sides before checking
// types, so 1 XOR (1 / 0) reports the division.
TEST(Operators, Logic) {
  // NOT accepts non-BOOLEAN operands: NULL gives true, whereas 0 and 'false' give false.
  Check({
      {"FALSE AND (1 / 0)", "BOOLEAN:false"},
      {"TRUE OR (1 / 0)", "BOOLEAN:true"},
      {"TRUE AND (1 / 0)", "ERROR:division by zero"},
      {"TRUE AND 1", "ERROR:not a BOOLEAN, got INTEGER"},
      {"1 AND TRUE", "ERROR:not a BOOLEAN, got INTEGER"},
      {"FALSE OR NULL", "ERROR:not a BOOLEAN, got NULL"},
      {"TRUE AND FALSE", "BOOLEAN:false"},
      {"FALSE OR TRUE", "BOOLEAN:true"},
      {"1 XOR (1 / 0)", "ERROR:division by zero"},
      {"1 XOR TRUE", "ERROR:not a BOOLEAN, got INTEGER"},
      {"TRUE XOR 1", "ERROR:not a BOOLEAN, got INTEGER"},
      {"TRUE XOR FALSE", "BOOLEAN:true"},
      {"TRUE XOR TRUE", "BOOLEAN:false"},
      {"NOT NULL", "BOOLEAN:true"},
      {"NOT 0", "BOOLEAN:false"},
      {"NOT 'false'", "BOOLEAN:false"},
      {"NOT TRUE", "BOOLEAN:false"},
      {"NOT FALSE", "BOOLEAN:true"},
      {"NOT [1]", "BOOLEAN:false"},
      {"-'x'", "ERROR:unknown operator: -STRING"},
      {"-NULL", "ERROR:unknown operator: -NULL"},
      {"-(2.5)", "FLOAT:-2.500000"},
      {"-0.0 + ''", "STRING:-0"},
  });
}

// DATETIMEs compare as instants: 12:00+02:00 equals 10:00Z. With a DATETIME on the left, a DATE
// counts as its midnight, so 15:00Z is later than its own day. In the last table, 23:00-05:00 is
// already 04:00Z on the next day, so reducing it in UTC would flip both answers.
TEST(Operators, Times) {
  object::ObjectRef row = Row(R"({"data": {}})");
  Check({
      {"('2024-05-01T10:00:00Z' AS DATETIME) == ('2024-05-01T12:00:00+02:00' AS DATETIME)", "BOOLEAN:true"},
      {"('2024-05-01T10:00:00Z' AS DATETIME) < ('2024-05-01T11:00:00+02:00' AS DATETIME)", "BOOLEAN:false"},
      {"('2024-05-01T10:00:00Z' AS DATETIME) >= ('2024-05-01T12:00:00+02:00' AS DATETIME)", "BOOLEAN:true"},
      {"('2024-05-01' AS DATE) == ('2024-05-01T15:00:00Z' AS DATETIME)", "BOOLEAN:true"},
      {"('2024-05-01T15:00:00Z' AS DATETIME) > ('2024-05-01' AS DATE)", "BOOLEAN:true"},
      {"('2024-05-01T00:00:00Z' AS DATETIME) == ('2024-05-01' AS DATE)", "BOOLEAN:true"},
      {"('2024-05-01' AS DATE) < ('2024-05-02' AS DATE)", "BOOLEAN:true"},
      {"('08:30:00' AS TIME) <= ('08:30:00' AS TIME)", "BOOLEAN:true"},
      {"('08:30:00' AS TIME) != ('08:30:01' AS TIME)", "BOOLEAN:true"},
      {"('2024-05-01T10:00:00Z' AS DATETIME) == NULL", "ERROR:type mismatch: DATETIME == NULL"},
      {"('2024-05-01' AS DATE) == NULL", "ERROR:type mismatch: DATE == NULL"},
      {"('2024-05-01' AS DATE) + ('2024-05-01T10:00:00Z' AS DATETIME)", "ERROR:unknown operator: DATE + DATE"},
      {"('2024-05-01T10:00:00Z' AS DATETIME) - ('2024-05-01' AS DATE)",
       "ERROR:unknown operator: DATETIME - DATETIME"},
      {"('08:30:00' AS TIME) == ('2024-05-01T08:30:00Z' AS DATETIME)", "ERROR:type mismatch: TIME == DATETIME"},
      {"('08:30:00' AS TIME) CONTAINS ('08:30:00' AS TIME)", "ERROR:unknown operator: TIME CONTAINS TIME"},
  }, row);
  // A DATE on the left reduces a DATETIME to its day in the DATETIME's own zone.
  Check({
      {"('2024-05-02' AS DATE) == ('2024-05-01T23:00:00-05:00' AS DATETIME)", "BOOLEAN:false"},
      {"('2024-05-01' AS DATE) < ('2024-05-01T23:00:00-05:00' AS DATETIME)", "BOOLEAN:true"},
  });
}

}  // namespace
}  // namespace korvala::old::ostrel::evaluator
