/*
 * Parses short query texts with the real parser and compares the settings derived from them with
 * expected records, so the checks cover the shape of the parsed tree as well as the recognition
 * rules. A table of WHERE clauses covers the bounds, separate queries cover the matching of
 * sources, and a second table covers ordering. The tests share only the parse helper and the
 * expected-value helpers.
 */
#include "old/ostrel/evaluator/pushdown.hpp"

#include <gtest/gtest.h>

#include "old/ostrel/parser/parser.hpp"

namespace korvala::old::ostrel::evaluator {
namespace {

std::shared_ptr<const ast::QueryExpression> Parse(const std::string& text) {
  auto parsed = parser::ParseQuery(text);
  // ADD_FAILURE records the error without returning, which lets it be used in a function that
  // returns a value.
  if (!parsed.errors.empty()) ADD_FAILURE() << text << ": " << parsed.errors.front().message;
  return parsed.query;
}

SourceOptimization Bounds(std::optional<int64_t> lower, std::optional<int64_t> upper) {
  // Filled by position: no ordering, HasBounds set, then the two limits. A change to the field
  // order of SourceOptimization must be carried over here.
  return {false, false, true, lower, upper};
}
const SourceOptimization kNone{};

TEST(PushDown, DerivesBoundsAndOrderFromSimpleConditionsOnTheEventID) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string where;
    SourceOptimization e;
  };
  // Expected limits are inclusive: `< 20` expects 19, and of `> 5` and `> 8` the tighter one gives
  // 9. kNone marks conditions that must leave the read unrestricted; a bound taken from one side
  // of an OR, for instance, would hide rows that match the other side.
  const std::vector<Case> cases = {
      {"WHERE e.id AS INT >= 10 AND e.id AS INT < 20", Bounds(10, 19)},
      {"WHERE e.id AS INT > 5 AND e.id AS INT > 8", Bounds(9, std::nullopt)},
      {"WHERE e.id AS INT < 5 AND e.id AS INT <= 3", Bounds(std::nullopt, 3)},
      {"WHERE e.id AS INT == 7", Bounds(7, 7)},
      {"WHERE e.id AS INT > 5 OR e.type == 'x'", kNone},
      {"WHERE (e.id AS INT > 5 OR e.type == 'x') AND e.id AS INT < 9", Bounds(std::nullopt, 8)},
      {"WHERE NOT e.id AS INT > 5", kNone},
      {"WHERE e.id AS INT != 5", kNone},
      {"WHERE e.id AS INT > 5 XOR true", kNone},
      // Without a cast the bound is pushed all the same; the condition fails on every row.
      {"WHERE e.id > 5", Bounds(6, std::nullopt)},
      {"where e.id as int > 1 and e.id as int < 4", Bounds(2, 3)},
      // Contradictions reach the store as they are.
      {"WHERE e.id AS INT > 10 AND e.id AS INT < 5", Bounds(11, 4)},
      {"WHERE e.id AS INT < 0", Bounds(std::nullopt, -1)},
      // The step past the largest ID saturates.
      {"WHERE e.id AS INT > 9223372036854775807", Bounds(kMax, std::nullopt)},
      // Only `<name>.id` (cast or not) on the left and an integer literal on the right.
      {"WHERE 100 < e.id AS INT", kNone},
      {"WHERE e.id AS INT > 1.5", kNone},
      {"WHERE e.id AS INT > '5'", kNone},
      {"WHERE e[\"id\"] AS INT > 5", kNone},
      {"WHERE e.ID AS INT > 5", kNone},
      {"WHERE e.data.id AS INT > 5", kNone},
      {"WHERE (e.id AS INT) + 0 > 5", kNone},
  };
  for (const Case& c : cases) {
    auto q = Parse("FROM e IN events " + c.where + " PROJECT INTO e");
    ASSERT_TRUE(q);
    auto got = GetSourceOptimizations(*q);
    // Checked before the lookup below, since indexing a missing name would insert a default record
    // that equals kNone. It also shows that unrecognised conditions add no record of their own.
    ASSERT_EQ(got.size(), 1u) << c.where;
    // The whole record is compared, so a WHERE clause that set an ordering flag would fail as
    // well.
    EXPECT_EQ(got["e"], c.e) << c.where;
  }
}

TEST(PushDown, RecognisesOnlyTheSourceWrittenEventsAndKeepsSourcesApart) {
  // The source name is matched by exact case, and the ORDER BY here shows that ordering is refused
  // along with the bound.
  auto other = Parse("FROM e IN Events WHERE e.id AS INT > 5 ORDER BY e.id PROJECT INTO e");
  EXPECT_EQ(GetSourceOptimizations(*other)["e"], kNone);
  auto subjects = Parse("FROM e IN subjects WHERE e.id AS INT > 5 PROJECT INTO e");
  EXPECT_EQ(GetSourceOptimizations(*subjects)["e"], kNone);
  // The inner query reads events, but the source of `e` is the subquery itself and not a plain
  // name, so nothing is pushed down for it.
  auto subquery = Parse("FROM e IN (FROM x IN events PROJECT INTO x) WHERE e.id AS INT > 5 PROJECT INTO e");
  EXPECT_EQ(GetSourceOptimizations(*subquery)["e"], kNone);

  // Both bounds come from one AND yet must not merge: `a.id > 3` gives `a` only a lower limit of
  // 4, and `b.id < 2` gives `b` only an upper limit of 1.
  auto two = Parse("FROM a IN events FROM b IN events WHERE a.id AS INT > 3 AND b.id AS INT < 2 PROJECT INTO a");
  auto got = GetSourceOptimizations(*two);
  EXPECT_EQ(got["a"], Bounds(4, std::nullopt));
  EXPECT_EQ(got["b"], Bounds(std::nullopt, 1));
  // A name that no FROM clause binds, or one bound to another source, changes nothing.
  auto unbound = Parse("FROM a IN events FROM s IN subjects WHERE x.id AS INT > 3 AND s.id AS INT > 1 PROJECT INTO a");
  auto none = GetSourceOptimizations(*unbound);
  EXPECT_EQ(none["a"], kNone);
  EXPECT_EQ(none["s"], kNone);
}

TEST(PushDown, MarksTheOrderingByTheEventID) {
  struct Case {
    std::string orderBy;
    bool ordered, ascending;
  };
  // Without a direction the order is ascending. For `e.time` and `e.ID` the expected false is
  // merely the default of an unset record, not a descending order.
  for (const Case& c : std::vector<Case>{{"ORDER BY e.id DESC", true, false},
                                         {"ORDER BY e.id AS INT DESC", true, false},
                                         {"ORDER BY e.id", true, true},
                                         {"ORDER BY e.id ASC", true, true},
                                         {"ORDER BY e.time DESC", false, false},
                                         {"ORDER BY e.ID DESC", false, false}}) {
    auto q = Parse("FROM e IN events " + c.orderBy + " PROJECT INTO e");
    SourceOptimization got = GetSourceOptimizations(*q)["e"];
    EXPECT_EQ(got.OrderByID, c.ordered) << c.orderBy;
    EXPECT_EQ(got.skipOrderBy(), c.ordered) << c.orderBy;
    EXPECT_EQ(got.OrderByIDAscending, c.ascending) << c.orderBy;
    // Ordering alone must not restrict the range that is read.
    EXPECT_FALSE(got.HasBounds);
  }
}

}  // namespace
}  // namespace korvala::old::ostrel::evaluator
