/*
 * Feeds query texts through the parser, hands the resulting tree to ValidateQuery and checks the
 * failure that comes back: its message and the node it blames. The table test identifies that node
 * by its kind and canonical text. The second test takes clauses out of a parsed tree, or starts
 * from an empty one, to reach the checks for missing parts.
 */
#include "old/ostrel/evaluator/validate.hpp"

#include <gtest/gtest.h>

#include "old/ostrel/parser/parser.hpp"

namespace korvala::old::ostrel::evaluator {
namespace {

// Parse errors are recorded as a non-fatal failure and the query pointer is returned all the same,
// so it may be null; callers must test it before use.
std::shared_ptr<const ast::QueryExpression> Parse(const std::string& text) {
  auto parsed = parser::ParseQuery(text);
  if (!parsed.errors.empty()) ADD_FAILURE() << text << ": " << parsed.errors.front().message;
  return parsed.query;
}

// Shared by the rows with a misplaced aggregate; since the text is the same for all of them, the
// expected node is what tells the clauses apart.
constexpr const char* kLocation = "aggregate functions can only be used in HAVING and INTO clauses";
constexpr const char* kMixed = "aggregate functions and source field accesses cannot be mixed in the INTO clause";

TEST(Validation, ReportsTheFirstFailingCheckWithItsNode) {
  struct Case {
    std::string query;
    std::string message;  // empty: valid
    ast::NodeKind kind{};
    std::string text;  // the error node's canonical text
  };
  // Source names are compared with their case, so e and E are two sources. For a misplaced
  // aggregate the expected node is the whole clause, not the call: count() > 1 is reported as
  // "WHERE (count() > 1)".
  const std::vector<Case> cases = {
      {"FROM e IN events FROM e IN subjects PROJECT INTO e", "duplicate source identifier 'e'",
       ast::NodeKind::kIdentifier, "e"},
      {"FROM e IN events FROM E IN subjects PROJECT INTO e", ""},
      {"FROM e IN events WHERE count() > 1 PROJECT INTO e", kLocation, ast::NodeKind::kWhereStatement,
       "WHERE (count() > 1)"},
      {"FROM e IN events ORDER BY SUM(1) PROJECT INTO e", kLocation, ast::NodeKind::kOrderByStatement,
       "ORDER BY SUM(1) ASC"},
      {"FROM e IN events SKIP Count() PROJECT INTO e", kLocation, ast::NodeKind::kSkipStatement, "SKIP Count()"},
      {"FROM e IN events TOP max(1) PROJECT INTO e", kLocation, ast::NodeKind::kTopStatement, "TOP max(1)"},
      {"FROM e IN events GROUP BY count() PROJECT INTO e", kLocation, ast::NodeKind::kGroupByStatement,
       "GROUP BY count()"},
      // WHERE comes before GROUP BY.
      {"FROM e IN events WHERE avg(1) > 0 GROUP BY count() PROJECT INTO e", kLocation,
       ast::NodeKind::kWhereStatement, "WHERE (avg(1) > 0)"},
      // A subquery's own INTO counts inside the outer FROM clause.
      {"FROM e IN (FROM x IN events PROJECT INTO {n: COUNT()}) PROJECT INTO e", kLocation,
       ast::NodeKind::kFromStatement, "FROM e IN (FROM x IN events PROJECT INTO {n: COUNT()})"},
      {"FROM e IN events GROUP BY e.type HAVING COUNT() > 1 PROJECT INTO {n: COUNT()}", ""},
      {"FROM e IN events PROJECT INTO {n: COUNT(), t: e.type}", kMixed, ast::NodeKind::kHashLiteral,
       "{n: COUNT(), t: e.type}"},
      {"FROM e IN events PROJECT INTO COUNT() + e.id", kMixed, ast::NodeKind::kInfixExpression,
       "(COUNT() + e.id)"},
      {"FROM e IN events PROJECT INTO [COUNT(), e]", kMixed, ast::NodeKind::kArrayLiteral, "[COUNT(), e]"},
      // Found nested anywhere; the node is always the whole structure.
      {"FROM e IN events PROJECT INTO {a: {n: [e.id, SUM(1)]}}", kMixed, ast::NodeKind::kHashLiteral,
       "{a: {n: [e.id, SUM(1)]}}"},
      {"FROM e IN events PROJECT INTO {n: COUNT() + 1, c: 'x'}", ""},
      {"FROM e IN events PROJECT INTO {s: SUM(e.data.n)}", ""},
      {"FROM e IN events PROJECT INTO {s: SUM(e.data.n), m: MAX(e.id)}", ""},
      // Every identifier counts: here the key of a nested record written like the FROM name.
      {"FROM e IN events PROJECT INTO {n: COUNT(), m: {e: 1}}", kMixed, ast::NodeKind::kHashLiteral,
       "{n: COUNT(), m: {e: 1}}"},
      {"FROM e IN events PROJECT INTO {n: count(), t: e}", kMixed, ast::NodeKind::kHashLiteral,
       "{n: count(), t: e}"},
      {"FROM e IN events PROJECT INTO {n: count(), t: upper(e)}", kMixed, ast::NodeKind::kHashLiteral,
       "{n: count(), t: upper(e)}"},
  };
  for (const Case& c : cases) {
    // The failure's node points into this tree, so q has to live until the last check of the
    // round.
    auto q = Parse(c.query);
    ASSERT_TRUE(q) << c.query;
    auto failure = ValidateQuery(q.get());
    if (c.message.empty()) {
      // The streamed text is evaluated only if the expectation fails, so failure is not
      // dereferenced when it is empty.
      EXPECT_FALSE(failure) << c.query << ": " << failure->message;
      continue;
    }
    ASSERT_TRUE(failure) << c.query;
    EXPECT_EQ(failure->message, c.message) << c.query;
    ASSERT_NE(failure->node, nullptr) << c.query;
    EXPECT_EQ(failure->node->Kind(), c.kind) << c.query;
    // Canonical text spells out what the query left implicit, such as the parentheses around an
    // infix expression or the ASC of an ORDER BY.
    EXPECT_EQ(failure->node->String(), c.text) << c.query;
  }
}

TEST(Validation, TreesMadeOtherwiseMissClauses) {
  EXPECT_EQ(ValidateQuery(nullptr)->message, "invalid query");

  // A clause that is absent altogether has no node to point at, hence the null node beside the
  // message.
  ast::QueryExpression empty;
  auto noFrom = ValidateQuery(&empty);
  EXPECT_EQ(noFrom->message, "missing FROM clause");
  EXPECT_EQ(noFrom->node, nullptr);

  auto parsed = parser::ParseQuery("FROM e IN events PROJECT INTO e");
  ASSERT_TRUE(parsed.query);
  // The clauses can be taken out through a non-const reference only; the tree belongs to this test
  // alone.
  auto& q = const_cast<ast::QueryExpression&>(*parsed.query);
  // Moving the structure out leaves an INTO statement with a null structure, which is the state
  // the next check needs; that statement still exists, so it is the node reported.
  ast::Ptr<ast::Expression> structure = std::move(q.into->structure);
  auto noStructure = ValidateQuery(&q);
  EXPECT_EQ(noStructure->message, "missing INTO structure");
  EXPECT_EQ(noStructure->node, q.into.get());
  // noStructure->node refers to the statement released here, so its check has to come first.
  q.into.reset();
  auto noInto = ValidateQuery(&q);
  EXPECT_EQ(noInto->message, "missing INTO clause");
  EXPECT_EQ(noInto->node, nullptr);
}

}  // namespace
}  // namespace korvala::old::ostrel::evaluator
