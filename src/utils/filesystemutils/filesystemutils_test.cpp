/*
 * Exercises the scratch directories and space figures against a real file system, laying out files
 * through TestDirectory and comparing with values worked out independently. The tests change state
 * of the whole process (TMPDIR, umask, working directory), so scoped objects or explicit calls put
 * it back before the next test. Two cases need more than one actor: a child process running as
 * another user checks permissions, and a second thread alters a tree while it is being measured.
 */
#include "utils/filesystemutils/filesystemutils.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::utils::filesystemutils {
namespace {

using ::testing::MatchesRegex;

// Points TMPDIR somewhere else for one scope.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& value) {
    // The value is copied because the setenv below may invalidate the pointer getenv returned. An
    // unset variable stays nullopt, so the destructor unsets it again rather than leaving it
    // empty.
    if (const char* old = std::getenv("TMPDIR")) previous_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST(CreateTemporaryDirectoryTest, OwnerOnlyWhateverTheUmask) {
  TestDirectory base;
  ScopedTmpdir tmpdir(base.Path());
  // Mask 0277 is the case that needs the chmod after mkdir: 0700 without those bits is 0500, which
  // the owner could not write to. Masks 0 and 022 leave 0700 as it is.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    ScopedUmask umask(mask);
    auto made = CreateTemporaryDirectory();
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_THAT(made->path, MatchesRegex(base.Path() + "/temp[0-9]+"));
    EXPECT_EQ(base.Mode(made->path.substr(base.Path().size() + 1)), 0700u) << "umask " << std::oct << mask;
    EXPECT_FALSE(made->cleanup());
  }
}

