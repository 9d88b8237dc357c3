/*
 * Checks how an optional JSON field behaves when its key is absent, null, valid or of the wrong
 * kind, and which kinds of C++ value the nil check treats as nil.
 */
#include "old/serializationutils/jsonutils/optional.hpp"

#include <gtest/gtest.h>

#include "utils/typeutils/typeutils.hpp"

namespace korvala::old::serializationutils::jsonutils {
namespace {

// A minimal type with its own decoder; its default of 0 differs from the fallback 9 used below, so
// the two can't be confused.
struct Limit {
  int64_t n = 0;
  static Result<Limit> FromJSON(const json::Value& v) {
    auto n = json::GetInt(v, "limit");
    if (!n) return Unexpected(n.error());
    return Limit{*n};
  }
};

TEST(Optional, AbsentNullPresentAndWrongKind) {
  auto body = [](const char* text) { return json::Parse(text).value(); };
  auto absent = Optional<Limit>::FromMember(body("{}"), "limit").value();
  EXPECT_FALSE(absent.HasValue());
  EXPECT_EQ(absent.GetValueOrDefault(Limit{9}).n, 9);
  EXPECT_FALSE(absent.GetValue().second);

  auto null = Optional<Limit>::FromMember(body(R"({"limit":null})"), "limit").value();
  // Null is caught before Limit's decoder runs, so it gives an empty field rather than a decoding
  // error.
  EXPECT_FALSE(null.HasValue());
  EXPECT_EQ(null.GetValueOrDefault(Limit{9}).n, 9);

  auto present = Optional<Limit>::FromMember(body(R"({"limit":3})"), "limit").value();
  EXPECT_TRUE(present.HasValue());
  EXPECT_EQ(present.GetValue().first.n, 3);
  EXPECT_EQ(present.GetValueOrDefault(Limit{9}).n, 3);

  auto wrong = Optional<Limit>::FromMember(body(R"({"limit":"3"})"), "limit");
  ASSERT_FALSE(wrong.has_value());
  // The expected text comes from running the decoder directly on the same string, so only the
  // unchanged passing on of the error is tested, not its wording.
  EXPECT_EQ(wrong.error().Message(), Limit::FromJSON(json::Value("3")).error().Message());

  // The type is spelled out because a bare nullptr gives the template nothing to deduce it from.
  EXPECT_FALSE(HasValue<Limit>(nullptr));
  EXPECT_TRUE(HasValue(&present));
}

TEST(TypeUtils, IsNilOrNilInterface) {
  int x = 0;
  int* none = nullptr;
  EXPECT_TRUE(utils::typeutils::IsNilOrNilInterface(nullptr));
  EXPECT_TRUE(utils::typeutils::IsNilOrNilInterface(none));
  EXPECT_FALSE(utils::typeutils::IsNilOrNilInterface(&x));
  EXPECT_TRUE(utils::typeutils::IsNilOrNilInterface(std::shared_ptr<int>()));
  EXPECT_TRUE(utils::typeutils::IsNilOrNilInterface(std::function<void()>()));
  EXPECT_FALSE(utils::typeutils::IsNilOrNilInterface(std::function<void()>([] {})));
  // x is 0 and still not nil: a zero value is not an absent one.
  EXPECT_FALSE(utils::typeutils::IsNilOrNilInterface(x));
  EXPECT_FALSE(utils::typeutils::IsNilOrNilInterface(std::string()));
}

}  // namespace
}  // namespace korvala::old::serializationutils::jsonutils
