/*
 * Finds out what the cache keeps, forgets and refuses by changing files on disk without telling
 * it: an answer with the old content came from memory, one with the new content was read again.
 * The fixture lays out a small tree in a temporary directory with a transaction over it, and the
 * tests put their own caches on top. The directories "a" and "a-b" begin alike, which catches
 * prefix matching that ignores the slash.
 */
#include "old/transactions/read_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "old/transactions/write_through.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::transactions {
namespace {

using utils::filesystemutils::TestDirectory;

std::vector<std::string> Names(const Result<std::vector<FileInfo>>& entries) {
  std::vector<std::string> names;
  if (entries) {
    for (const FileInfo& entry : *entries) names.push_back(entry.name);
  }
  return names;
}

class ReadCacheTest : public ::testing::Test {
 protected:
  // Clears the tree first because one test calls this again between its cases and needs the same
  // starting files each time.
  void SetUp() override {
    (void)disk_.RemoveAll("indexes");
    dir_.MakeDir("indexes");
    dir_.MakeDir("indexes/a");
    dir_.MakeDir("indexes/a-b");
    dir_.Put("indexes/a/x", "ax");
    dir_.Put("indexes/a-b/x", "abx");
    dir_.Put("events", "e");
  }
  // Changes a file behind the cache's back, as only another writer could.
  void ChangeOnDisk(const std::string& path, const std::string& content) { ASSERT_FALSE(disk_.WriteFile(path, content)); }

  TestDirectory dir_;
  // Must stay declared after dir_, since it is built from that directory's path.
  WriteThrough disk_ = NewWriteThrough(fsutil::NewDirectory(dir_.Path()));
};

TEST_F(ReadCacheTest, AnswersAgainFromMemoryOnlyBelowItsDirectories) {
  ReadCache cache(disk_, {"indexes"}, 1 << 20);
  EXPECT_EQ(*cache.ReadFile("indexes/a/x"), "ax");
  EXPECT_EQ(*cache.ReadFile("events"), "e");
  EXPECT_THAT(Names(cache.ReadDir("indexes")), ::testing::ElementsAre("a", "a-b"));
  ChangeOnDisk("indexes/a/x", "changed");
  ChangeOnDisk("events", "changed");
  // Put on disk around the cache, so the remembered listing must still lack "c" below.
  dir_.Put("indexes/c", "c");

  EXPECT_EQ(*cache.ReadFile("indexes/a/x"), "ax");
  EXPECT_EQ(*cache.ReadFile("./indexes//a/x"), "ax") << "another spelling of the same path";
  EXPECT_EQ(*cache.ReadFile("events"), "changed") << "outside the cached directories";
  EXPECT_THAT(Names(cache.ReadDir("indexes")), ::testing::ElementsAre("a", "a-b"));
  EXPECT_TRUE(IsNotExist(cache.ReadFile("indexes/missing").error())) << "a failure is passed on, not kept";
}

TEST_F(ReadCacheTest, ItsOwnChangesForgetWhatTheyTouchAndNothingBeside) {
  struct Case {
    std::string name;
    std::function<Error(ReadCache&)> change;
    std::string ax;   // indexes/a/x read afterwards
    std::string abx;  // indexes/a-b/x read afterwards
  };
  const std::vector<Case> cases = {
      {"write", [](ReadCache& c) { return c.WriteFile("indexes/a/x", "new"); }, "new", "abx"},
      {"remove", [](ReadCache& c) { return c.Remove("indexes/a/x"); }, "", "abx"},
      {"remove all", [](ReadCache& c) { return c.RemoveAll("indexes/a"); }, "", "abx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ReadCache cache(disk_, {"indexes"}, 1 << 20);
    ASSERT_EQ(*cache.ReadFile("indexes/a/x"), "ax");
    ASSERT_EQ(*cache.ReadFile("indexes/a-b/x"), "abx");
    // Has the listing remembered too, so that a change which left it in place would show in the
    // comparison at the end of the case.
    ASSERT_EQ(Names(cache.ReadDir("indexes/a")).size(), 1u);
    ASSERT_FALSE(c.change(cache));
    ChangeOnDisk("indexes/a-b/x", "changed");  // a neighbour whose name starts alike stays cached

    auto ax = cache.ReadFile("indexes/a/x");
    // An empty string stands for a failed read, which is what the two removals expect.
    EXPECT_EQ(ax ? *ax : "", c.ax);
    EXPECT_EQ(*cache.ReadFile("indexes/a-b/x"), c.abx);
    // Names turns a failed listing into an empty one, so the two sides can be compared even when
    // the directory itself has been removed.
    EXPECT_EQ(Names(cache.ReadDir("indexes/a")), Names(disk_.ReadDir("indexes/a")));
  }

  // A new directory shows in its parent's next listing.
  SetUp();
  ReadCache cache(disk_, {"indexes"}, 1 << 20);
  ASSERT_EQ(Names(cache.ReadDir("indexes")).size(), 2u);
  ASSERT_FALSE(cache.Mkdir("indexes/d"));
  EXPECT_THAT(Names(cache.ReadDir("indexes")), ::testing::Contains("d"));
}

TEST_F(ReadCacheTest, StopsTakingMoreOnceItsBudgetIsSpent) {
  dir_.Put("indexes/big", std::string(4096, 'b'));
  ReadCache cache(disk_, {"indexes"}, 1024);
  ASSERT_EQ(cache.ReadFile("indexes/big")->size(), 4096u);
  // The entry would take 96 + 4096 + 11 = 4203 bytes (overhead, content, path) against a budget of
  // 1024, so the content is returned in full but not kept.
  EXPECT_EQ(cache.CachedBytes(), 0);
  ChangeOnDisk("indexes/big", "small now");
  EXPECT_EQ(*cache.ReadFile("indexes/big"), "small now");

  // Refusing a large file does not close the cache to smaller ones: this entry takes 96 + 2 + 11 =
  // 109 bytes and fits.
  ASSERT_EQ(*cache.ReadFile("indexes/a/x"), "ax");
  EXPECT_GT(cache.CachedBytes(), 0);
  EXPECT_LE(cache.CachedBytes(), 1024);
}

}  // namespace
}  // namespace korvala::old::transactions
