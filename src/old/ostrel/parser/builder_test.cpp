/*
 * Checks the path from query text to syntax tree: the printed form, the tokens kept by nodes and
 * the values of literals. Parse takes a whole query, expects no errors and returns its tree;
 * Structure wraps an expression in a fixed query and returns just the projected node, which still
 * owns the whole tree. The tests then narrow nodes with As, where a node of another type shows up
 * as a null pointer. Rejected number literals go straight to ParseQuery, since Parse would count
 * their errors as failures.
 */
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "old/ostrel/parser/parser.hpp"

namespace korvala::old::ostrel::parser {
namespace {

using namespace ast;

// An error marks the test as failed but does not stop it: a function that returns a value cannot
// use the ASSERT macros. The caller then gets a null query, because ParseQuery gives no tree along
// with errors.
std::shared_ptr<const QueryExpression> Parse(const std::string& query) {
  auto r = ParseQuery(query);
  EXPECT_TRUE(r.errors.empty()) << query << ": " << (r.errors.empty() ? "" : r.errors[0].message);
  return r.query;
}

// The projection of "FROM e IN events PROJECT INTO <expression>".
std::shared_ptr<const Node> Structure(const std::string& expression) {
  // The text in front is 30 characters long, so the first character of the expression is at column
  // 30. Column checks on results of this function build on that number.
  auto q = Parse("FROM e IN events PROJECT INTO " + expression);
  if (q == nullptr) return nullptr;
  // The result points at the inner node but shares ownership of the query. A plain pointer to the
  // node would dangle as soon as q goes away at the end of this function.
  return std::shared_ptr<const Node>(q, q->into->structure.get());
}

// The printed form puts parentheses around every operator, which makes the binding visible: "a + b
// AS FLOAT" casts the sum, while "a < b AS FLOAT" casts only b, so a cast binds looser than plus
// and tighter than a comparison. Operator words come out in upper case, but Null keeps its
// spelling, and strings print their value without escapes, so the printed text need not parse
// again.
TEST(Builder, GroupingAndCanonicalTexts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a - b - c", "((a - b) - c)"},
      {"-a * b", "((-a) * b)"},
      {"-a.b", "(-a.b)"},
      {"-a[0]", "(-a[0])"},
      {"NOT a AND b", "((NOTa) AND b)"},
      {"NOT a == b", "((NOTa) == b)"},
      {"NOT (a AND b)", "(NOT(a AND b))"},
      {"not not x", "(NOT(NOTx))"},
      {"a + b AS FLOAT", "((a + b) AS FLOAT)"},
      {"a < b AS FLOAT", "(a < (b AS FLOAT))"},
      {"x AS INTEGER AS STRING", "((x AS INTEGER) AS STRING)"},
      {"a < b < c", "((a < b) < c)"},
      {"a OR b XOR c AND d", "(a OR (b XOR (c AND d)))"},
      {"a and b or c xor d", "((a AND b) OR (c XOR d))"},
      {"a % b / c * d", "(((a % b) / c) * d)"},
      {"a >= b != c contains d", "(((a >= b) != c) CONTAINS d)"},
      {"a + b * c - d <= e", "(((a + (b * c)) - d) <= e)"},
      {"a[0][1]", "a[0][1]"},
      {"a.b.c", "a.b.c"},
      {"e.Data.from", "e.Data.from"},
      {"x.0a", "x.0a"},
      {"((x))", "x"},
      {"f (x)", "f(x)"},
      {"count()", "count()"},
      {"f(a, g(b), [c])", "f(a, g(b), [c])"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"{ from: 1, WHERE: 2 }", "{from: 1, WHERE: 2}"},
      {"{a: 1, a: 2}", "{a: 1, a: 2}"},
      {"-1", "(-1)"},
      {"1-2", "(1 - 2)"},
      {"'it\\'s'", "'it's'"},
      {"\"say \\\"hi\\\"\"", "\"say \"hi\"\""},
      {"TRUE", "TRUE"},
      {"Null", "Null"},
      {"007", "007"},
      {"1.50", "1.50"},
  };
  for (const auto& c : cases) {
    auto n = Structure(c.in);
    // A null node has to end the test here, as the next line dereferences it.
    ASSERT_NE(n, nullptr) << c.in;
    EXPECT_EQ(n->String(), c.want) << c.in;
  }
}

TEST(Builder, QueryClauses) {
  // Keywords in lower case print in upper case, and the missing sort direction prints as the
  // default ASC.
  auto q = Parse("from e in events where e.type == 'x' order by e.id project into e");
  EXPECT_EQ(q->String(), "FROM e IN events WHERE (e.type == 'x') ORDER BY e.id ASC PROJECT INTO e");

  q = Parse("FROM a IN x FROM b IN (FROM c IN y PROJECT INTO c) WHERE a GROUP BY k HAVING n > 1 SKIP 1 TOP 2 "
            "PROJECT INTO DISTINCT a");
  EXPECT_EQ(q->String(), "FROM a IN x FROM b IN (FROM c IN y PROJECT INTO c) WHERE a GROUP BY k HAVING (n > 1) "
                         "SKIP 1 TOP 2 PROJECT INTO DISTINCT a");
  ASSERT_EQ(q->from.size(), 2u);
  EXPECT_FALSE(q->from[0]->IsSubquery());
  // A plain source has no closing token of its own, so the statement ends at the source's name;
  // the subquery below ends at its right parenthesis.
  EXPECT_EQ(q->from[0]->GetEndToken()->GetText(), "x");
  const FromStatement& sub = *q->from[1];
  EXPECT_TRUE(sub.IsSubquery());
  EXPECT_EQ(sub.tokenLeftParen->GetText(), "(");
  // Compares the token pointers, not their texts: the end has to be the very token stored as the
  // right parenthesis.
  EXPECT_EQ(sub.GetEndToken(), sub.tokenRightParen);
  ASSERT_NE(As<QueryExpression>(sub.source.get()), nullptr);
  EXPECT_EQ(sub.name->value, "b");
  // HAVING belongs to the GROUP BY node, so the node ends at the 1 of "n > 1" and not at the
  // grouping key k.
  EXPECT_EQ(q->groupBy->GetEndToken()->GetText(), "1");
  EXPECT_TRUE(q->into->distinct);
  EXPECT_EQ(q->into->tokenDistinct->GetText(), "DISTINCT");
  // The query's span is its own PROJECT, not the subquery's.
  EXPECT_EQ(q->GetStartToken()->GetText(), "PROJECT");
  // The clauses up to and including "TOP 2 " take 96 characters. The subquery's PROJECT is at
  // column 35, so a mix-up of the two would show here.
  EXPECT_EQ(q->GetStartToken()->GetColumn(), 96);

  q = Parse("FROM e IN events PROJECT INTO e");
  EXPECT_FALSE(q->into->distinct);
  EXPECT_EQ(q->into->tokenDistinct, nullptr);
  EXPECT_EQ(q->where, nullptr);
  // Seven children are expected although this query writes just one FROM and the projection.
  EXPECT_EQ(q->GetChildren().size(), 7u);
}

TEST(Builder, OrderDirection) {
  struct Case {
    std::string clause;
    bool ascending;
    std::string direction;  // "" when absent
    std::string end;
  } cases[] = {
      {"ORDER BY e.id", true, "", "id"},
      {"order by e.id asc", true, "asc", "asc"},
      {"ORDER BY e.id DESC", false, "DESC", "DESC"},
  };
  for (const auto& c : cases) {
    auto q = Parse("FROM e IN events " + c.clause + " PROJECT INTO e");
    ASSERT_NE(q->orderBy, nullptr);
    EXPECT_EQ(q->orderBy->ascending, c.ascending) << c.clause;
    // The token is null when no direction is written, which tells a default ascending order from
    // an explicit one; the table stands for that with an empty text.
    EXPECT_EQ(q->orderBy->tokenDirection == nullptr ? "" : q->orderBy->tokenDirection->GetText(), c.direction);
    // Without a direction the clause ends with its expression, so "e.id" gives "id"; otherwise the
    // direction is the last token.
    EXPECT_EQ(q->orderBy->GetEndToken()->GetText(), c.end);
  }
}

TEST(Builder, NodeShapes) {
  // Member access nests to the left: the outer node is (e.data).x, and its left side is e.data.
  // Pointers obtained with As borrow from n, so they are dead once n is assigned the next tree.
  auto n = Structure("e.data.x");
  auto* outer = As<NestedIndexExpression>(n.get());
  ASSERT_NE(outer, nullptr);
  auto* inner = As<NestedIndexExpression>(outer->left.get());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->index->value, "data");
  EXPECT_EQ(inner->index->quote, 0u);
  EXPECT_EQ(outer->GetEndToken()->GetText(), "x");
  EXPECT_EQ(outer->GetStartToken()->GetText(), "e");
  EXPECT_EQ(outer->GetDefaultToken()->GetText(), ".");

