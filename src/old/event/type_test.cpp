/*
 * Runs valid and malformed type texts through direct construction, then shows that JSON decoding
 * applies the same rule and gives the same message.
 */
#include "old/event/type.hpp"

#include <gtest/gtest.h>

namespace korvala::old::event {
namespace {

TEST(Type, NewType) {
  struct Case {
    std::string input;
    bool valid;
  };
  // "io.a" has too few parts and "i.a.b" too short a first one; "A_-.0.Z" passes because later
  // parts may be a single character.
  const Case cases[] = {
      {"io.a.b", true},
      {"io.korvala.api.ping-received", true},
      {"A_-.0.Z", true},
      {"io.a", false},
      {"i.a.b", false},
      {"io..b", false},
      {"io.a.b.", false},
      {".io.a.b", false},
      {"io.a b.c", false},
      {"io.a/b.c", false},
      {"", false},
      {"io.a.b\n", false},
  };
  for (const Case& c : cases) {
    auto t = NewType(c.input);
    if (c.valid) {
      ASSERT_TRUE(t.has_value()) << Quote(c.input);
      EXPECT_EQ(t->String(), c.input);
    } else {
      ASSERT_FALSE(t.has_value()) << Quote(c.input);
      EXPECT_EQ(t.error().Message(), "malformed event type");
    }
  }
}

TEST(Type, JSONDecodingValidates) {
  EXPECT_EQ(json::Unmarshal<Type>(R"("io.a.b")")->String(), "io.a.b");
  auto bad = json::Unmarshal<Type>(R"("io.a")");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "malformed event type");
  // A null is refused as not a string; it does not become the empty default Type.
  EXPECT_FALSE(json::Unmarshal<Type>("null").has_value());
}

}  // namespace
}  // namespace korvala::old::event
