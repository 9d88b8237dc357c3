/*
 * Runs JSON texts through the ID decoder and compares either the number or the full error message,
 * then checks the written form. The cases sit at the edges of the 64-bit range and of the accepted
 * syntax.
 */
#include "old/event/id.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace korvala::old::event {
namespace {

TEST(ID, DecodingFromJSON) {
  // Templates filled in per row. They are not compile-time constants, hence fmt::runtime.
  const std::string notString = "the event ID must be a string, but got '{}', which can't be unmarshaled into a string";
  const std::string notNumber =
      "the event ID must be a string containing a number, but the given ID '{}' could not be parsed as a number";
  struct Case {
    std::string json;
    int64_t value;
    std::string error;  // "" = accepted
  };
  // The messages quote the raw JSON: 5.50 keeps its trailing zero, and "abc" keeps its quotes.
  // Both limits of int64_t are accepted and the numbers one beyond them refused. A sign needs
  // digits after it, and blanks are not skipped.
  const Case cases[] = {
      {R"("0")", 0, ""},
      {R"("17")", 17, ""},
      {R"("-3")", -3, ""},
      {R"("+3")", 3, ""},
      {R"("9223372036854775807")", std::numeric_limits<int64_t>::max(), ""},
      {R"("-9223372036854775808")", std::numeric_limits<int64_t>::min(), ""},
      {"5", 0, fmt::format(fmt::runtime(notString), "5")},
      {"5.50", 0, fmt::format(fmt::runtime(notString), "5.50")},
      {"null", 0, fmt::format(fmt::runtime(notString), "null")},
      {R"({"a":1})", 0, fmt::format(fmt::runtime(notString), R"({"a":1})")},
      {R"("abc")", 0, fmt::format(fmt::runtime(notNumber), R"("abc")")},
      {R"("1.5")", 0, fmt::format(fmt::runtime(notNumber), R"("1.5")")},
      {R"("")", 0, fmt::format(fmt::runtime(notNumber), R"("")")},
      {R"("+")", 0, fmt::format(fmt::runtime(notNumber), R"("+")")},
      {R"("+-3")", 0, fmt::format(fmt::runtime(notNumber), R"("+-3")")},
      {R"(" 3")", 0, fmt::format(fmt::runtime(notNumber), R"(" 3")")},
      {R"("9223372036854775808")", 0, fmt::format(fmt::runtime(notNumber), R"("9223372036854775808")")},
      {R"("-9223372036854775809")", 0, fmt::format(fmt::runtime(notNumber), R"("-9223372036854775809")")},
  };
  for (const Case& c : cases) {
    auto id = json::Unmarshal<ID>(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(id.has_value()) << c.json << ": " << id.error().Message();
      EXPECT_EQ(id->Value(), c.value) << c.json;
    } else {
      ASSERT_FALSE(id.has_value()) << c.json;
      EXPECT_EQ(id.error().Message(), c.error);
    }
  }
}

TEST(ID, WrittenAsDecimalString) {
  EXPECT_EQ(*json::Marshal(ID(17)), R"("17")");
  EXPECT_EQ(*json::Marshal(ID(-4)), R"("-4")");
  // The minimum is the one value whose magnitude does not fit the type.
  EXPECT_EQ(ID(std::numeric_limits<int64_t>::min()).String(), "-9223372036854775808");
}

}  // namespace
}  // namespace korvala::old::event