  n = Structure("((x))");
  auto* id = As<Identifier>(n.get());
  ASSERT_NE(id, nullptr);
  // Parentheses leave no node behind, and the identifier's span does not grow to include them: it
  // starts and ends at x, at column 30 + 2.
  EXPECT_EQ(id->GetStartToken(), id->GetEndToken());
  EXPECT_EQ(id->token->GetColumn(), 32);

  n = Structure("a contains b");
  ASSERT_NE(As<InfixExpression>(n.get()), nullptr);
  // The operator is normalized to upper case for comparisons, while its token keeps the spelling
  // of the query.
  EXPECT_EQ(As<InfixExpression>(n.get())->op, "CONTAINS");
  EXPECT_EQ(As<InfixExpression>(n.get())->tokenOp->GetText(), "contains");

  n = Structure("not x");
  ASSERT_NE(As<PrefixExpression>(n.get()), nullptr);
  EXPECT_EQ(As<PrefixExpression>(n.get())->op, "NOT");

  n = Structure("x AS integer");
  auto* cast = As<CastExpression>(n.get());
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(cast->right->value, "integer");
  EXPECT_EQ(cast->GetEndToken()->GetText(), "integer");

  n = Structure("count()");
  auto* call = As<CallExpression>(n.get());
  ASSERT_NE(call, nullptr);
  EXPECT_TRUE(call->arguments.empty());
  ASSERT_NE(As<Identifier>(call->function.get()), nullptr);
  EXPECT_EQ(As<Identifier>(call->function.get())->value, "count");
  EXPECT_EQ(call->GetStartToken()->GetText(), "count");
  EXPECT_EQ(call->GetEndToken()->GetText(), ")");

