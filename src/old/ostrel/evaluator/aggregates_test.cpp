/*
 * Runs aggregate expressions over small row sets and compares printed results, so that arithmetic,
 * result types and error wording are all checked together. The table-driven test leaves evaluation
 * to the Aggregate helper. Two others build a query environment and an inherited row scope by
 * hand, put a row into the scope and then call triggerAggregators, because they look at the
 * accumulators or at the returned error itself. The order matters there: the row has to be in
 * scope before feeding, since argument expressions read it.
 */
#include "old/ostrel/evaluator/aggregates.hpp"

#include <gtest/gtest.h>

#include "old/ostrel/evaluator/testing.hpp"

namespace korvala::old::ostrel::evaluator {
namespace {

using namespace testing;

// One evaluation: the expression, the rows fed to it in order, and the printed outcome.
struct Case {
  const char* expression;
  // Order counts for some cases: with MAX, a NaN in the first row stays, while a NaN in a later
  // row is passed over. An empty list feeds nothing; COUNT then answers 0 and the other aggregates
  // tried that way answer NULL.
  std::vector<object::ObjectRef> rows;
  // Type name, colon, printed value. The type is part of the check: INTEGER:1 and FLOAT:1.000000
  // are different outcomes even though the numbers compare equal.
  const char* want;
};

// The expected values pin down arithmetic that is easy to change by accident. INTEGER sums wrap:
// 9223372036854775807 + 1 becomes -9223372036854775808. MEDIAN of an even count takes the upper
// middle value, so 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives 3. VARIANCE divides by one less than
// the row count: the eight values have mean 5 and squared deviations adding up to 32, and 32 / 7
// is 4.571428571428571. With a single row that divisor is 0 and the result is NaN.
TEST(Aggregates, OverFixtureRows) {
  // Data numbers are FLOATs; `AS INT` makes INTEGERs.
  const Case cases[] = {
      {"SUM(e.data.v AS INT)", RowsOf({"1", "2", "3"}), "INTEGER:6"},
      {"SUM(e.data.v)", RowsOf({"1", "2", "3"}), "FLOAT:6.000000"},
      {"SUM(if(e.data.v == 1, 1, 2.5))", RowsOf({"1", "2"}), "FLOAT:3.500000"},
      {"SUM(if(e.data.v == 1, 2.5, 1))", RowsOf({"1", "2", "3"}), "FLOAT:4.500000"},  // float for good
      {"SUM(if(e.data.v == 1, 9223372036854775807, 1))", RowsOf({"1", "2"}), "INTEGER:-9223372036854775808"},
      {"SUM(e.data.v)", {}, "NULL:null"},
      {"SUM(e.data.v)", RowsOf({"1", "null"}),
       "ERROR:unsupported argument type to `sum` at position 0, got NULL, expected one of [FLOAT INTEGER]"},
      {"SUM(e.data.missing)", RowsOf({"1"}),
       "ERROR:unsupported argument type to `sum` at position 0, got NULL, expected one of [FLOAT INTEGER]"},
      {"SUM(1, 2)", RowsOf({"1"}), "ERROR:wrong number of arguments to `sum`, got 2, expected 1"},
      {"COUNT()", RowsOf({"1", "2", "3", "4", "5"}), "INTEGER:5"},
      {"COUNT(e.data.v)", RowsOf({"true", "false", "true"}), "INTEGER:2"},
      {"COUNT(e.data.v)", RowsOf({"false", "false"}), "INTEGER:0"},
      {"COUNT(e.data.v)", RowsOf({"true", "1"}),
       "ERROR:unsupported argument type to `count` at position 0, got FLOAT, expected BOOLEAN"},
      {"COUNT(1, 2)", RowsOf({"1"}), "ERROR:wrong number of arguments to `count`, got 2, expected one of [0 1]"},
      {"COUNT()", {}, "INTEGER:0"},
      {"AVG(e.data.v AS INT)", RowsOf({"1", "2"}), "FLOAT:1.500000"},
      {"AVG(e.data.v AS INT)", RowsOf({"2", "2"}), "FLOAT:2.000000"},
      {"AVG(e.data.v)", {}, "NULL:null"},
      {"AVG(e.type)", RowsOf({"1"}),
       "ERROR:unsupported argument type to `avg` at position 0, got NULL, expected one of [FLOAT INTEGER]"},
      {"MIN(if(e.data.v == 2.5, 2.5, e.data.v AS INT))", RowsOf({"3", "2.5"}), "FLOAT:2.500000"},
      {"MIN(if(e.data.v == 2.5, 2.5, e.data.v AS INT))", RowsOf({"3", "2.5", "2"}), "INTEGER:2"},
      {"MAX(if(e.data.v == 1, 1, 1.0))", RowsOf({"1", "1.5"}), "INTEGER:1"},  // 1.0 ties: the first stays
      {"MIN(e.data.v)", RowsOf({"1", "\"a\""}),
       "ERROR:unsupported argument type of consecutive call to `min` at position 0, got STRING, expected one of "
       "[FLOAT INTEGER]"},
      {"MIN(e.data.v)", RowsOf({"\"a\""}),
       "ERROR:unsupported argument type to `min` at position 0, got STRING, expected one of [DATE DATETIME FLOAT "
       "INTEGER TIME]"},
      {"MAX(e.data.v)", {}, "NULL:null"},
      {"MAX(e.data.v AS DATETIME)", RowsOf({"\"2024-05-01T10:00:00Z\"", "\"2024-05-01T09:00:00Z\""}),
       "DATETIME:2024-05-01T10:00:00Z"},
      {"MAX(if(e.data.v == 'd', '2024-05-01' AS DATE, '2024-05-01T10:00:00Z' AS DATETIME))",
       RowsOf({"\"d\"", "\"t\""}), "DATETIME:2024-05-01T10:00:00Z"},
      {"MIN(if(e.data.v == 'd', '2024-05-01' AS DATE, '2024-05-01T10:00:00Z' AS DATETIME))",
       RowsOf({"\"t\"", "\"d\""}), "DATE:2024-05-01"},
      {"MAX(e.data.v AS DATETIME)", RowsOf({"\"2024-05-01T10:00:00Z\"", "1"}),
       "ERROR:cannot cast FLOAT to DATETIME"},
      {"MAX(if(e.data.v == 1, '2024-05-01T10:00:00Z' AS DATETIME, 1))", RowsOf({"1", "2"}),
       "ERROR:unsupported argument type of consecutive call to `max` at position 0, got INTEGER, expected one of "
       "[DATE DATETIME]"},
      {"MIN(e.data.v AS TIME)", RowsOf({"\"10:00:00\"", "\"09:59:59.5\""}), "TIME:09:59:59.500000000"},
      {"MIN(if(e.data.v == 1, '10:00:00' AS TIME, 1))", RowsOf({"1", "2"}),
       "ERROR:unsupported argument type of consecutive call to `min` at position 0, got INTEGER, expected TIME"},
      // NaN neither replaces nor is replaced.
      {"MAX(if(e.data.v == 0, 'NaN' AS FLOAT64, e.data.v))", RowsOf({"1", "0", "3"}), "FLOAT:3.000000"},
      {"MAX(if(e.data.v == 0, 'NaN' AS FLOAT64, e.data.v))", RowsOf({"0", "1", "3"}), "FLOAT:NaN"},
      {"MEDIAN(e.data.v)", RowsOf({"7"}), "FLOAT:7.000000"},
      {"MEDIAN(e.data.v)", RowsOf({"5", "1", "3"}), "FLOAT:3.000000"},
      {"MEDIAN(e.data.v)", RowsOf({"4", "1", "3", "2"}), "FLOAT:3.000000"},
      {"MEDIAN(if(e.data.v == 0, 'NaN' AS FLOAT64, e.data.v))", RowsOf({"0", "2", "1"}), "FLOAT:2.000000"},
      {"MEDIAN(e.data.v)", {}, "NULL:null"},
      {"MEDIAN(e.data.v)", RowsOf({"\"a\""}),
       "ERROR:unsupported argument type to `median` at position 0, got STRING, expected one of [FLOAT INTEGER]"},
      {"VARIANCE(e.data.v) AS STRING", RowsOf({"2", "4", "4", "4", "5", "5", "7", "9"}), "STRING:4.571428571428571"},
      {"STDDEV(e.data.v) AS STRING", RowsOf({"2", "4", "4", "4", "5", "5", "7", "9"}), "STRING:2.138089935299395"},
      {"VARIANCE(e.data.v)", RowsOf({"3"}), "FLOAT:NaN"},
      {"STDDEV(e.data.v)", {}, "NULL:null"},
      {"STDDEV(e.data.v)", RowsOf({"true"}),
       "ERROR:unsupported argument type to `stddev` at position 0, got BOOLEAN, expected one of [FLOAT INTEGER]"},
      {"UNIQUE(e.type)", {Row(R"({"type": "a"})"), Row(R"({"type": "a"})")}, "STRING:a"},
      {"UNIQUE(e.type)", {Row(R"({"type": "a"})"), Row(R"({"type": "b"})")},
       "ERROR:unique constraint violated, expected a, got b"},
      {"UNIQUE(if(e.data.v == 1, 1, 1.0))", RowsOf({"1", "2"}),
       "ERROR:unique constraint violated, expected 1, got 1.000000"},
      {"UNIQUE(e.data.missing)", RowsOf({"1", "2"}), "NULL:null"},
      {"UNIQUE(e.data.v)", {}, "NULL:null"},
      {"UNIQUE(e.data.v, 1)", RowsOf({"1"}), "ERROR:wrong number of arguments to `unique`, got 2, expected 1"},
      // An ERROR in an argument ends the feeding with that ERROR.
      {"SUM(1 / 0)", RowsOf({"1"}), "ERROR:division by zero"},
      // Aggregates inside other expressions and records.
      {"{n: COUNT(), total: SUM(e.data.v) + 1}", RowsOf({"1", "2"}), "HASH:{n: 2, total: 4.000000}"},
      // The outer call is fed first: each row adds the count before that row (0 + 1 + 2).
      {"SUM(COUNT())", RowsOf({"1", "2", "3"}), "INTEGER:3"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the expression is
  // printed because every case fails at this same line.
  for (const Case& c : cases) EXPECT_EQ(Aggregate(c.expression, c.rows), c.want) << c.expression;
}

// Accumulators are keyed by the call's text as written, including the case of the name. Calls
// printed alike therefore share one, and each key takes a row once however often it occurs in the
// expression.
TEST(Aggregates, IdentifiersShareAccumulators) {
  auto rows = RowsOf({"1", "2", "3"});
  // Two SUM calls printed alike share one accumulator, which still gets each row once.
  EXPECT_EQ(Aggregate("{a: SUM(e.data.v), b: SUM(e.data.v), c: COUNT()}", rows),
            "HASH:{a: 6.000000, b: 6.000000, c: 3}");
  // COUNT() and count() are separate accumulators: both count every row.
  EXPECT_EQ(Aggregate("{a: COUNT(), b: count(), c: COUNT() + count()}", rows), "HASH:{a: 3, b: 3, c: 6}");

  // Four calls but three keys: the two COUNT() calls fall together, while count() stays apart.
  auto parsed = ParseExpression("{a: COUNT(), b: count(), c: COUNT(), d: AVG(e.data.v * 2)}");
  ASSERT_NE(parsed.expression, nullptr);
  Evaluator evaluator(parsed.expression);
  auto query = object::Environment::NewEnvironment(nullptr, 10);
  // Feeding goes through the inherited row scope, yet the accumulators are looked up on the query
  // environment afterwards. They have to live there to outlast a single row.
  auto scope = object::Environment::NewInheritedEnvironment(query);
  object::ExtendSourcesEnvironment(scope, object::As<object::HashMap>(*rows[0]));
  // A null result means that no Add failed. ASSERT stops the test here, as the lookups below make
  // sense only after a successful feeding.
  ASSERT_EQ(evaluator.triggerAggregators(parsed.expression, scope), nullptr);
  EXPECT_NE(query.GetAggregator("COUNT"), nullptr);
  EXPECT_NE(query.GetAggregator("count"), nullptr);
  // For a call with an argument the key is the name, an underscore and the printed argument,
  // parentheses included. The next check shows that part of the argument's text finds nothing.
  EXPECT_NE(query.GetAggregator("AVG_(e.data.v * 2)"), nullptr);
  EXPECT_EQ(query.GetAggregator("AVG_e.data.v"), nullptr);
  // Feeding the same row scope again adds nothing: each key once per row.
  ASSERT_EQ(evaluator.triggerAggregators(parsed.expression, scope), nullptr);
  // Two feedings of one scope leave the count at 1, not 2. A new row needs a new scope to be
  // counted.
  EXPECT_EQ(Describe(query.GetAggregator("COUNT")->Result()), "INTEGER:1");
}

TEST(Aggregates, NamesInScopeHideAggregates) {
  // A FROM name called like an aggregate is no aggregate call: it is passed over when feeding.
  std::vector<object::ObjectRef> rows;
  for (int i = 0; i < 3; ++i) {
    // The values are built directly instead of through RowsOf, so v is an INTEGER and the sum 0 +
    // 1 + 2 prints as 3 rather than 3.000000.
    rows.push_back(object::HashMapFromValues({{"sum", object::Make<object::HashMap>()}, {"v", object::NewInteger(i)}}));
  }
  // Here sum resolves to the row's HASH, and calling that is the error.
  EXPECT_EQ(Aggregate("{c: COUNT(), s: sum(v)}", rows), "ERROR:not a function: HASH");
  // Hiding goes by exact spelling: the rows define sum, so SUM is still the aggregate.
  EXPECT_EQ(Aggregate("{c: COUNT(), s: SUM(v)}", rows), "HASH:{c: 3, s: 3}");
}

// Calls are reported outermost first and then left to right. Other functions are searched but not
// reported, so upper(max(x)) yields max(x) alone, and names match in any case.
TEST(Aggregates, FindAggregateCalls) {
  struct Found {
    const char* expression;
    // The printed calls in the order they should be found; empty when the expression has none.
    std::vector<std::string> calls;
  };
  const Found cases[] = {
      {"{a: SUM(x), b: {c: COUNT()}}", {"SUM(x)", "COUNT()"}},
      {"SUM(COUNT())", {"SUM(COUNT())", "COUNT()"}},
      {"upper(max(x)) + min(1)", {"max(x)", "min(1)"}},
      {"[Avg(x), median(y), lower(z)]", {"Avg(x)", "median(y)"}},
      {"x + 1", {}},
  };
  for (const Found& f : cases) {
    auto parsed = ParseExpression(f.expression);
    std::vector<std::string> got;
    // Calls are compared by their printed text, which makes a mismatch readable and checks the
    // order at the same time.
    for (const auto* call : FindAggregateCalls(parsed.expression)) got.push_back(call->String());
    EXPECT_EQ(got, f.calls) << f.expression;
  }
}

// When Add fails, the error has to point at the aggregate call, not at the sum or the record
// around it.
TEST(Aggregates, ErrorsOfAddCarryTheCall) {
  auto parsed = ParseExpression("{a: 1 + SUM(e.data.v)}");
  Evaluator evaluator(parsed.expression);
  auto query = object::Environment::NewEnvironment(nullptr, 10);
  auto scope = object::Environment::NewInheritedEnvironment(query);
  // The value is a JSON string, which SUM rejects. Copying the reference out of the temporary
  // vector keeps the row alive for the rest of the test.
  auto row = RowsOf({"\"x\""})[0];
  object::ExtendSourcesEnvironment(scope, object::As<object::HashMap>(*row));
  object::ObjectRef err = evaluator.triggerAggregators(parsed.expression, scope);
  // This must hold before the cast below, which treats the object as an Error.
  ASSERT_TRUE(err && err->IsError());
  EXPECT_EQ(object::As<object::Error>(*err).ErrorNode()->String(), "SUM(e.data.v)");
}

}  // namespace
}  // namespace korvala::old::ostrel::evaluator
