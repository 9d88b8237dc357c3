#include "old/jsonutil/jsonschema/pattern.hpp"

#include <gtest/gtest.h>

namespace korvala::old::jsonutil::jsonschema {
namespace {

TEST(JSONSchemaPattern, MatchesWithECMAScriptMeaning) {
  const struct {
    const char* pattern;
    std::string text;
    bool match;
  } cases[] = {
      // \s and \S are Unicode white space, \v included (RE2's own \s knows neither).
      {R"(^\s$)", "\u00a0", true},
      {R"(^\s$)", "\u2003", true},
      {R"(^\s$)", "\v", true},
      {R"(^[\s,]+$)", "\u3000,\ufeff", true},
      {R"(^\S$)", "\u00a0", false},
      {R"(^\S$)", "x", true},
      // "." stops at every line terminator, and takes a whole code point.
      {R"(^.$)", "\r", false},
      {R"(^.$)", "\u2028", false},
      {R"(^.$)", "é", true},
      // Escaped or bracketed dots stay literal.
      {R"(^\d+\.\d$)", "1.5", true},
      {R"(^\d+\.\d$)", "1x5", false},
      {R"(^[.]$)", "x", false},
      // \d and \w are ASCII only, as in ECMAScript.
      {R"(^\d$)", "\u0663", false},
      {R"(^\w$)", "é", false},
      // Escapes RE2 does not know.
      {R"(^\cJ$)", "\n", true},
      {R"(^\u00e9$)", "é", true},
      {R"(^\ud83d\udc32$)", "\U0001F432", true},
      {R"(^\u{1F432}$)", "\U0001F432", true},
      {R"(^a\0b$)", std::string("a\0b", 3), true},
      {R"(^[\b]$)", "\b", true},
      {R"(^\p{Letter}+$)", "école", true},
      {R"(^\p{Lu}$)", "É", true},
      {R"(^[^]$)", "\n", true},
      {R"([])", "a", false},
      {R"(^(?<year>\d{4})$)", "2024", true},
      // RE2's own syntax passes through.
      {R"((?i)^abc$)", "ABC", true},
      {R"(^\x41$)", "A", true},
      // Unanchored patterns match anywhere.
      {R"(b)", "abc", true},
  };
  for (const auto& c : cases) {
    auto re = CompilePattern(TranslatePattern(c.pattern));
    ASSERT_TRUE(re.has_value()) << c.pattern << " -> " << TranslatePattern(c.pattern) << ": " << re.error().Message();
    EXPECT_EQ(Search(**re, c.text), c.match) << c.pattern << " on " << c.text;
  }
}

TEST(JSONSchemaPattern, RefusesWhatRE2CannotRunInLinearTime) {
  for (const char* pattern : {R"((?=a)b)", R"((?!a)b)", R"((?<!a)b)", R"((a)\1)", R"(()", R"(a{2,1})"}) {
    EXPECT_FALSE(CompilePattern(TranslatePattern(pattern)).has_value()) << pattern;
  }
}

}  // namespace
}  // namespace korvala::old::jsonutil::jsonschema
