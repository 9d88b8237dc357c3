/*
 * Tests evaluation mostly by parsing short expressions, running them on a row built from one fixed
 * event, and comparing a "TYPE:text" description of the result. Further tests look at what that
 * text does not show: the node an ERROR carries, accumulators left in the scope, and depth
 * counters that return to zero. The query function is global to the process, so each test that
 * replaces it puts evalQuery back. The tests of very deep nesting run through RunWithLargeStack.
 */
#include "old/ostrel/evaluator/evaluator.hpp"

#include <gtest/gtest.h>

#include "old/ostrel/evaluator/builtins.hpp"
#include "old/ostrel/evaluator/pipeline.hpp"
#include "old/ostrel/evaluator/testing.hpp"
#include "old/ostrel/names.hpp"
#include "old/ostrel/object/depth.hpp"

namespace korvala::old::ostrel::evaluator {
namespace {

using namespace testing;
using object::ObjectRef;

// Numbers in event data arrive as FLOAT, so e.data.x is 6.000000 although it is written as 6. The
// id is quoted and stays a STRING.
const char* kEvent = R"({"data": {"x": 6, "list": [1, 2, 3], "rec": {"a": 1}, "ok": true},
                         "type": "io.x.y", "id": "7"})";

struct Case {
  const char* expression;
  const char* want;
};

TEST(EvaluatorCore, Table) {
  ObjectRef row = Row(kEvent);
  // Some rows are pairs that differ in one step. Indexing with [upper] is refused because a
  // builtin is not hashable; [[upper]] passes that test as an array and fails only when its
  // element is hashed. e.data.missing is NULL, while one member further is an ERROR. In
  // substring('abc', 1 / 0, nothing), the division is reported and the unknown name is never
  // looked up.
  const Case cases[] = {
      // Literals and records.
      {"42", "INTEGER:42"},
      {"1.5", "FLOAT:1.500000"},
      {"'x'", "STRING:x"},
      {"true", "BOOLEAN:true"},
      {"NULL", "NULL:null"},
      {"[1, 'a', [true]]", "ARRAY:[1, a, [true]]"},
      {"{b: 1, a: 2}", "HASH:{b: 1, a: 2}"},
      {"{a: 1, a: 2}", "HASH:{a: 2}"},
      {"{FROM: 1}", "HASH:{FROM: 1}"},
      // Index access.
      {"[1, 2, 3][-1]", "INTEGER:3"},
      {"[1, 2, 3][0]", "INTEGER:1"},
      {"[1, 2, 3][3]", "NULL:null"},
      {"[1, 2, 3][-4]", "NULL:null"},
      {"[1, 2, 3][1.0]", "ERROR:index operator of type FLOAT not supported"},
      {"'abc'[0]", "ERROR:index operator not supported: STRING"},
      {"{a: 1}['a']", "INTEGER:1"},
      {"{a: 1}['b']", "NULL:null"},
      {"{a: 1}[[upper]]", "ERROR:unhashable type: object::ValueBuiltin"},
      {"{a: 1}[upper]", "ERROR:unusable as hash key: BUILTIN"},
      // Member access.
      {"{a: 1}.a", "INTEGER:1"},
      {"{a: 1}.b", "NULL:null"},
      {"{a: 1}.b.c", "ERROR:index operator not supported: NULL"},
      {"e.data.x", "FLOAT:6.000000"},
      {"e.data.missing", "NULL:null"},
      {"e.data.missing.deeper", "ERROR:index operator not supported: NULL"},
      {"e.data.list[1]", "FLOAT:2.000000"},
      {"e.data.rec['a']", "FLOAT:1.000000"},
      {"e.id", "STRING:7"},
      // Names.
      {"nothing", "ERROR:identifier not found: nothing"},
      {"E", "ERROR:identifier not found: E"},
      {"upper('a')", "STRING:A"},
      {"UPPER('a')", "STRING:A"},
      {"uPpEr('a')", "STRING:A"},
      {"upper", "BUILTIN:value builtin function"},
      {"IF", "BUILTIN:node builtin function"},
      {"count", "AGGREGATEFUNC:aggregate function"},
      {"e('x')", "ERROR:not a function: HASH"},
      {"e.type", "STRING:io.x.y"},
      // Argument lists stop at the first ERROR.
      {"substring('abc', 1 / 0, nothing)", "ERROR:division by zero"},
      {"[1, nothing, 1 / 0]", "ERROR:identifier not found: nothing"},
      {"{a: nothing, b: 1 / 0}", "ERROR:identifier not found: nothing"},
      {"abs(1 / 0)", "ERROR:division by zero"},
      // An aggregate call outside feeding answers its empty accumulator.
      {"count()", "INTEGER:0"},
      {"sum(e.data.x)", "NULL:null"},
      {"sum(nothing)", "ERROR:identifier not found: nothing"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the expression is
  // printed to identify the row.
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expression, row), c.want) << c.expression;
}

