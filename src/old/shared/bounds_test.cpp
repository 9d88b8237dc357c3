#include "old/shared/bounds.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace korvala::old::shared {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Bounds, GetAsInclusiveID) {
  struct Case {
    int64_t id;
    std::string type;
    int64_t lower, upper;
  };
  const Case cases[] = {
      {5, "exclusive", 6, 4},
      {5, "inclusive", 5, 5},
      {5, "Inclusive", 6, 4},  // only the exact text is inclusive
      {5, "", 6, 4},
      {5, "anything", 6, 4},
      {0, "exclusive", 1, -1},  // an exclusive upper bound of 0 admits no event
      // At the limits an exclusive bound stays put instead of overflowing: no event has these IDs.
      {kMax, "exclusive", kMax, kMax - 1},
      {kMin, "exclusive", kMin + 1, kMin},
      {kMax, "inclusive", kMax, kMax},
  };
  for (const Case& c : cases) {
    LowerBound lower{event::ID(c.id), c.type};
    UpperBound upper{event::ID(c.id), c.type};
    EXPECT_EQ(lower.GetAsInclusiveID().Value(), c.lower) << c.id << " " << c.type;
    EXPECT_EQ(upper.GetAsInclusiveID().Value(), c.upper) << c.id << " " << c.type;
  }
}

TEST(Bounds, JSON) {
  LowerBound lower{event::ID(7), "inclusive"};
  EXPECT_EQ(*json::Marshal(lower), R"({"id":"7","type":"inclusive"})");
  auto back = json::Unmarshal<UpperBound>(R"({"type":"exclusive","id":"-2"})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->id.Value(), -2);
  EXPECT_EQ(back->type, "exclusive");

  auto badID = json::Unmarshal<LowerBound>(R"({"id":7,"type":"inclusive"})");
  ASSERT_FALSE(badID.has_value());
  EXPECT_EQ(badID.error().Message(),
            "the event ID must be a string, but got '7', which can't be unmarshaled into a string");
}

}  // namespace
}  // namespace korvala::old::shared
