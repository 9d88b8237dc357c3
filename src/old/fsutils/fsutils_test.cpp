/*
 * Runs the checks and removals against real directories: a test builds a small tree in a
 * TestDirectory, calls the function under test and then looks at the disk again. That second look
 * matters as much as the answer, since the checks must leave the tree alone and RemoveAll must not
 * reach beyond it. An Error counts as true when it is set, so EXPECT_FALSE(RemoveAll(...)) expects
 * success.
 */
#include "old/fsutils/fsutils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::fsutils {
namespace {

using utils::filesystemutils::RunAsNobody;
using utils::filesystemutils::TestDirectory;

// Uses lstat, so a symbolic link would be described itself and not its target.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

TEST(IsWritableTest, AnswersWithoutTouchingThePath) {
  TestDirectory dir;
  dir.Put("file", "content");
  dir.MakeDir("sub");
  // Taken before the first call, so that a change made by any of the cases shows in the comparison
  // at the end.
  struct stat before = StatOf(dir / "file");

  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {dir / "file", true},                // existing file
      {dir / "sub", false},                // existing directory
      {dir / "missing", true},             // missing in an existing directory
      {dir / "sub/missing", true},         //
      {dir / "nodir/missing", false},      // missing in a missing directory
      {dir / "file/missing", false},       // the parent is a file
      {"", false},                         // no name to write to
      {dir / "sub/", false},               //
  };
  for (const Case& c : cases) EXPECT_EQ(IsWritable(c.path), c.want) << c.path;

  // The probe of a missing path creates nothing, and an existing file keeps its content and times.
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"file", "sub"}));
  EXPECT_TRUE(dir.Names("sub").empty());
  struct stat after = StatOf(dir / "file");
  EXPECT_EQ(dir.Get("file"), "content");
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The change time also moves when the mode or the timestamps are set, so a probe that wrote and
  // then put the modification time back would still be noticed.
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST(IsWritableTest, MissingPathNeedsAWritableParent) {
  std::optional<std::string> reachable = std::nullopt;
  // Root passes permission checks whatever the mode bits say, so under root the check has to run
  // as "nobody", in a directory that user can reach.
  if (::geteuid() == 0) {
    reachable = utils::filesystemutils::DirectoryNobodyCanEnter();
    if (!reachable) GTEST_SKIP() << "\"nobody\" may enter neither TMPDIR nor /tmp, so no path can be shown to it";
  }
  TestDirectory dir = reachable ? TestDirectory(*reachable) : TestDirectory();
  ::chmod(dir.Path().c_str(), 0755);
  // Mode 0555 lets everyone enter and list the directory but create nothing in it; "open" differs
  // only in its write bits.
  dir.MakeDir("readonly", 0555);
  dir.MakeDir("open", 0777);
  std::string readonlyTarget = dir / "readonly/x";
  std::string openTarget = dir / "open/x";
  // Asks both questions in one bool, because RunAsNobody hands back a single result.
  auto check = [&] { return !IsWritable(readonlyTarget) && IsWritable(openTarget); };
  if (::geteuid() == 0) {
    EXPECT_EQ(RunAsNobody(check), 0);
  } else {
    EXPECT_TRUE(check());
  }
  ::chmod((dir / "readonly").c_str(), 0755);
}

TEST(IsRemovableTest, FilesAndEmptyDirectoriesOnly) {
  TestDirectory dir;
  dir.Put("file", "x");
  dir.MakeDir("empty");
  dir.MakeDir("full");
  dir.Put("full/one", "1");
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {dir / "file", true},
      {dir / "empty", true},
      {dir / "full", false},
      {dir / "missing", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRemovable(c.path), c.want) << c.path;
  // Asking about a full directory must not remove what is in it.
  EXPECT_TRUE(dir.Exists("full/one"));
}

TEST(RemoveAllTest, RemovesTreesButNotWhatLinksPointTo) {
  TestDirectory dir;
  dir.MakeDir("outside");
  dir.Put("outside/keep", "precious");
  dir.MakeDir("tree");
  dir.MakeDir("tree/a");
  dir.MakeDir("tree/a/b");
  dir.Put("tree/a/b/deep", "1");
  dir.Put("tree/top", "2");
  // The link sits inside the tree but points to its sibling "outside": a removal that followed it
  // would delete outside/keep.
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "tree/a/link").c_str()), 0);

  EXPECT_FALSE(RemoveAll(dir / "tree"));
  EXPECT_FALSE(dir.Exists("tree"));
  EXPECT_EQ(dir.Get("outside/keep"), "precious");

  // A link given directly goes, its target stays.
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(RemoveAll(dir / "link"));
  EXPECT_FALSE(dir.Exists("link"));
  EXPECT_EQ(dir.Get("outside/keep"), "precious");

  EXPECT_FALSE(RemoveAll(dir / "outside/keep"));
  EXPECT_FALSE(dir.Exists("outside/keep"));
}

TEST(RemoveAllTest, MissingPathIsNoErrorButDotIsRefused) {
  TestDirectory dir;
  EXPECT_FALSE(RemoveAll(dir / "missing"));
  // Here the parent is missing as well, which is no error either.
  EXPECT_FALSE(RemoveAll(dir / "missing/below"));
  dir.MakeDir("sub");
  // "sub" is empty and could be removed, yet a path ending in "." is refused, with the path named
  // in the message and the directory left in place.
  Error err = RemoveAll(dir / "sub/.");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "RemoveAll " + (dir / "sub/.") + ": invalid argument");
  EXPECT_TRUE(dir.Exists("sub"));
}

}  // namespace
}  // namespace korvala::old::fsutils