TEST(EvaluatorCore, NamesInScopeHideFunctions) {
  // A source variable named like a function hides it; case matters for names in scope only.
  ObjectRef row = object::HashMapFromValues({{"upper", object::Make<object::HashMap>()}, {"Count", object::NewInteger(3)}});
  // The scope yields the empty record for this name, so the call fails on the callee's type before
  // 'x' is evaluated.
  EXPECT_EQ(Eval("upper('x')", row), "ERROR:not a function: HASH");
  // No variable is spelled this way, so the lookup goes on to the function table, which ignores
  // case.
  EXPECT_EQ(Eval("UPPER('x')", row), "STRING:X");
  EXPECT_EQ(Eval("Count", row), "INTEGER:3");
  EXPECT_EQ(Eval("count", row), "AGGREGATEFUNC:aggregate function");
}

TEST(EvaluatorCore, ErrorsCarryTheInnermostNode) {
  ObjectRef row = Row(kEvent);
  struct NodeCase {
    const char* expression;
    const char* message;
    const char* node;
  };
  // The position is the node whose own step failed, not the operand that caused it. In upper(5)
  // and TRUE AND 1 the operands evaluate without error, so the call and the AND are reported. In 1
  // + (2 / 0) the division has attached itself before the addition sees the ERROR, and the
  // addition leaves it there.
  const NodeCase cases[] = {
      {"1 + (2 / 0)", "division by zero", "(2 / 0)"},
      {"[1, [2, nothing]]", "identifier not found: nothing", "nothing"},
      {"e.data.missing.deeper + 1", "index operator not supported: NULL", "e.data.missing.deeper"},
      {"upper(5)", "unsupported argument type to `upper` at position 0, got INTEGER, expected STRING", "upper(5)"},
      {"'x' AS banana", "unknown cast type: BANANA", "('x' AS banana)"},
      {"TRUE AND 1", "not a BOOLEAN, got INTEGER", "(TRUE AND 1)"},
      {"-'x'", "unknown operator: -STRING", "(-'x')"},
  };
  for (const NodeCase& c : cases) {
    std::string node;
    ObjectRef v = EvalIn(c.expression, row, &node);
    // Has to be an ASSERT, because the next line casts the value to Error.
    ASSERT_TRUE(v && v->IsError()) << c.expression;
    EXPECT_EQ(object::As<object::Error>(*v).Message(), c.message) << c.expression;
    EXPECT_EQ(node, c.node) << c.expression;
  }
}

TEST(EvaluatorCore, ArgumentsAfterAnErrorAreNotEvaluated) {
  // Evaluating an aggregate call stores its accumulator in the scope: a visible trace of whether an
  // argument was evaluated.
  for (const char* expression : {"substring('abc', 1, 1 / 0, count())", "[1 / 0, count()]", "{a: 1 / 0, b: count()}"}) {
    // The three expressions cover the three loops that stop at an ERROR: call arguments, array
    // elements and record values.
    auto parsed = ParseExpression(expression);
    ASSERT_NE(parsed.expression, nullptr);
    Evaluator evaluator(parsed.expression);
    auto query = object::Environment::NewEnvironment(nullptr, 10);
    EXPECT_EQ(Describe(evaluator.Eval(query)), "ERROR:division by zero") << expression;
    // The key of count() is plain "count", since only arguments add a suffix. A null pointer means
    // the call was never reached.
    EXPECT_EQ(query.GetAggregator("count"), nullptr) << expression;
  }
  // The trace itself: an evaluated aggregate call leaves its accumulator behind.
  auto parsed = ParseExpression("[1, count()]");
  // Without this counterpart the checks above would also pass if evaluating count() stored nothing
  // at all.
  Evaluator evaluator(parsed.expression);
  auto query = object::Environment::NewEnvironment(nullptr, 10);
  EXPECT_EQ(Describe(evaluator.Eval(query)), "ARRAY:[1, 0]");
  EXPECT_NE(query.GetAggregator("count"), nullptr);
}

