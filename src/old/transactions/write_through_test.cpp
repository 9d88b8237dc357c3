/*
 * Exercises the write-through transaction on a real temporary directory, together with the path
 * joining it relies on. Tests prepare or inspect files through the TestDirectory and act through
 * the transaction, so one side checks the other. Error messages are compared whole, including the
 * absolute path and the name of the failing call. Tests that check the modes of paths the
 * transaction creates fix the umask first, since the result depends on it.
 */
#include "old/transactions/write_through.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::transactions {
namespace {

using ::testing::ElementsAre;
using utils::filesystemutils::ScopedUmask;
using utils::filesystemutils::TestDirectory;

class WriteThroughTest : public ::testing::Test {
 protected:
  TestDirectory dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in order of
  // declaration.
  WriteThrough tx_ = NewWriteThrough(fsutil::NewDirectory(dir_.Path()));
};

TEST(DirectoryTest, JoinsBelowTheRoot) {
  auto directory = fsutil::NewDirectory("/data/store/");
  EXPECT_EQ(directory->GetAbsolutePath("events/0.kvla"), "/data/store/events/0.kvla");
  EXPECT_EQ(directory->GetAbsolutePath("/events"), "/data/store/events");
  // "." and the empty element drop out and "x/.." cancels itself, which leaves indexes/y.
  EXPECT_EQ(directory->GetAbsolutePath("./indexes//x/../y"), "/data/store/indexes/y");
  EXPECT_EQ(directory->GetAbsolutePath(""), "/data/store");
}

TEST_F(WriteThroughTest, WritesAndReadsBytesExactly) {
  ScopedUmask umask(022);
  // The length is given because the bytes hold a NUL; without it the string would end after "a".
  std::string bytes("a\0b\xff\n", 5);
  ASSERT_FALSE(tx_.WriteFile("f.bin", bytes));
  EXPECT_EQ(dir_.Mode("f.bin"), 0644u);
  auto read = tx_.ReadFile("f.bin");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, bytes);

  // A shorter write truncates what was there.
  ASSERT_FALSE(tx_.WriteFile("f.bin", "z"));
  EXPECT_EQ(*tx_.ReadFile("f.bin"), "z");

