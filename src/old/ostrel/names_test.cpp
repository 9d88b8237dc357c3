/*
 * Checks lower-casing against exact bytes, then the two lookups with mixed-case hits and with
 * names that must miss.
 */
#include "old/ostrel/names.hpp"

#include <gtest/gtest.h>

namespace korvala::old::ostrel {
namespace {

TEST(Names, LowerCasingIsUnicodeAwareAndKeepsInvalidBytes) {
  struct Case {
    // A hex escape takes every hex digit that follows, so the \xFF literals are split before B.
    std::string in, want;
  } cases[] = {
      {"ABS", "abs"},
      {"SubString", "substring"},
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ -> σα
      {"a\xFF" "B", "a\xFF" "b"},                // an invalid byte passes through
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerCaseName(c.in), c.want) << c.in;
}

TEST(Names, KnownNamesInAnyCase) {
  EXPECT_TRUE(IsBuiltinName("Abs"));
  EXPECT_TRUE(IsBuiltinName("IF"));
  EXPECT_TRUE(IsBuiltinName("weekday"));
  EXPECT_FALSE(IsBuiltinName("count"));
  EXPECT_TRUE(IsAggregateName("COUNT"));
  EXPECT_TRUE(IsAggregateName("Variance"));
  // Only whole names match: substr is merely a prefix of substring.
  EXPECT_FALSE(IsAggregateName("substr"));
  EXPECT_FALSE(IsBuiltinName("substr"));
}

}  // namespace
}  // namespace korvala::old::ostrel
