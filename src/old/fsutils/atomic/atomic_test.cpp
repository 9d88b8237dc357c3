/*
 * Exercises whole-file replacement on real directories: content, mode, error text and leftovers
 * after success and after failures at different steps. Listing the directory is the check for
 * leftovers, since a forgotten temporary file would show up as an extra name. The last test forks
 * a writer, kills it mid-work and checks that the target still holds one whole generation. An
 * Error is true on failure, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "old/fsutils/atomic/atomic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::fsutils::atomic {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using utils::filesystemutils::ScopedUmask;
using utils::filesystemutils::TestDirectory;

Error Write(const std::string& path, std::string content) {
  io::StringReader reader(std::move(content));
  return WriteFile(path, reader);
}

// Yields limit bytes, then fails.
class FailingReader : public io::Reader {
 public:
  // One shared value, so a test can look for this very error beneath the text WriteFile wraps
  // around it.
  static inline const Error kBroken = Error::New("source broke");
  explicit FailingReader(size_t limit) : left_(limit) {}
  Result<size_t> Read(std::span<char> into) override {
    // Fails at the limit instead of returning 0, which WriteFile would take for the normal end of
    // the data.
    if (left_ == 0) return Unexpected(kBroken);
    size_t n = std::min(left_, into.size());
    std::fill_n(into.data(), n, 'n');
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

TEST(WriteFileTest, CreatesANewFileForTheOwnerAlone) {
  TestDirectory dir;
  ScopedUmask umask(0);  // the 0600 must not come from the umask
  // 100000 bytes do not fit the 32 KiB buffer, so several reads are needed. The pattern repeats
  // every 251 bytes, which does not divide the buffer size, so a block repeated or lost would not
  // match.
  std::string content(100'000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  ASSERT_FALSE(Write(dir / "new", content));
  EXPECT_EQ(dir.Get("new"), content);
  EXPECT_EQ(dir.Mode("new"), 0600u);
  EXPECT_THAT(dir.Names(), ElementsAre("new"));
}

TEST(WriteFileTest, KeepsTheTargetsPermissionBits) {
  // 0444 works too: the rename needs write permission on the directory, not on the file it
  // replaces.
  for (mode_t mode : {0444, 0640, 0755, 0600}) {
    TestDirectory dir;
    // Writing in place without truncating would leave the tail of this longer text behind.
    dir.Put("target", "old content that is longer than the new", mode);
    ASSERT_FALSE(Write(dir / "target", "new")) << std::oct << mode;
    EXPECT_EQ(dir.Get("target"), "new");
    EXPECT_EQ(dir.Mode("target"), mode) << std::oct << mode;
    EXPECT_THAT(dir.Names(), ElementsAre("target"));
  }
}

TEST(WriteFileTest, FailingSourceLeavesTargetAndNoTemporaryFile) {
  for (bool targetExists : {true, false}) {
    TestDirectory dir;
    if (targetExists) dir.Put("target", "old");
    FailingReader reader(100'000);  // past the first buffer, so part of it reached the file
    Error err = WriteFile(dir / "target", reader);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, FailingReader::kBroken));
    // The prefix ends without a closing quote because random digits follow the target's name.
    EXPECT_THAT(err.Message(), StartsWith("failed to write data to temporary file \"" + (dir / "target")));
    EXPECT_THAT(err.Message(), HasSubstr("\": source broke"));
    if (targetExists) {
      EXPECT_EQ(dir.Get("target"), "old");
      EXPECT_THAT(dir.Names(), ElementsAre("target"));
    } else {
      EXPECT_TRUE(dir.Names().empty());
    }
  }
}

TEST(WriteFileTest, RelativePathGoesToTheWorkingDirectory) {
  TestDirectory dir;
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  Error err = Write("relative.json", "{}");
  // The old working directory comes back before err is checked; otherwise a failed assertion would
  // leave the later tests in this one.
  ASSERT_EQ(::chdir(previous), 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(dir.Get("relative.json"), "{}");
  EXPECT_THAT(dir.Names(), ElementsAre("relative.json"));
}

TEST(WriteFileTest, MissingDirectoryFailsBeforeAnythingExists) {
  TestDirectory dir;
  // The create fails with ENOENT, not EEXIST, so no other name is tried.
  Error err = Write(dir / "missing/target", "x");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("failed to create temporary file: open " + (dir / "missing/target")));
  EXPECT_THAT(err.Message(), testing::EndsWith(": no such file or directory"));
  EXPECT_TRUE(dir.Names().empty());
}

TEST(WriteFileTest, FailedReplaceRemovesTheTemporaryFile) {
  TestDirectory dir;
  // A file cannot be renamed over a directory, so the failure comes at the last step, when the
  // temporary file is already complete and has to be removed.
  dir.MakeDir("target");
  dir.Put("target/inside", "kept");
  Error err = Write(dir / "target", "x");
  ASSERT_TRUE(err);
  std::string prefix = "failed to replace \"" + (dir / "target") + "\" with temporary file \"" + (dir / "target");
  EXPECT_THAT(err.Message(), StartsWith(prefix));
  EXPECT_THAT(err.Message(), HasSubstr(": replace " + (dir / "target")));
  EXPECT_THAT(err.Message(), testing::EndsWith(": is a directory"));
  EXPECT_THAT(dir.Names(), ElementsAre("target"));
  EXPECT_EQ(dir.Get("target/inside"), "kept");
}

TEST(ReplaceFileTest, MovesOverTheTargetAndNamesBothPathsOnFailure) {
  TestDirectory dir;
  // Two directories make Replace sync both of them.
  dir.MakeDir("a");
  dir.MakeDir("b");
  dir.Put("a/from", "new");
  dir.Put("b/to", "old");
  ASSERT_FALSE(ReplaceFile(dir / "a/from", dir / "b/to"));
  EXPECT_EQ(dir.Get("b/to"), "new");
  EXPECT_FALSE(dir.Exists("a/from"));

  // The first call moved a/from away, so the same call now fails on its source and must leave b/to
  // alone.
  Error err = ReplaceFile(dir / "a/from", dir / "b/to");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "replace " + (dir / "a/from") + " " + (dir / "b/to") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(dir.Get("b/to"), "new");
}

// The content of generation g: its own header line and a body whose length and bytes depend on g,
// so that a torn or mixed file cannot pass for any generation.
std::string Generation(uint64_t g) {
  std::string header = "generation " + std::to_string(g) + "\n";
  // Sizes run from 1000 to 150999: generation 0 has a body of 1000 bytes, generation 1 one of
  // 8919.
  size_t size = 1000 + (g * 7919) % 150'000;
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i + g) % 26);
  return header + body;
}

// The generation a file holds, or -1 when it is no whole generation.
int64_t GenerationOf(const std::string& content) {
  uint64_t g = 0;
  // The header only names a candidate; the whole content is then rebuilt and compared. An empty
  // file has no number to read and gives -1.
  if (std::sscanf(content.c_str(), "generation %lu\n", &g) != 1) return -1;
  return content == Generation(g) ? static_cast<int64_t>(g) : -1;
}

bool IsTemporaryNameOf(const std::string& name, const std::string& target) {
  // The target's own name is excluded by length, since all_of is true for an empty rest.
  // "journal.kvlj42" passes, "journal.kvljx" does not.
  if (name.size() <= target.size() || !name.starts_with(target)) return false;
  return std::all_of(name.begin() + static_cast<ptrdiff_t>(target.size()), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A writer killed at any moment leaves the target whole, old or new, and at most the one temporary
// file it was writing. That stray is not cleaned up by anyone here; the test removes it.
TEST(WriteFileCrashTest, KilledWriterLeavesOldOrNewContent) {
  TestDirectory dir;
  const std::string target = dir / "journal.kvlj";
  ASSERT_FALSE(Write(target, Generation(0)));
  // A fixed seed repeats the same delays on each run, though the point each kill hits still
  // depends on scheduling.
  std::mt19937 random(12345);
  int64_t last = 0;
  int strays = 0;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    // Numbers go on from the last one seen, so a target that fell back to older content shows as a
    // smaller number.
    const uint64_t first = static_cast<uint64_t>(last) + 1;
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(progress[0]);
      ::fcntl(progress[1], F_SETFL, O_NONBLOCK);
      // Runs until killed. Each finished replacement puts a byte into the pipe; the write end does
      // not block, so a full pipe cannot stall the writer.
      for (uint64_t g = first;; ++g) {
        // _exit runs no destructors, so the child does not tear down its copies of the parent's
        // objects.
        if (Write(target, Generation(g))) ::_exit(1);
        (void)!::write(progress[1], "w", 1);
      }
    }
    ::close(progress[1]);
    // Once the writer has replaced the file at least once this round, kill it at a random point of
    // a later write (one takes a few milliseconds here).
    char done;
    // The parent has closed its own write end, so a child that exits early makes this read return
    // 0 instead of waiting forever.
    ASSERT_EQ(::read(progress[0], &done, 1), 1) << "the writer failed before its first write";
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ::close(progress[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer stopped on its own";

    int64_t seen = GenerationOf(dir.Get("journal.kvlj"));
    // A torn file gives -1, which is below any last, so one comparison covers both failures.
    ASSERT_GE(seen, last) << "round " << round << ": the target is torn or went back";
    // Grows by at least one a round, because generation first was in place before the kill.
    last = seen;

    std::vector<std::string> others;
    for (const std::string& name : dir.Names()) {
      if (name != "journal.kvlj") others.push_back(name);
    }
    // The writer finishes one temporary file before it starts the next, and earlier strays are
    // already removed.
    ASSERT_LE(others.size(), 1u) << "round " << round;
    for (const std::string& name : others) {
      EXPECT_TRUE(IsTemporaryNameOf(name, "journal.kvlj")) << name;
      ::unlink((dir / name).c_str());
      ++strays;
    }
  }
  EXPECT_GE(last, kRounds);  // every round wrote at least once
  RecordProperty("generations", static_cast<int>(last));
  // Only reported, not checked: whether a kill leaves a stray is a matter of timing.
  RecordProperty("stray_temporary_files", strays);
}

}  // namespace
}  // namespace korvala::old::fsutils::atomic