TEST(EvaluatorCore, IdentityOfRowValues) {
  ObjectRef row = Row(kEvent);
  // Two record literals build two maps, so == gives false even with equal contents, while e and
  // its members are the same objects at each use. The two upper nodes are cached separately, but
  // both entries refer to the one object in the function table.
  const Case cases[] = {
      {"e == e", "BOOLEAN:true"},
      {"e.data == e.data", "BOOLEAN:true"},
      {"upper == upper", "BOOLEAN:true"},
      {"upper == UPPER", "BOOLEAN:true"},  // one shared table entry
      {"count == count", "BOOLEAN:true"},
      {"{a: 1} == {a: 1}", "BOOLEAN:false"},
      {"e != e", "BOOLEAN:false"},
      {"e.data.list == e.data.list", "BOOLEAN:true"},
      {"[e] CONTAINS e", "BOOLEAN:true"},
      {"[{a: 1}] CONTAINS {a: 1}", "BOOLEAN:true"},  // CONTAINS asks the values' equality
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expression, row), c.want) << c.expression;
}

TEST(EvaluatorCore, IntoStatement) {
  auto parsed = parser::ParseQuery("FROM e IN events PROJECT INTO {a: 1}");
  ASSERT_TRUE(parsed.errors.empty());
  // An array after INTO parses without errors, so it is the evaluation that has to refuse it.
  auto other = parser::ParseQuery("FROM e IN events PROJECT INTO [1]");
  ASSERT_TRUE(other.errors.empty());
  auto scope = object::Environment::NewEnvironment(nullptr, 10);
  // The evaluator keeps only a raw pointer to its root, so the parsed query must outlive it.
  Evaluator a(parsed.query->into.get());
  EXPECT_EQ(Describe(a.Eval(scope)), "HASH:{a: 1}");
  Evaluator b(other.query->into.get());
  EXPECT_EQ(Describe(b.Eval(scope)), "ERROR:unknown structure type: [1]");
}

TEST(EvaluatorCore, QueryGoesThroughTheRegisteredFunction) {
  auto parsed = parser::ParseQuery("FROM e IN events PROJECT INTO e");
  ASSERT_TRUE(parsed.errors.empty());
  auto scope = object::Environment::NewEnvironment(nullptr, 10);
  Evaluator evaluator(parsed.query.get());
  EXPECT_EQ(Describe(evaluator.Eval(scope)), "ERROR:no event store available");
  // The lambda captures nothing, which lets it convert to the plain function pointer that
  // QueryFunction is.
  SetQueryFunction([](Evaluator& ev, const ast::QueryExpression& q, object::Environment&) -> ObjectRef {
    EXPECT_EQ(ev.CallStackSize(), 1);  // the frame of the query node itself
    return object::NewString(q.String());
  });
  // The same evaluator now gives another answer because dispatch loads the pointer at each query
  // node and does not remember it.
  EXPECT_EQ(Describe(evaluator.Eval(scope)), "STRING:FROM e IN events PROJECT INTO e");
  // Back to the query evaluation: StartQuery installs it only once a process, maybe before this test.
  SetQueryFunction(&evalQuery);
}

