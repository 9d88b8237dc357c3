#include "old/storage/modules/journaling/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file_calls.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage::modules::journaling {
namespace {

using utils::filesystemutils::TestDirectory;

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string Pages(std::initializer_list<char> fills, size_t tail = 0) {
  std::string s;
  for (char c : fills) s += std::string(4096, c);
  return s + std::string(tail, 't');
}

TEST(OverwriteInPlace, GivesTheContentAndKeepsTheFile) {
  struct Case {
    std::string name;
    std::string before;  // empty: no file
    std::string after;
  };
  const Case cases[] = {
      {"one page of three changes", Pages({'a', 'b', 'c'}), Pages({'a', 'B', 'c'})},
      {"shorter", Pages({'a', 'b', 'c'}, 10), Pages({'a'}, 5)},
      {"longer", Pages({'a'}, 5), Pages({'a', 'b', 'c'}, 7)},
      {"the same", Pages({'a', 'b'}), Pages({'a', 'b'})},
      {"emptied", Pages({'a'}), ""},
      {"new in a new directory", "", Pages({'n'}, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDirectory dir;
    std::string target = dir.Path() + "/d/e/file";
    ino_t before = 0;
    if (!c.before.empty()) {
      dir.MakeDir("d");
      dir.MakeDir("d/e");
      dir.Put("d/e/file", c.before);
      before = Inode(target);
    }
    int midways = 0;
    auto done = OverwriteInPlace(target, c.after, [&] {
      ++midways;
      return Error();
    });
    ASSERT_TRUE(done) << done.error().Message();
    ::close(done->fd);
    EXPECT_EQ(midways, 1);
    EXPECT_EQ(dir.Get("d/e/file"), c.after);
    if (before != 0) {
      EXPECT_EQ(Inode(target), before) << "replaced instead of overwritten";
      EXPECT_THAT(done->changedDirectories, ::testing::IsEmpty());
    } else {
      struct stat st;
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      // The file's own directory, and the parents of the two that were made for it.
      EXPECT_THAT(done->changedDirectories,
                  ::testing::UnorderedElementsAre(dir.Path(), dir.Path() + "/d", dir.Path() + "/d/e"));
    }
  }
}

// Halfway the file is torn: neither what it was nor what it becomes. Only a record that redoes the
// write may let that happen, and a failure there leaves it so.
TEST(OverwriteInPlace, IsTornHalfwayAndAFailureThereStopsIt) {
  TestDirectory dir;
  const std::string old = Pages({'a', 'b', 'c', 'd'}), next = Pages({'A', 'B', 'C', 'D'});
  dir.Put("f", old);
  std::string halfway;
  auto failed = OverwriteInPlace(dir.Path() + "/f", next, [&] {
    halfway = dir.Get("f");
    return Error::New("killed");
  });
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::HasSubstr("killed"));
  EXPECT_EQ(halfway, Pages({'A', 'B', 'c', 'd'}));
  EXPECT_EQ(dir.Get("f"), halfway);
}

// A symbolic link is replaced by a plain file, as a rename always did; what it pointed at is left
// alone.
TEST(OverwriteInPlace, ReplacesALinkInsteadOfFollowingIt) {
  TestDirectory dir;
  dir.Put("elsewhere", "not mine");
  ASSERT_EQ(::symlink((dir.Path() + "/elsewhere").c_str(), (dir.Path() + "/f").c_str()), 0);
  auto done = OverwriteInPlace(dir.Path() + "/f", "mine", [] { return Error(); });
  ASSERT_TRUE(done) << done.error().Message();
  ::close(done->fd);
  struct stat st;
  ASSERT_EQ(::lstat((dir.Path() + "/f").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(dir.Get("f"), "mine");
  EXPECT_EQ(dir.Get("elsewhere"), "not mine");
}

// A disk whose syncs take a while: queued jobs pile up behind them.
class SlowSyncs final : public FileCalls {
 public:
  int Fdatasync(int fd) override {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return FileCalls::Fdatasync(fd);
  }
};

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Each queued file holds a descriptor: a commit of thousands of files handing them over 256 at a
// time faster than the disk syncs them must wait for room instead of running out of descriptors.
TEST(SyncPool, QueuedSyncsHoldABoundedNumberOfDescriptors) {
  TestDirectory dir;
  dir.Put("file", "x");
  int fd = ::open((dir.Path() + "/file").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SlowSyncs slow;
  UseFileCalls(&slow);
  SyncCounter counter;
  const size_t before = OpenDescriptors();
  size_t most = 0;
  {
    SyncPool pool(4, counter);
    for (int batch = 0; batch < 16; ++batch) {
      std::vector<std::pair<std::string, int>> files;
      for (int i = 0; i < 256; ++i) files.emplace_back(dir.Path() + "/file", ::dup(fd));
      pool.Start(std::move(files), {});
      most = std::max(most, OpenDescriptors());
    }
    EXPECT_FALSE(pool.Wait());
  }
  UseFileCalls(nullptr);
  ::close(fd);
  EXPECT_EQ(counter.Calls(), 16u * 256u);
  // At most a full queue (512), the batch just added and the running jobs; without a bound nearly
  // all 4,096.
  EXPECT_LE(most - before, 1024u);
}

}  // namespace
}  // namespace korvala::old::storage::modules::journaling
