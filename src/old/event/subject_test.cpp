/*
 * Runs the subject code through tables of inputs and expected results. Malformed text has to come
 * back as an error and good text in its form without a trailing slash. The relation tests build
 * their subjects through MustSubject, so they work on normalised text only. The JSON test goes the
 * same way round through decoding and encoding.
 */
#include "old/event/subject.hpp"

#include <gtest/gtest.h>

namespace korvala::old::event {
namespace {

// A refused text is recorded as a failure without stopping the test, and the caller goes on with
// the empty Subject.
Subject MustSubject(std::string_view text) {
  auto s = NewSubject(text);
  EXPECT_TRUE(s.has_value()) << text;
  return s.value_or(Subject());
}

TEST(Subject, NewSubjectValidatesAndNormalises) {
  struct Case {
    std::string input;
    std::string normal;  // "" = malformed
  };
  // The last row passes its length of 4 because a plain literal would end at the zero byte and
  // become the well-formed "/a".
  const Case cases[] = {
      {"/", "/"},
      {"/a/", "/a"},
      {"/books/42", "/books/42"},
      {"/books/42/", "/books/42"},
      {"/A-z_0/9-/x", "/A-z_0/9-/x"},
      {"", ""},
      {"a", ""},
      {"a/", ""},
      {"//", ""},
      {"/a//", ""},
      {"/a//b", ""},
      {"//a", ""},
      {"/a b", ""},
      {"/a.b", ""},
      {"/ä", ""},
      {"/a\n", ""},
      {"/a/\n", ""},
      {std::string("/a\0b", 4), ""},
  };
  for (const Case& c : cases) {
    auto s = NewSubject(c.input);
    if (c.normal.empty()) {
      ASSERT_FALSE(s.has_value()) << Quote(c.input);
      EXPECT_EQ(s.error().Message(), "malformed subject");
    } else {
      ASSERT_TRUE(s.has_value()) << Quote(c.input);
      EXPECT_EQ(s->String(), c.normal);
    }
  }
}

// A regular expression that recurses per character would crash here.
TEST(Subject, LongSubjectsAreScannedIteratively) {
  std::string good = "/";
  for (int i = 0; i < 200000; ++i) good += "ab/";
  EXPECT_TRUE(NewSubject(good).has_value());
  // The good text already ends in a slash, so this one adds an empty segment at the very end,
  // found only after all 600001 characters before it have been scanned.
  std::string bad = good + "/";
  EXPECT_FALSE(NewSubject(bad).has_value());
}

TEST(Subject, ChildAndContainment) {
  struct Case {
    std::string subject, parent;
    bool child, contained;
  };
  // "/ab" starts with "/a", yet the next character is "b" and not a slash, so it is neither child
  // nor contained.
  const Case cases[] = {
      {"/", "/", true, true},
      {"/a", "/", true, true},
      {"/a/b", "/a", true, true},
      {"/a/b/c", "/a", true, true},
      {"/a", "/a", false, true},
      {"/ab", "/a", false, false},
      {"/a", "/a/b", false, false},
      {"/b/a", "/a", false, false},
  };
  for (const Case& c : cases) {
    Subject s = MustSubject(c.subject), p = MustSubject(c.parent);
    EXPECT_EQ(s.IsChildOf(p), c.child) << c.subject << " in " << c.parent;
    EXPECT_EQ(s.IsContainedIn(p), c.contained) << c.subject << " in " << c.parent;
  }
}

TEST(Subject, WithParents) {
  auto texts = [](const Subject& s) {
    std::vector<std::string> out;
    for (const Subject& p : s.WithParents()) out.push_back(p.String());
    return out;
  };
  EXPECT_EQ(texts(MustSubject("/")), (std::vector<std::string>{"/"}));
  EXPECT_EQ(texts(MustSubject("/a")), (std::vector<std::string>{"/", "/a"}));
  EXPECT_EQ(texts(MustSubject("/a/b/c/")), (std::vector<std::string>{"/", "/a", "/a/b", "/a/b/c"}));
}

TEST(Subject, JSONDecodingValidatesAndNormalises) {
  auto s = json::Unmarshal<Subject>(R"("/books/42/")");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->String(), "/books/42");
  EXPECT_EQ(*json::Marshal(*s), R"("/books/42")");

  auto malformed = json::Unmarshal<Subject>(R"("books")");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().Message(), "malformed subject");

  auto notString = json::Unmarshal<Subject>("42");
  ASSERT_FALSE(notString.has_value());
  EXPECT_EQ(notString.error().Message(), "json: cannot unmarshal number into value of type string");
}

}  // namespace
}  // namespace korvala::old::event