TEST(EvaluatorDepth, StackLimit) {
  RunWithLargeStack([] {
    // A chain of 10000 signs and the literal makes 10001 nodes. The literal is entered with 10000
    // frames counted, which is not above the limit, so it passes. One more sign brings the literal
    // to 10001 frames, and it is refused.
    for (int minus : {10000, 10001}) {
      std::string text(static_cast<size_t>(minus), '-');
      text += "1";
      auto parsed = ParseExpression(text);
      ASSERT_NE(parsed.expression, nullptr);
      Evaluator evaluator(parsed.expression);
      auto scope = object::Environment::NewEnvironment(nullptr, 10);
      std::string node;
      ObjectRef v = evaluator.Eval(scope);
      // Both counters must be back at zero after success and after refusal, or the next evaluation
      // would start with less room.
      EXPECT_EQ(evaluator.CallStackSize(), 0);
      EXPECT_EQ(object::DepthGuard::Current(), 0);
      if (minus == 10000) {
        EXPECT_EQ(Describe(v), "INTEGER:1");  // an even number of minus signs
      } else {
        ASSERT_TRUE(v->IsError());
        EXPECT_EQ(object::As<object::Error>(*v).Message(), "stack limit reached");
        // The node of the deepest evaluation that was refused entry: the innermost prefix.
        EXPECT_EQ(object::As<object::Error>(*v).ErrorNode()->String(), "(-1)");
      }
      // The evaluator serves again after the error.
      auto small = ParseExpression("1 + 1");
      // evalNode takes any node, not just the root given to the constructor, so the evaluator can
      // be used again on a second tree.
      EXPECT_EQ(Describe(evaluator.evalNode(small.expression, scope)), "INTEGER:2");
    }
  });
}

TEST(EvaluatorDepth, NativeBudgetCoversNestedEvaluators) {
  // Every subquery pass has an evaluator, and so a frame count, of its own; the thread's budget
  // still bounds the recursion across all of them. Here each pass evaluates its FROM subquery with
  // a fresh evaluator while holding eight native levels of its own, as a pipeline's stages do; the
  // parser takes subqueries only a few thousand deep, so the passes must spend the budget.
  RunWithLargeStack([] {
    // More than the budget allows: each level takes nine native steps, eight held by the function
    // below and one by evalNode. If the nesting ended first, the result would be "bottom" and the
    // test would fail.
    const int levels = 5000;
    std::string text;
    for (int i = 0; i < levels; ++i) text += "FROM a IN (";
    text += "FROM a IN events PROJECT INTO a";
    for (int i = 0; i < levels; ++i) text += ") PROJECT INTO a";
    auto parsed = parser::ParseQuery(text);
    ASSERT_TRUE(parsed.errors.empty()) << parsed.errors[0].message;
    // Static so that the lambda can write to it without a capture, which it could not have as a
    // function pointer. It is set to zero separately because a static keeps its value when the
    // test is repeated.
    static int deepest;
    deepest = 0;
    SetQueryFunction([](Evaluator& ev, const ast::QueryExpression& q, object::Environment& env) -> ObjectRef {
      // Each pass sees only its own query node, so the frame limit of a single evaluator can never
      // stop this recursion.
      EXPECT_EQ(ev.CallStackSize(), 1);
      deepest = std::max(deepest, object::DepthGuard::Current());
      object::DepthGuard stages[8];
      const auto* sub = ast::As<ast::QueryExpression>(q.from[0]->source.get());
      // The innermost source is the name events and not a query, so the cast gives null and the
      // recursion ends.
      if (sub == nullptr) return object::NewString("bottom");
      Evaluator pass(sub);
      auto scope = object::Environment::NewEnvironment(env.SharedStore(), env.GetItemsLoadedLimit());
      return pass.Eval(scope);
    });
    auto scope = object::Environment::NewEnvironment(nullptr, 10);
    Evaluator evaluator(parsed.query.get());
    ObjectRef v = evaluator.Eval(scope);
    // Restored before the assertions, since a failed ASSERT returns at once and would leave the
    // replacement installed for later tests.
    SetQueryFunction(&evalQuery);
    ASSERT_TRUE(v->IsError());
    EXPECT_EQ(object::As<object::Error>(*v).Message(), "stack limit reached");
    EXPECT_LE(deepest, object::kNativeDepthLimit);
    // Successive readings are nine apart, so the last one admitted lies within about nine of the
    // limit. A margin of 12 allows for that and still shows that the budget was nearly used up.
    EXPECT_GT(deepest, object::kNativeDepthLimit - 12);
    EXPECT_EQ(object::DepthGuard::Current(), 0);
  });
}