  n = Structure("a[1]");
  auto* index = As<IndexExpression>(n.get());
  ASSERT_NE(index, nullptr);
  // The span ends with the index expression, not with the bracket, which has a field of its own. A
  // call differs: its end token is the closing parenthesis.
  EXPECT_EQ(index->GetEndToken()->GetText(), "1");
  EXPECT_EQ(index->tokenRightBracket->GetText(), "]");

  n = Structure("{a: 1, b: 2}");
  auto* hash = As<HashLiteral>(n.get());
  ASSERT_NE(hash, nullptr);
  ASSERT_EQ(hash->order.size(), 2u);
  EXPECT_EQ(hash->order[0]->value, "a");
  EXPECT_EQ(hash->order[1]->value, "b");
  // The pair is looked up by the key node from the order list, not by the key's text. Its comma is
  // the one that follows it, so the last pair has none; here the comma is at 30 + 5.
  const HashPair* first = hash->PairOf(hash->order[0]);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->tokenComma, nullptr);
  EXPECT_EQ(first->tokenComma->GetColumn(), 35);
  EXPECT_EQ(hash->PairOf(hash->order[1])->tokenComma, nullptr);

  n = Structure("{a: 1, a: 2}");
  hash = As<HashLiteral>(n.get());
  ASSERT_NE(hash, nullptr);
  // Equal key texts do not merge: each key is a separate node, so both pairs stay, with four
  // children in all, two for each pair.
  EXPECT_EQ(hash->pairs.size(), 2u);
  EXPECT_NE(hash->order[0], hash->order[1]);
  EXPECT_EQ(hash->GetChildren().size(), 4u);

  n = Structure("[]");
  ASSERT_NE(As<ArrayLiteral>(n.get()), nullptr);
  EXPECT_TRUE(As<ArrayLiteral>(n.get())->elements.empty());
  n = Structure("{}");
  ASSERT_NE(As<HashLiteral>(n.get()), nullptr);
  EXPECT_TRUE(As<HashLiteral>(n.get())->order.empty());

  n = Structure("[true, False, null]");
  auto* arr = As<ArrayLiteral>(n.get());
  ASSERT_EQ(arr->elements.size(), 3u);
  EXPECT_TRUE(As<BooleanLiteral>(arr->elements[0].get())->value);
  EXPECT_FALSE(As<BooleanLiteral>(arr->elements[1].get())->value);
  EXPECT_NE(As<NullLiteral>(arr->elements[2].get()), nullptr);
}

TEST(Builder, TreesKeepTheirTokensAlive) {
  std::shared_ptr<const Node> member;
  {
    auto q = Parse("FROM e IN events PROJECT INTO e.name");
    // Only this pointer is left once the block ends. It holds the query through shared ownership,
    // and the tree in turn holds the token table.
    member = std::shared_ptr<const Node>(q, q->into->structure.get());
  }
  EXPECT_EQ(member->GetEndToken()->GetText(), "name");
  // Blanks count as tokens: FROM is 0, the blank after it 1, and so on up to e at 12, the dot at
  // 13 and name at 14.
  EXPECT_EQ(member->GetEndToken()->GetTokenIndex(), 14);
}

