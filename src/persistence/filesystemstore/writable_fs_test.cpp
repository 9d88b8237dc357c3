/*
 * Runs WritableDirFS on real temporary directories. Slurp, Put and Mode reach the files directly,
 * so contents and modes are prepared and checked independently of the class under test.
 * ChunkyReader and FailingReader act as sources that deliver unevenly or break off.
 */
#include "persistence/filesystemstore/writable_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "persistence/filesystemstore/atomic/atomic.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::persistence::filesystemstore {
namespace {

using utils::filesystemutils::TestDirectory;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Uses lstat, so a link would show its own mode, and masks off the file type to leave only
// permission and special bits.
unsigned Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Hands its text out in pieces of irregular size, as a network body does.
class ChunkyReader : public io::Reader {
 public:
  explicit ChunkyReader(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(std::span<char> into) override {
    // Piece sizes run 1000, 4001, 7002 and so on up to 19006, then start over. None fills the
    // 65536-byte copy buffer, so the writer must use the returned count. Once the text is used up
    // the minimum is 0, which signals the end.
    size_t n = std::min({into.size(), text_.size() - pos_, size_t{1000 + (calls_++ % 7) * 3001}});
    std::memcpy(into.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
  size_t calls_ = 0;
};

class FailingReader : public io::Reader {
 public:
  Result<size_t> Read(std::span<char>) override { return Unexpected(Error::New("body went away")); }
};

TEST(WritableDirFS, WriteFileCreatesTheDirectoryAndTheFile) {
  TestDirectory root;
  // Creation modes are reduced by the process-wide umask. 022 takes nothing from 0750 or 0640, so
  // the exact modes can be asserted; the old mask is put back afterwards.
  mode_t old = ::umask(022);
  auto fs = NewWritableDirFS(root.Path());
  io::StringReader source("hello");
  EXPECT_FALSE(fs->WriteFile("wal/0000000000.kvla.tmp", source));
  ::umask(old);
  EXPECT_EQ(Mode(root / "wal"), 0750u);
  EXPECT_EQ(Mode(root / "wal/0000000000.kvla.tmp"), 0640u);
  EXPECT_EQ(Slurp(root / "wal/0000000000.kvla.tmp"), "hello");
}

TEST(WritableDirFS, WriteFileTruncatesAndCopiesLongSourcesInOrder) {
  TestDirectory root;
  auto fs = NewWritableDirFS(root.Path());
  // The old file is longer than the new contents, so without truncation a tail of x would remain.
  Put(root / "f", std::string(300000, 'x'));
  std::string big;
  // Counting numbers make each stretch of text different, so a lost, repeated or swapped piece
  // shows up in the comparison.
  for (int i = 0; big.size() < 200000; ++i) big += std::to_string(i) + ",";
  ChunkyReader source(big);
  ASSERT_FALSE(fs->WriteFile("f", source));
  EXPECT_EQ(Slurp(root / "f"), big);
  io::StringReader shorter("short");
  // The path is cleaned when joined, so "./f" names the same file as "f".
  ASSERT_FALSE(fs->WriteFile("./f", shorter));
  EXPECT_EQ(Slurp(root / "f"), "short");

  FailingReader failing;
  EXPECT_EQ(fs->WriteFile("g", failing).Message(), "body went away");
}

TEST(WritableDirFS, ReadAndRemove) {
  TestDirectory root;
  auto fs = NewWritableDirFS(root.Path());
  Put(root / "a", "bytes");
  auto reader = fs->ReadFile("a");
  ASSERT_TRUE(reader);
  EXPECT_EQ(*io::ReadAll(**reader), "bytes");
  EXPECT_TRUE(IsNotExist(fs->ReadFile("missing").error()));
  EXPECT_FALSE(fs->RemoveFile("a"));
  EXPECT_TRUE(IsNotExist(fs->RemoveFile("a")));
  // The explicit length keeps the NUL inside the path; a plain literal would end before it.
  EXPECT_FALSE(fs->ReadFile(std::string("a\0b", 3)));
}

TEST(WritableDirFS, MoveReplacesTheTarget) {
  TestDirectory root;
  auto fs = NewWritableDirFS(root.Path());
  Put(root / "from", "new");
  // Being longer than the source, the old target would leave a remainder if it were overwritten in
  // place instead of replaced.
  Put(root / "to", "old and longer");
  ASSERT_FALSE(fs->MoveFileAtomic("from", "to"));
  EXPECT_EQ(Slurp(root / "to"), "new");
  EXPECT_FALSE(fs->ReadFile("from"));

  Error missing = fs->MoveFileAtomic("from", "to");
  EXPECT_TRUE(missing.Message().starts_with("replace " + (root / "from") + " " + (root / "to") + ": "))
      << missing.Message();
  EXPECT_TRUE(IsNotExist(missing));

  Put(root / "x", "x");
  // Cut at the NUL, the target would be "y" and the move would succeed. That "x" is still there
  // afterwards shows it was refused.
  Error nul = atomic::MoveFile(root / "x", std::string(root / "y") + std::string("\0z", 2));
  EXPECT_TRUE(nul.Message().starts_with("replace " + (root / "x") + " ")) << nul.Message();
  EXPECT_EQ(Slurp(root / "x"), "x");
}

TEST(WritableDirFS, ListsEntriesSortedWithoutFollowingLinks) {
  TestDirectory root;
  auto fs = NewWritableDirFS(root.Path());
  auto missing = fs->ReadDirectoryEntries("wal");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));

  ASSERT_EQ(::mkdir((root / "wal").c_str(), 0750), 0);
  Put(root / "wal/b.kvla", "");
  Put(root / "wal/a.kvla", "");
  // Names compare by bytes, so the capital B (66) comes before a (97).
  Put(root / "wal/B", "");
  ASSERT_EQ(::mkdir((root / "wal/c").c_str(), 0750), 0);
  // The link points to a directory but must be listed as a file, unlike its target c.
  ASSERT_EQ(::symlink((root / "wal/c").c_str(), (root / "wal/d").c_str()), 0);
  auto entries = fs->ReadDirectoryEntries("wal");
  ASSERT_TRUE(entries);
  std::vector<DirectoryEntry> want{{"B", "file"}, {"a.kvla", "file"}, {"b.kvla", "file"}, {"c", "directory"},
                                   {"d", "file"}};
  EXPECT_EQ(*entries, want);
}

}  // namespace
}  // namespace korvala::persistence::filesystemstore