TEST(EvaluatorTruth, IsTruthyAndSortCompare) {
  EXPECT_TRUE(isTruthy(*object::TrueObject()).value);
  EXPECT_FALSE(isTruthy(*object::FalseObject()).value);
  auto t = isTruthy(*object::NewInteger(1));
  ASSERT_TRUE(t.error);
  EXPECT_EQ(Describe(t.error), "ERROR:not a BOOLEAN, got INTEGER");
  // Called directly, outside evalNode, so nothing has attached a position.
  EXPECT_EQ(object::As<object::Error>(*t.error).ErrorNode(), nullptr);

  // Dereferences the parse result without a check, so it may be given only valid timestamps.
  auto ts = [](const char* s) { return object::NewDateTime(object::ZonedTime{*event::ParseTimestamp(s), false}); };
  struct Order {
    ObjectRef left, right;
    std::string want;  // "less", "not less" or the error
  };
  // Times are compared as instants: 12:00 at +02:00 is 10:00 UTC and comes before 11:00 UTC. NaN
  // is not less in either direction. The accented letter starts with byte C3, which is above 7A
  // for z, so it sorts after it.
  const Order cases[] = {
      {object::NewInteger(1), object::NewInteger(2), "less"},
      {object::NewInteger(2), object::NewInteger(1), "not less"},
      {object::NewFloat(std::nan("")), object::NewFloat(1), "not less"},
      {object::NewFloat(1), object::NewFloat(std::nan("")), "not less"},
      {object::NewString("ab"), object::NewString("abc"), "less"},
      {object::NewString("b"), object::NewString("abc"), "not less"},
      {object::NewString("\xc3\xa9"), object::NewString("z"), "not less"},  // bytes, not code points
      {object::FalseObject(), object::TrueObject(), "less"},
      {object::TrueObject(), object::TrueObject(), "not less"},
      {ts("2024-01-01T12:00:00+02:00"), ts("2024-01-01T11:00:00Z"), "less"},
      {object::NewInteger(1), object::NewString("a"), "ERROR:type mismatch: INTEGER STRING 1 a"},
      {object::NewInteger(1), object::NewFloat(2), "ERROR:type mismatch: INTEGER FLOAT 1 2.000000"},
      {object::NullObject(), object::NullObject(), "ERROR:unusable as comparison: NULL"},
      {object::Make<object::Array>(), object::Make<object::Array>(), "ERROR:unusable as comparison: ARRAY"},
  };
  for (const Order& c : cases) {
    Comparison r = sortCompare(*c.left, *c.right);
    // The error has to be looked at first, because a failed comparison also has less set to false
    // and would read as "not less".
    std::string got = r.error ? Describe(r.error) : (r.less ? "less" : "not less");
    EXPECT_EQ(got, c.want) << c.left->Inspect() << " vs " << c.right->Inspect();
  }
}

TEST(EvaluatorLookup, Tables) {
  EXPECT_EQ(LookupBuiltin("UPPER")->kind(), object::Kind::ValueBuiltin);
  EXPECT_EQ(LookupBuiltin("If")->kind(), object::Kind::NodeBuiltin);
  // evalIdentifierValue asks for aggregates only when no builtin is found, so an aggregate name
  // must be absent from the builtin table.
  EXPECT_FALSE(LookupBuiltin("count"));
  EXPECT_FALSE(LookupBuiltin("nothing"));
  EXPECT_EQ(LookupAggregate("CoUnT")->kind(), object::Kind::AggregateFn);
  EXPECT_FALSE(LookupAggregate("upper"));
  for (std::string_view name : kValueBuiltinNames) EXPECT_TRUE(LookupBuiltin(name)) << name;
  // FindAggregateCalls goes by name while evaluation goes by this lookup. A listed name without an
  // entry would be picked out for feeding and then fail as an unknown identifier.
  for (std::string_view name : kAggregateNames) EXPECT_TRUE(LookupAggregate(name)) << name;
  // Unicode lower-casing of the whole name: the Kelvin sign lowers to k.
  EXPECT_EQ(LookupBuiltin("WEE\xe2\x84\xaa"), LookupBuiltin("week"));
}

}  // namespace
}  // namespace korvala::old::ostrel::evaluator
