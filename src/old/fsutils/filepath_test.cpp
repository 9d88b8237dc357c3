/*
 * Checks the path helpers on text alone, so none of the paths has to exist. Tables cover cleaning
 * and extension splitting, where the edge cases are many; joining and directory splitting use
 * single checks.
 */
#include "old/fsutils/filepath.hpp"

#include <gtest/gtest.h>

namespace korvala::old::fsutils {
namespace {

TEST(CleanTest, ResolvesLexically) {
  struct Case {
    std::string_view in, want;
  };
  // In "a/../../b/../c" the first ".." removes a, the second has nothing left to remove and stays,
  // and the third removes b, which leaves "../c". At the root an extra ".." vanishes. "..." and
  // "..c" are ordinary names.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b/../c", "../c"},
      {"/..", "/"},
      {"/../a/../../b", "/b"},
      {"/data/events/../indexes/./x", "/data/indexes/x"},
      {"...", "..."},
      {"a/.b/..c", "a/.b/..c"},
      // Paths that are clean already come back as they are.
      {"a", "a"},
      {"indexes/subjects/0f/12.kvlx", "indexes/subjects/0f/12.kvlx"},
      {"/var/tmp/a", "/var/tmp/a"},
      {"..a/b./.c.", "..a/b./.c."},
      {"a/b/..", "a"},
      {"/a/.", "/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << "Clean(" << c.in << ")";
}

TEST(JoinTest, KeepsAnAbsoluteRightSideBelowTheLeft) {
  EXPECT_EQ(Join({"/data", "/events/0.kvla"}), "/data/events/0.kvla");
  EXPECT_EQ(Join({"/data/", "events", "", "0.kvla"}), "/data/events/0.kvla");
  EXPECT_EQ(Join({"/data", "indexes/../events"}), "/data/events");
  // Stays empty, although Clean alone would give ".".
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"", "a"}), "a");
}

TEST(SplitTest, KeepsTheSeparatorWithTheDirectory) {
  // dir and file are views; they stay valid because a string literal lives as long as the program.
  auto [dir, file] = Split("/data/journal.kvlj");
  EXPECT_EQ(dir, "/data/");
  EXPECT_EQ(file, "journal.kvlj");
  EXPECT_EQ(Split("journal.kvlj").dir, "");
  EXPECT_EQ(Split("journal.kvlj").file, "journal.kvlj");
  EXPECT_EQ(Split("/data/").file, "");
  EXPECT_EQ(Dir("journal.kvlj"), ".");
  EXPECT_EQ(Dir("/journal.kvlj"), "/");
  EXPECT_EQ(Dir("/data//x/y"), "/data/x");
}

TEST(SplitExtTest, SplitsAtTheLastSeparatorAndTheLastDot) {
  struct Case {
    std::string_view in, directory, stem, extension;
  };
  // Both slash kinds separate, and the later one counts. A leading dot gives an empty stem, and a
  // final dot is an extension by itself.
  const Case cases[] = {
      {"events/12.kvla", "events/", "12", ".kvla"},
      {".x", "", "", ".x"},
      {"a.b/c", "a.b/", "c", ""},
      {"a\\b.c\\d.tar.gz", "a\\b.c\\", "d.tar", ".gz"},
      {"mixed/dir\\name.", "mixed/dir\\", "name", "."},
      {"plain", "", "plain", ""},
      {"dir/", "dir/", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    PathParts got = SplitExt(c.in);
    EXPECT_EQ(got.directory, c.directory) << c.in;
    EXPECT_EQ(got.stem, c.stem) << c.in;
    EXPECT_EQ(got.extension, c.extension) << c.in;
  }
}

}  // namespace
}  // namespace korvala::old::fsutils
