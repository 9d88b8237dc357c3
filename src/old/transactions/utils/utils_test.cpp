/*
 * Runs the directory helpers against a real temporary directory and checks both what they return
 * and what is left on disk. Where a case needs an answer the disk would not give at that moment,
 * StagedTransaction replaces Stat or Mkdir and passes everything else to a write-through
 * transaction. Error texts are compared in full, and the wrapped cause is tested separately,
 * because callers decide by the cause.
 */
#include "old/transactions/utils/utils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "old/transactions/write_through.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::transactions::utils {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using korvala::utils::filesystemutils::TestDirectory;

// A write-through transaction whose Stat and Mkdir answers can be replaced, to stage races and
// failures the disk will not produce on demand.
class StagedTransaction : public Transaction {
 public:
  explicit StagedTransaction(const std::string& root) : disk_(NewWriteThrough(fsutil::NewDirectory(root))) {}
  // An empty function means the disk answers; a test sets just the call it wants to stage, before
  // it calls the helper.
  std::function<Result<FileInfo>(std::string_view)> stat;
  std::function<Error(std::string_view)> mkdir;

  Error Mkdir(std::string_view p) override { return mkdir ? mkdir(p) : disk_.Mkdir(p); }
  Result<std::vector<FileInfo>> ReadDir(std::string_view p) override { return disk_.ReadDir(p); }
  Result<std::string> ReadFile(std::string_view p) override { return disk_.ReadFile(p); }
  Error Remove(std::string_view p) override { return disk_.Remove(p); }
  Error RemoveAll(std::string_view p) override { return disk_.RemoveAll(p); }
  Result<FileInfo> Stat(std::string_view p) override { return stat ? stat(p) : disk_.Stat(p); }
  Error WriteFile(std::string_view p, std::string c) override { return disk_.WriteFile(p, std::move(c)); }

 private:
  WriteThrough disk_;
};

TEST(EnsureDirectoryExistsTest, CreatesOnceAndRefusesFiles) {
  TestDirectory dir;
  StagedTransaction tx(dir.Path());
  int mkdirs = 0;
  // The replacement still creates the directory, through a second write-through transaction on the
  // same root, so the next Stat finds it and the count shows whether Mkdir was asked again.
  tx.mkdir = [&](std::string_view p) {
    ++mkdirs;
    return NewWriteThrough(fsutil::NewDirectory(dir.Path())).Mkdir(p);
  };

  EXPECT_FALSE(EnsureDirectoryExists(tx, "events"));
  EXPECT_FALSE(EnsureDirectoryExists(tx, "events"));  // exists: no second Mkdir
  EXPECT_EQ(mkdirs, 1);
  EXPECT_THAT(dir.Names(), ElementsAre("events"));

  dir.Put("file", "x");
  Error err = EnsureDirectoryExists(tx, "file");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "\"file\" is a file, but should be a directory");

  // Stat reports the missing path, so control reaches Mkdir, which creates one level only and
  // fails on the absent parent. Wrapping must leave IsNotExist able to see that cause.
  err = EnsureDirectoryExists(tx, "no/parent");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to create directory \"no/parent\": mkdir " + (dir / "no/parent") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(err));
}

TEST(EnsureDirectoryExistsTest, LosingTheRaceToAnotherCreatorSucceeds) {
  TestDirectory dir;
  StagedTransaction tx(dir.Path());
  // Stat sees nothing; by the time of the Mkdir someone else made the directory.
  tx.stat = [](std::string_view p) -> Result<FileInfo> { return Unexpected(Error::FromErrno(ENOENT, "stat", p)); };
  tx.mkdir = [](std::string_view p) { return Error::FromErrno(EEXIST, "mkdir", p); };
  // Both answers are staged, so nothing is created on disk; success comes from EEXIST alone.
  EXPECT_FALSE(EnsureDirectoryExists(tx, "events"));
}

TEST(EnsureDirectoryExistsTest, InspectionFailureIsWrapped) {
  TestDirectory dir;
  StagedTransaction tx(dir.Path());
  // EACCES says nothing about whether the path exists, so the helper must return before Mkdir. The
  // message proves it: "inspect", not "create".
  Error denied = Error::FromErrno(EACCES, "stat", "/data/events");
  tx.stat = [&](std::string_view) -> Result<FileInfo> { return Unexpected(denied); };
  Error err = EnsureDirectoryExists(tx, "events");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to inspect directory \"events\": stat /data/events: permission denied");
  EXPECT_TRUE(Is(err, denied));
}

TEST(MkDirTempTest, MakesDistinctDirectoriesThatCleanupRemoves) {
  TestDirectory dir;
  WriteThrough tx = NewWriteThrough(fsutil::NewDirectory(dir.Path()));
  auto first = MkDirTemp(tx);
  auto second = MkDirTemp(tx);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_THAT(first->name, MatchesRegex("korvala-[A-Z]{32}"));
  EXPECT_THAT(second->name, MatchesRegex("korvala-[A-Z]{32}"));
  EXPECT_NE(first->name, second->name);

  // Content two levels deep makes cleanup fail here if it removed only an empty directory.
  dir.MakeDir(first->name + "/nested");
  dir.Put(first->name + "/nested/file", "x");
  first->cleanup();
  EXPECT_THAT(dir.Names(), ElementsAre(second->name));
  first->cleanup();  // again: nothing left, nothing reported
  second->cleanup();
  EXPECT_TRUE(dir.Names().empty());
}

TEST(MkDirTempTest, FailureIsWrapped) {
  // The root itself is missing, so the real Mkdir fails with ENOENT without any staging. The
  // pattern is needed because the random name is part of the message.
  StagedTransaction tx("/nonexistent-root");
  auto made = MkDirTemp(tx);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().Message(),
              MatchesRegex("failed to create temporary directory: mkdir /nonexistent-root/korvala-[A-Z]{32}: no such file or directory"));
}

TEST(NewStringWithSizeTest, CapitalLettersOnlyAndAllOfThem) {
  // With size 0 the filling loop is not entered and the random source is not asked.
  EXPECT_EQ(NewStringWithSize(0), "");
  EXPECT_EQ(NewStringWithSize(32).size(), 32u);
  std::string many = NewStringWithSize(20'000);
  ASSERT_EQ(many.size(), 20'000u);
  std::set<char> seen(many.begin(), many.end());
  // 20,000 draws miss one of 26 letters with a probability below 1e-300.
  EXPECT_EQ(seen.size(), 26u);
  // The set is ordered, so its ends are the smallest and largest letter seen; 26 distinct values
  // from 'A' to 'Z' leave room for no other character.
  EXPECT_EQ(*seen.begin(), 'A');
  EXPECT_EQ(*seen.rbegin(), 'Z');
  EXPECT_NE(NewStringWithSize(32), NewStringWithSize(32));
}

}  // namespace
}  // namespace korvala::old::transactions::utils
