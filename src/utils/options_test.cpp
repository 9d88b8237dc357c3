/*
 * Runs ParseOptions against two small local records and checks either the error text or the fields
 * left behind. Record covers each member type the parser can set and one it cannot, while
 * TwoFields serves the calls where every field must be named. Values carry over only between calls
 * that share a record inside one test.
 */
#include "utils/options.hpp"

#include <gtest/gtest.h>

namespace korvala::utils {
namespace {

struct Record {
  std::string Token;
  std::string A;
  bool Verbose = false;
  int64_t Count = 0;
  double Ratio = 0;
  std::vector<int> Unsupported;

  static std::vector<OptionField<Record>> OptionFields() {
    // Ratio has an empty JSON name and is found only through its field name, ignoring case. The
    // JSON name of Verbose is compared whole, so verbose=yes matches by the field name instead.
    return {
        {"token", "Token", &Record::Token},
        {"a", "A", &Record::A},
        {"verbose,omitempty", "Verbose", &Record::Verbose},
        {"count", "Count", &Record::Count},
        {"", "Ratio", &Record::Ratio},
        {"unsupported", "Unsupported", std::monostate{}},
    };
  }
};

struct TwoFields {
  std::string First, Second;
  static std::vector<OptionField<TwoFields>> OptionFields() {
    return {{"first", "First", &TwoFields::First}, {"second", "Second", &TwoFields::Second}};
  }
};

TEST(ParseOptions, Table) {
  struct Case {
    std::vector<std::string> options;
    const char* wantError;  // "" for success
  } cases[] = {
      {{"token=abc"}, ""},
      {{"TOKEN=abc"}, ""},
      {{"a=b=c"}, ""},
      {{"a="}, ""},
      {{"token = abc"}, R"(invalid option format: "token ")"},  // the secret value stays out
      {{"a = b"}, R"(invalid option format: "a = b")"},
      {{"novalue"}, R"(invalid option format: "novalue")"},
      {{"nope=1"}, R"(field "nope" not found)"},
      {{"count=1.5"}, R"(field "count" type mismatch)"},
      {{"count=-12"}, ""},
      {{"count=+12"}, ""},
      {{"count=99999999999999999999"}, R"(field "count" type mismatch)"},
      {{"verbose,omitempty=T"}, ""},
      {{"verbose=yes"}, R"(field "verbose" type mismatch)"},
      {{"ratio=1e-3"}, ""},
      {{"ratio=inf"}, R"(field "ratio" type mismatch)"},
      {{"unsupported=1"}, R"(field "unsupported" type mismatch)"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Record r;
    auto result = ParseOptions(c.options, &r, false);
    std::string got = result ? "" : result.error().Message();
    EXPECT_EQ(got, c.wantError) << (c.options.empty() ? "(none)" : c.options[0]);
  }
}

TEST(ParseOptions, ValuesAndOverwrites) {
  Record r;
  // Options apply in order, and token and TOKEN reach the same member, so def replaces abc. Only
  // the first equals sign splits, which leaves b=c for A.
  ASSERT_TRUE(ParseOptions({"token=abc", "a=b=c", "Verbose=true", "count=-3", "ratio=2.5", "TOKEN=def"}, &r, false));
  EXPECT_EQ(r.Token, "def");
  EXPECT_EQ(r.A, "b=c");
  EXPECT_TRUE(r.Verbose);
  EXPECT_EQ(r.Count, -3);
  EXPECT_EQ(r.Ratio, 2.5);
  // Fields set before a failing option stay set.
  Record partial;
  EXPECT_FALSE(ParseOptions({"a=kept", "count=x"}, &partial, false));
  EXPECT_EQ(partial.A, "kept");
}

TEST(ParseOptions, RequiredFields) {
  TwoFields t;
  EXPECT_EQ(ParseOptions({"first=1"}, &t, true).error().Message(), R"(field "second" is required)");
  // t.First still holds 1 from the call before, yet first is reported: only the options of this
  // call count.
  EXPECT_EQ(ParseOptions({}, &t, true).error().Message(), R"(field "first" is required)");
  EXPECT_TRUE(ParseOptions({"FIRST=1", "second=2"}, &t, true));
  // A bare nullptr gives no type to deduce, so the template argument is spelled out.
  EXPECT_EQ(ParseOptions<TwoFields>({}, nullptr, false).error().Message(), "target must be a pointer");
}

}  // namespace
}  // namespace korvala::utils