  // Large enough to take several reads.
  std::string big(300'001, 'q');
  // 300,001 bytes are 73 pages of 4096 and a rest of 993, so the page-wise writer also has to
  // handle a partial last page.
  ASSERT_FALSE(tx_.WriteFile("big", big));
  EXPECT_EQ(*tx_.ReadFile("big"), big);
}

TEST_F(WriteThroughTest, MissingAndExistingPathsAreRecognisable) {
  ScopedUmask umask(022);
  ASSERT_FALSE(tx_.Mkdir("events"));
  EXPECT_EQ(dir_.Mode("events"), 0755u);

  Error exists = tx_.Mkdir("events");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(IsExist(exists));
  EXPECT_EQ(exists.Message(), "mkdir " + (dir_ / "events") + ": file exists");

  struct Case {
    const char* name;
    Error err;
    std::string message;
  };
  // The calls run while the table is built, in a directory that holds only "events". Reading,
  // listing and writing report "open", the call that fails first.
  const Case cases[] = {
      {"mkdir without parent", tx_.Mkdir("a/b"), "mkdir " + (dir_ / "a/b") + ": no such file or directory"},
      {"remove", tx_.Remove("missing"), "remove " + (dir_ / "missing") + ": no such file or directory"},
      {"stat", tx_.Stat("missing").error(), "stat " + (dir_ / "missing") + ": no such file or directory"},
      {"read file", tx_.ReadFile("missing").error(), "open " + (dir_ / "missing") + ": no such file or directory"},
      {"read dir", tx_.ReadDir("missing").error(), "open " + (dir_ / "missing") + ": no such file or directory"},
      {"write in missing dir", tx_.WriteFile("none/x", "x"), "open " + (dir_ / "none/x") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(IsNotExist(c.err)) << c.name;
    EXPECT_EQ(c.err.Message(), c.message) << c.name;
  }
}

TEST_F(WriteThroughTest, RemoveTakesFilesAndEmptyDirectoriesOnly) {
  dir_.Put("file", "x");
  dir_.MakeDir("empty");
  dir_.MakeDir("full");
  dir_.Put("full/one", "1");

  EXPECT_FALSE(tx_.Remove("file"));
  EXPECT_FALSE(tx_.Remove("empty"));
  // unlink refuses a directory and rmdir refuses a full one; the message shows that rmdir's error
  // is the one reported.
  Error err = tx_.Remove("full");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "remove " + (dir_ / "full") + ": directory not empty");
  EXPECT_THAT(dir_.Names(), ElementsAre("full"));

  EXPECT_FALSE(tx_.RemoveAll("full"));
  EXPECT_FALSE(tx_.RemoveAll("full"));  // already gone
  EXPECT_TRUE(dir_.Names().empty());
}

TEST_F(WriteThroughTest, ReadDirSortsByBytesAndDescribesEntries) {
  // Byte order, not locale order: upper case before lower case, UTF-8 after ASCII, "Z10" before "Z9".
  for (const char* name : {"b", "Z9", "a", "\xc3\xa9t\xc3\xa9", "Z10", "_x", "B"}) dir_.Put(name, name, 0640);
  dir_.MakeDir("dir");
  // The target is relative to the link's own directory and names the file "a" created above.
  ASSERT_EQ(::symlink("a", (dir_ / "link").c_str()), 0);

  auto entries = tx_.ReadDir("");
  ASSERT_TRUE(entries) << entries.error().Message();
  std::vector<std::string> names;
  for (const FileInfo& e : *entries) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("B", "Z10", "Z9", "_x", "a", "b", "dir", "link", "\xc3\xa9t\xc3\xa9"));

  // The fixed indexes here and below rest on the order just checked: 1 is "Z10", 6 is "dir", 7 is
  // "link". Size 3 is the length of "Z10".
  const FileInfo& z10 = (*entries)[1];
  EXPECT_EQ(z10.size, 3);
  EXPECT_EQ(z10.Perm(), 0640u);
  EXPECT_FALSE(z10.isDir);
  EXPECT_GT(z10.modTime.seconds, 1'600'000'000);
  EXPECT_TRUE((*entries)[6].isDir);
  EXPECT_FALSE((*entries)[7].isDir);
  EXPECT_TRUE(S_ISLNK((*entries)[7].mode));  // entries do not follow links

  // The listing of names alone: the same entries in the same order, each of the same kind.
  auto listed = tx_.ListDir("");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), entries->size());
  for (size_t i = 0; i < listed->size(); ++i) {
    EXPECT_EQ((*listed)[i].name, (*entries)[i].name);
    EXPECT_EQ((*listed)[i].isDir, (*entries)[i].isDir) << (*entries)[i].name;
    // Only the file type bits are compared, because ListDir may leave the permission bits out.
    EXPECT_EQ((*listed)[i].mode & S_IFMT, (*entries)[i].mode & S_IFMT) << (*entries)[i].name;
  }
  EXPECT_TRUE(IsNotExist(tx_.ListDir("missing").error()));
}

TEST_F(WriteThroughTest, StatFollowsLinks) {
  dir_.MakeDir("real");
  ASSERT_EQ(::symlink((dir_ / "real").c_str(), (dir_ / "link").c_str()), 0);
  auto info = tx_.Stat("link");
  ASSERT_TRUE(info) << info.error().Message();
  // The name comes from the path asked for, the kind from the directory the link points to.
  EXPECT_EQ(info->name, "link");
  EXPECT_TRUE(info->isDir);

  dir_.Put("real/data", "12345");
  info = tx_.Stat("/real/./data");  // a leading "/" stays below the root
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->name, "data");
  EXPECT_EQ(info->size, 5);
}

}  // namespace
}  // namespace korvala::old::transactions
