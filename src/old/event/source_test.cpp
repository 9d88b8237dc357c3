/*
 * Checks that rewriting a source gives the expected text and that parsing this text again changes
 * nothing. A table covers known forms, random texts look for combinations it misses, and further
 * tests cover refusals and JSON.
 */
#include "old/event/source.hpp"

#include <random>

#include <gtest/gtest.h>

namespace korvala::old::event {
namespace {

TEST(Source, RewritingIsStable) {
  struct Case {
    std::string input, written;
  };
  // Only the scheme changes case; the host keeps its capitals. Existing escapes stay, even the
  // malformed %zz, and dot segments are not resolved. In the row with a query, the blank and
  // braces before the hash stay while the blank after it becomes %20.
  const Case cases[] = {
      {"", ""},
      {"urn:example", "urn:example"},
      {"https://library.example.com/api?x=1#top", "https://library.example.com/api?x=1#top"},
      {"HTTPS://Library.Example.COM/Books", "https://Library.Example.COM/Books"},
      {"Mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"tag:korvala.io,2024:source", "tag:korvala.io,2024:source"},
      {"/relative/path", "/relative/path"},
      {"relative", "relative"},
      {"./a:b", "./a:b"},
      {"//host.example:8080/p", "//host.example:8080/p"},
      {"http://[::1]:3000/x", "http://[::1]:3000/x"},
      {"http://user:pw@host/", "http://user:pw@host/"},
      {"http://host:/", "http://host:/"},
      {"http://host/a b", "http://host/a%20b"},
      {"http://host/bücher", "http://host/b%C3%BCcher"},
      {"http://host/{x}|y^`\\\"<>", "http://host/%7Bx%7D%7Cy%5E%60%5C%22%3C%3E"},
      {"http://host/%41%zz", "http://host/%41%zz"},
      {"http://host/p?q=a b&c={d}#frag ment", "http://host/p?q=a b&c={d}#frag%20ment"},
      {"http://host/p?#", "http://host/p?#"},
      {"http://host/a/../b/./c", "http://host/a/../b/./c"},
  };
  for (const Case& c : cases) {
    auto s = ParseSource(c.input);
    ASSERT_TRUE(s.has_value()) << c.input << ": " << s.error().Message();
    EXPECT_EQ(s->String(), c.written) << c.input;
    EXPECT_EQ(s->IsAbsent(), c.input.empty());
    // Restore and verification parse stored sources again: their text must not move.
    auto again = ParseSource(s->String());
    ASSERT_TRUE(again.has_value()) << s->String();
    EXPECT_EQ(again->String(), s->String());
  }
  // The scheme is read from the rewritten text, so it is in lower case.
  EXPECT_EQ(ParseSource("HTTP://x")->Scheme(), "http");
  EXPECT_EQ(ParseSource("/x")->Scheme(), "");
}

// Random texts over the characters that steer the split: whatever parses must re-write to itself.
TEST(Source, RewritingIsIdempotentOnRandomReferences) {
  // The last bytes before = form one UTF-8 letter but are drawn singly, so broken sequences occur
  // too. The percent sign stands twice and is drawn twice as often.
  const std::string alphabet = "aZ09+-.:/?#@[]%% {}|\\^`\"<>\xc3\xbc=&";
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(20240501);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    size_t length = rng() % 24;
    for (size_t k = 0; k < length; ++k) text += alphabet[rng() % alphabet.size()];
    auto s = ParseSource(text);
    // Refused texts say nothing about rewriting.
    if (!s) continue;
    ++parsed;
    auto again = ParseSource(s->String());
    ASSERT_TRUE(again.has_value()) << Quote(text) << " -> " << Quote(s->String());
    ASSERT_EQ(again->String(), s->String()) << Quote(text);
  }
  // Guards against an empty success: a parser that refused nearly everything would otherwise pass
  // the loop.
  EXPECT_GT(parsed, 1000);
}

TEST(Source, RefusesWhatIsNoReference) {
  struct Case {
    std::string input, reason;
  };
  const Case cases[] = {
      {"http://host/a\nb", "invalid control character in URL"},
      {std::string("a\0b", 3), "invalid control character in URL"},
      {"http://host/\x7f", "invalid control character in URL"},
      {":foo", "missing protocol scheme"},
      {"1http://host", "first path segment in URL cannot contain colon"},
      {"a_b:c", "first path segment in URL cannot contain colon"},
      {"http://host:80a/", R"(invalid port "80a" after host)"},
      {"http://[::1/", R"(missing "]" in host)"},
      {"http://[::1]x/", R"(invalid text "x" after host)"},
      {"http://ho st/", R"(invalid character " " in host name)"},
  };
  for (const Case& c : cases) {
    auto s = ParseSource(c.input);
    ASSERT_FALSE(s.has_value()) << Quote(c.input);
    EXPECT_EQ(s.error().Message(), "parse " + Quote(c.input) + ": " + c.reason);
  }
}

TEST(Source, JSON) {
  auto s = json::Unmarshal<Source>(R"("HTTP://example.com/a b")");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*json::Marshal(*s), R"("http://example.com/a%20b")");
  EXPECT_EQ(*json::Marshal(Source()), R"("")");
  // A number is refused, not converted to text.
  EXPECT_FALSE(json::Unmarshal<Source>("1").has_value());
}

}  // namespace
}  // namespace korvala::old::event