TEST(Builder, StringLiteralValues) {
  struct Case {
    std::string literal;  // as written in the query
    std::string value;
    char32_t quote;
  } cases[] = {
      {"'a\\tb'", "a\tb", '\''},
      {"'a\\nb\\rc'", "a\nb\rc", '\''},
      {"'a\\\\n'", "a\\n", '\''},
      {"'a\\q'", "a\\q", '\''},
      {"'a\\Nb'", "a\\Nb", '\''},  // only lower-case letters are escapes
      {"'it\\'s'", "it's", '\''},
      {"'a\\\"b'", "a\"b", '\''},
      {"\"a\\'b\"", "a'b", '"'},
      {"\"a\\\"b\"", "a\"b", '"'},
      {"'a\\'", "a\\", '\''},  // a backslash before the closing quote stays
      {"''", "", '\''},
      {"'日本\\t'", "日本\t", '\''},
  };
  for (const auto& c : cases) {
    auto n = Structure(c.literal);
    auto* s = As<StringLiteral>(n.get());
    ASSERT_NE(s, nullptr) << c.literal;
    EXPECT_EQ(s->value, c.value) << c.literal;
    EXPECT_EQ(s->quote, c.quote) << c.literal;
    // The token still shows the literal with its quotes and escapes; only the node's value is
    // decoded.
    EXPECT_EQ(s->token->GetText(), c.literal);
  }
  // Escapes are read from left to right in pairs: four backslashes and an n become two backslashes
  // and an n. Replacing the backslash pairs first and looking for \n afterwards would wrongly make
  // a line break.
  EXPECT_EQ(ReplaceEscapeSequences("\\\\\\\\n"), "\\\\n");
  EXPECT_EQ(ReplaceEscapeSequences("x\\"), "x\\");
}

TEST(Builder, NumberLiterals) {
  auto n = Structure("007");
  ASSERT_NE(As<IntegerLiteral>(n.get()), nullptr);
  EXPECT_EQ(As<IntegerLiteral>(n.get())->value, 7);
  n = Structure("9223372036854775807");
  // The largest value an integer literal can have; one more is in the table of rejected literals
  // below.
  EXPECT_EQ(As<IntegerLiteral>(n.get())->value, std::numeric_limits<int64_t>::max());
  n = Structure("1.50");
  EXPECT_EQ(As<FloatLiteral>(n.get())->value, 1.5);

  // The largest double written out in full is a value; the next decimal above it that rounds
  // past it is not.
  std::string dblMax =
      "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955863276687817154045"
      "89535143824642343213268894641827684675467035375169860499105765512820762454900903893289440758685084551339423"
      "04583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368";
  // Guards the long constant against a lost digit: the largest double, about 1.797e308, has 309
  // digits before the point.
  ASSERT_EQ(dblMax.size(), 309u);
  // The ".0" makes this a float literal; the digits alone would be an integer out of range.
  n = Structure(dblMax + ".0");
  EXPECT_EQ(As<FloatLiteral>(n.get())->value, DBL_MAX);

  // Underflow is a value: a denormal, or zero.
  n = Structure("0." + std::string(319, '0') + "1");
  ASSERT_NE(As<FloatLiteral>(n.get()), nullptr);
  // After 319 zeros the 1 is in the 320th decimal place. That is below the smallest normal double,
  // about 2.2e-308, but can still be held with reduced precision.
  EXPECT_EQ(As<FloatLiteral>(n.get())->value, 1e-320);
  EXPECT_EQ(std::fpclassify(As<FloatLiteral>(n.get())->value), FP_SUBNORMAL);
  n = Structure("0." + std::string(400, '0') + "1");
  EXPECT_EQ(As<FloatLiteral>(n.get())->value, 0.0);
  // 400 significant digits round to the nearest double.
  n = Structure("0." + std::string(400, '3'));
  EXPECT_EQ(As<FloatLiteral>(n.get())->value, 1.0 / 3.0);

  // The smallest step over each limit is here beside the very long ones: the largest int64_t plus
  // one, and 1.8e308, just above the largest double.
  struct Bad {
    std::string literal, message;
  } bad[] = {
      {"9223372036854775808", "integer literal out of range: 9223372036854775808"},
      {std::string(400, '9'), "integer literal out of range: " + std::string(400, '9')},
      {"1" + std::string(400, '0') + ".5", "float literal out of range: 1" + std::string(400, '0') + ".5"},
      {"18" + std::string(307, '0') + ".0", "float literal out of range: 18" + std::string(307, '0') + ".0"},
  };
  for (const auto& b : bad) {
    // The valid literals around the bad one show that only it is reported. The text before it has
    // 47 characters, hence the column below.
    auto r = ParseQuery("FROM e IN events WHERE x == 1 PROJECT INTO [1, " + b.literal + "]");
    EXPECT_EQ(r.query, nullptr);
    ASSERT_EQ(r.errors.size(), 1u) << b.literal;
    EXPECT_EQ(r.errors[0].message, b.message);
    ASSERT_NE(r.errors[0].token, nullptr);
    EXPECT_EQ(r.errors[0].token->GetText(), b.literal);
    EXPECT_EQ(r.errors[0].token->GetColumn(), 47);
  }
}

}  // namespace
}  // namespace korvala::old::ostrel::parser