TEST(CreateTemporaryDirectoryTest, OtherUsersCannotListOrEnter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto reachable = DirectoryNobodyCanEnter();
  if (!reachable) GTEST_SKIP() << "\"nobody\" may enter neither TMPDIR nor /tmp, so no path can be shown to it";
  // mkdtemp makes the base 0700, so it is opened to 0755 below; otherwise the base itself would
  // turn the other user away and hide what the new directory does.
  TestDirectory base(*reachable);
  ::chmod(base.Path().c_str(), 0755);
  ScopedTmpdir tmpdir(base.Path());
  auto made = CreateTemporaryDirectory();
  ASSERT_TRUE(made) << made.error().Message();
  // The inner entry gets mode 0777, so only the 0700 of the directory above it can cause the
  // refusal.
  std::string inside = made->path + "/x";
  ASSERT_EQ(::mkdir(inside.c_str(), 0777), 0);
  ::chmod(inside.c_str(), 0777);
  int status = RunAsNobody([&] {
    DIR* parent = ::opendir(base.Path().c_str());
    if (parent == nullptr) return false;  // the check would prove nothing
    ::closedir(parent);
    DIR* own = ::opendir(made->path.c_str());
    if (own != nullptr) return false;
    struct stat st;
    // The first errno is still the one from opendir; it is tested before stat overwrites it.
    return errno == EACCES && ::stat(inside.c_str(), &st) != 0 && errno == EACCES;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(made->cleanup());
}

TEST(CreateTemporaryDirectoryTest, DistinctAbsoluteDirectoriesThatCleanupRemoves) {
  TestDirectory base;
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(base.Path().c_str()), 0);
  base.MakeDir("relative");
  // Held in an optional so that TMPDIR can be restored before the scope ends. Both it and the
  // working directory are put back before the results are asserted, so a failure there does not
  // leave later tests in a directory that is being removed.
  std::optional<ScopedTmpdir> tmpdir(std::in_place, "relative");
  auto first = CreateTemporaryDirectory();
  auto second = CreateTemporaryDirectory();
  tmpdir.reset();
  ASSERT_EQ(::chdir(previous), 0);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(first->path, second->path);
  // rfind with position 0 can match only at the start, which makes this a prefix test: the
  // relative TMPDIR must have become absolute.
  EXPECT_EQ(first->path.rfind(base.Path() + "/relative/temp", 0), 0u) << first->path;

  std::string nested = first->path + "/a/b";
  ASSERT_EQ(::mkdir((first->path + "/a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(nested.c_str(), 0700), 0);
  std::ofstream(nested + "/file") << "data";
  EXPECT_FALSE(first->cleanup());
  EXPECT_FALSE(base.Exists("relative/" + first->path.substr(first->path.rfind('/') + 1)));
  EXPECT_FALSE(first->cleanup());  // gone already: no error
  EXPECT_FALSE(second->cleanup());
  EXPECT_TRUE(base.Names("relative").empty());
}

TEST(GetDiskUsageTest, SumsEverythingButDirectories) {
  TestDirectory dir;
  dir.MakeDir("empty");
  dir.MakeDir("tree");
  dir.MakeDir("tree/sub");
  dir.Put("tree/sub/ten", std::string(10, 'x'));
  dir.Put("tree/sub/twenty", std::string(20, 'x'));
  dir.Put("single", std::string(1234, 'x'));
  dir.MakeDir("linked");
  ASSERT_EQ(::symlink((dir / "single").c_str(), (dir / "linked/link").c_str()), 0);

  struct Case {
    std::string path;
    uint64_t want;
  };
  // The tree holds 10 + 20 = 30 bytes, and its directories add nothing. A symbolic link's size is
  // the length of its target path, hence the size of that string.
  const Case cases[] = {
      {dir / "empty", 0},
      {dir / "tree", 30},
      {dir / "single", 1234},
      {dir / "linked", (dir / "single").size()},  // the link itself, not the file it names
      {dir.Path(), 30 + 1234 + (dir / "single").size()},
  };
  for (const Case& c : cases) {
    auto got = GetDiskUsage(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.path;
  }

  auto missing = GetDiskUsage(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "lstat " + (dir / "missing") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// Files and directories that come and go while the tree is walked, as temporary files of writes
// do, are skipped rather than failing the walk.
TEST(GetDiskUsageTest, SkipsEntriesThatVanishDuringTheWalk) {
  TestDirectory dir;
  dir.Put("stable", std::string(100, 'x'));
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // The index wraps at 64, so the same few names keep appearing and vanishing, at the top level
    // and one level down.
    for (int i = 0; !stop; i = (i + 1) % 64) {
      std::string file = dir / ("tmp" + std::to_string(i));
      std::string sub = dir / ("sub" + std::to_string(i));
      std::ofstream(file) << "x";
      ::mkdir(sub.c_str(), 0700);
      std::ofstream(sub + "/inner") << "y";
      ::unlink((sub + "/inner").c_str());
      ::rmdir(sub.c_str());
      ::unlink(file.c_str());
    }
  });
  // Failures are counted, not asserted, inside the loop: an ASSERT would return while the thread
  // is still joinable, and destroying it then ends the process.
  int failures = 0;
  std::string firstFailure;
  for (int i = 0; i < 3000; ++i) {
    auto got = GetDiskUsage(dir.Path());
    if (!got) {
      if (failures++ == 0) firstFailure = got.error().Message();
    } else if (*got < 100) {
      ++failures;
      firstFailure = "lost the stable file";
    }
  }
  // Must come before the join, since the thread loops until it sees the flag.
  stop = true;
  churn.join();
  EXPECT_EQ(failures, 0) << firstFailure;
}

TEST(GetAvailableSpaceTest, ReportsTheCallersShareOfTheVolume) {
  TestDirectory dir;
  dir.Put("file", "x");
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(dir.Path().c_str(), &vfs), 0);
  // Not the free blocks: those include the share reserved for the superuser.
  const auto available = static_cast<int64_t>(vfs.f_bavail * vfs.f_frsize);
  const auto free = static_cast<int64_t>(vfs.f_bfree * vfs.f_frsize);
  // 64 << 20 is 67108864 bytes, the difference allowed between the two readings of the volume.
  constexpr int64_t kSlack = 64 << 20;  // other writers on the volume meanwhile
  // A directory and a file inside it must give the same volume's figure.
  for (const std::string& path : {dir.Path(), dir / "file"}) {
    auto space = GetAvailableSpace(path);
    ASSERT_TRUE(space) << space.error().Message();
    EXPECT_GT(*space, 0);
    EXPECT_LE(*space, free);
    EXPECT_NEAR(static_cast<double>(*space), static_cast<double>(available), kSlack) << path;
  }
  auto missing = GetAvailableSpace(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "statvfs " + (dir / "missing") + ": no such file or directory");
}

}  // namespace
}  // namespace korvala::utils::filesystemutils
