/*
 * Runs the recorder against a real directory on disk. A test calls its operations, compares
 * results or exact error text, then drains it through Writes() or TakeWrites() to see which
 * intents were noted and in what order. Checks on the directory itself show that writes and
 * removals stay off the disk, while Mkdir acts at once. The fixture seeds a few paths for the
 * tests, and the case about the commit before builds a second recorder over the same directory.
 */
#include "old/storage/modules/journaling/recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage::modules::journaling {
namespace {

using ::testing::ElementsAre;
using utils::filesystemutils::TestDirectory;

class RecorderTest : public ::testing::Test {
 protected:
  // The recorder is built before these paths exist, so it must look them up when it is called, not
  // at construction. d holds a file and e is empty, which is what separates RemoveAll from Remove
  // in the removal test.
  RecorderTest() : recorder_(fsutil::NewDirectory(dir_.Path())) {
    dir_.Put("f", "on disk");
    dir_.MakeDir("d");
    dir_.Put("d/x", "inside d");
    dir_.MakeDir("e");
  }
  std::string Abs(const std::string& relative) const { return Quote(dir_ / relative); }
  // Drains the recorder through TakeRecord, so a second call would start from nothing. Writes come
  // out first as "path=content", then removals as "-path", whatever order the calls were made in.
  std::vector<std::string> Writes() {
    auto record = recorder_.TakeRecord();
    std::vector<std::string> out;
    for (const auto& w : record.writeIntents) out.push_back(w.path + "=" + w.content);
    for (const auto& r : record.removeIntents) out.push_back("-" + r.path);
    return out;
  }

  // Must stay declared before recorder_: members are constructed in declaration order, and the
  // recorder is given this directory's path.
  TestDirectory dir_;
  TransactionRecorder recorder_;
};

TEST_F(RecorderTest, EveryOperationRefusesPathsOutsideTheDataDirectory) {
  // The third path starts inside d but cleans to "../escape", so the check has to be made on the
  // cleaned path. The messages still quote the path as the caller spelled it.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"/etc/passwd", "failed to resolve \"/etc/passwd\": file path must be relative"},
      {"../escape", "failed to resolve \"../escape\": file path must stay inside the data directory"},
      {"d/../../escape", "failed to resolve \"d/../../escape\": file path must stay inside the data directory"},
  };
  for (const auto& [path, want] : paths) {
    EXPECT_EQ(recorder_.Mkdir(path).Message(), want);
    EXPECT_EQ(recorder_.ReadDir(path).error().Message(), want);
    EXPECT_EQ(recorder_.ReadFile(path).error().Message(), want);
    EXPECT_EQ(recorder_.Remove(path).Message(), want);
    EXPECT_EQ(recorder_.RemoveAll(path).Message(), want);
    EXPECT_EQ(recorder_.Stat(path).error().Message(), want);
    EXPECT_EQ(recorder_.WriteFile(path, "x").Message(), want);
  }
  // The data directory itself can be read but never written or removed.
  EXPECT_TRUE(recorder_.ReadDir(".").has_value());
  EXPECT_TRUE(recorder_.Stat("").has_value());
  EXPECT_TRUE(recorder_.RemoveAll(".").Message().ends_with("file path must stay inside the data directory"));
  // Cleans to the data directory itself, so it is refused just as "." is.
  EXPECT_TRUE(recorder_.RemoveAll("d/..").Message().ends_with("file path must stay inside the data directory"));
  // A refused operation must not leave an intent behind, or the journal would record it.
  EXPECT_TRUE(recorder_.IsEmpty());
}

TEST_F(RecorderTest, PendingWritesAreReadBackButNotListedOrStated) {
  ASSERT_FALSE(recorder_.WriteFile("new", "pending"));
  ASSERT_FALSE(recorder_.WriteFile("f", "pending f"));
  EXPECT_EQ(recorder_.ReadFile("new").value(), "pending");
  EXPECT_EQ(recorder_.ReadFile("./f").value(), "pending f");  // any spelling of the path
  EXPECT_EQ(recorder_.ReadFile("d/x").value(), "inside d");   // untouched paths come from disk
  EXPECT_TRUE(IsNotExist(recorder_.Stat("new").error()));
  EXPECT_EQ(recorder_.Stat("f").value().size, 7);  // the disk's size, not the pending one
  std::vector<std::string> names;
  auto entries = recorder_.ReadDir("");
  ASSERT_TRUE(entries.has_value());
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("d", "e", "f"));
  // Nothing reached the disk.
  EXPECT_EQ(dir_.Get("f"), "on disk");
  EXPECT_FALSE(dir_.Exists("new"));
}

TEST_F(RecorderTest, LastWriteWinsAndKeepsItsPlace) {
  ASSERT_FALSE(recorder_.WriteFile("a.json", "first"));
  ASSERT_FALSE(recorder_.WriteFile("b.json", "b"));
  // Cleans to a.json, which already holds the first place: the content is replaced there, and
  // b.json stays second.
  ASSERT_FALSE(recorder_.WriteFile("d/../a.json", "second"));
  EXPECT_THAT(Writes(), ElementsAre("a.json=second", "b.json=b"));
  EXPECT_TRUE(recorder_.IsEmpty());
}

TEST_F(RecorderTest, WritingARemovedPathIsRefused) {
  ASSERT_FALSE(recorder_.Remove("f"));
  EXPECT_EQ(recorder_.WriteFile("f", "again").Message(), "file \"f\" is already deleted in the same transaction");
  EXPECT_EQ(recorder_.ReadFile("f").error().Message(), "file \"f\" is already deleted in the same transaction");
  // A removed directory takes what lies below it: a write there would be undone by the removal.
  ASSERT_FALSE(recorder_.RemoveAll("d"));
  EXPECT_EQ(recorder_.WriteFile("d/x", "y").Message(), "file \"d/x\" is already deleted in the same transaction");
  EXPECT_EQ(recorder_.ReadFile("d/x").error().Message(), "file \"d/x\" is already deleted in the same transaction");
  EXPECT_EQ(recorder_.ReadDir("d").error().Message(), "directory \"d\" is already deleted in the same transaction");
  // The refused writes of f and d/x added nothing; just the two removals are left.
  EXPECT_THAT(Writes(), ElementsAre("-f", "-d"));
}

TEST_F(RecorderTest, RemovalsNeedSomethingToRemove) {
  EXPECT_EQ(recorder_.RemoveAll("missing").Message(),
            "path " + Abs("missing") + " does not seem to be exist, so the transaction was discarded");
  EXPECT_EQ(recorder_.Remove("missing").Message(),
            "path " + Abs("missing") + " does not seem to be removable, so the transaction was discarded");
  // d still holds d/x, so Remove refuses it; RemoveAll takes the same directory further down.
  EXPECT_EQ(recorder_.Remove("d").Message(),
            "path " + Abs("d") + " does not seem to be removable, so the transaction was discarded");
  EXPECT_TRUE(recorder_.IsEmpty());

  ASSERT_FALSE(recorder_.Remove("e"));       // an empty directory
  ASSERT_FALSE(recorder_.RemoveAll("d"));    // a full one
  ASSERT_FALSE(recorder_.WriteFile("w", "")); // only pending
  ASSERT_FALSE(recorder_.Remove("w"));
  ASSERT_FALSE(recorder_.RemoveAll("w"));    // recorded once
  // The pending write of w is enough for Remove to accept it, though w is not on disk. The write
  // stays in the record beside its removal, and the second removal of w succeeds without adding an
  // entry.
  EXPECT_THAT(Writes(), ElementsAre("w=", "-e", "-d", "-w"));
  EXPECT_TRUE(dir_.Exists("d/x"));
}

TEST_F(RecorderTest, WritesNeedAWritablePlace) {
  // Two ways to fail: the parent directory is missing, and the path is itself a directory. Neither
  // leaves a write noted.
  EXPECT_EQ(recorder_.WriteFile("nodir/f", "x").Message(),
            "file " + Abs("nodir/f") + " does not seem to be writable, so the transaction was discarded");
  EXPECT_EQ(recorder_.WriteFile("d", "x").Message(),
            "file " + Abs("d") + " does not seem to be writable, so the transaction was discarded");
  EXPECT_TRUE(recorder_.IsEmpty());
}

TEST_F(RecorderTest, MkdirActsAtOnce) {
  ASSERT_FALSE(recorder_.Mkdir("made"));
  EXPECT_TRUE(dir_.Exists("made"));
  // A repeated Mkdir is reported as an error, which callers can tell apart with IsExist.
  EXPECT_TRUE(IsExist(recorder_.Mkdir("made")));
  ASSERT_FALSE(recorder_.WriteFile("made/f", "x"));  // writable now that its directory exists
  EXPECT_THAT(Writes(), ElementsAre("made/f=x"));
}

// A directory is looked up once per transaction, but what Stat says of it still follows the
// transaction's own Mkdir below it; files are always looked up on disk.
TEST_F(RecorderTest, StatOfADirectoryFollowsTheTransactionsOwnMkdir) {
  // Access and modification time, both set far in the past, so that the change made by Mkdir shows
  // even at a resolution of whole seconds.
  const timespec old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "d").c_str(), old, 0), 0);
  auto first = recorder_.Stat("d");
  ASSERT_TRUE(first && first->isDir);
  EXPECT_EQ(first->modTime.seconds, 946684800);
  // Making d/sub adds an entry to d, which moves d's modification time on disk. What the first
  // Stat remembered of d must not be returned after this.
  ASSERT_FALSE(recorder_.Mkdir("d/sub"));
  auto after = recorder_.Stat("d");
  ASSERT_TRUE(after && after->isDir);
  EXPECT_GT(after->modTime.seconds, 946684800);

  ASSERT_EQ(recorder_.Stat("f")->size, 7);
  dir_.Put("f", "grown on disk");
  // "grown on disk" has 13 bytes against the 7 of "on disk", so a remembered size would show.
  EXPECT_EQ(recorder_.Stat("f")->size, 13);
}

// The files of a commit recorded and not yet performed, as the commit built beside it sees them:
// over what was performed and over the disk, under the transaction's own writes.
TEST_F(RecorderTest, TheCommitBeforeItsPerformIsReadAsItWritesTheFiles) {
  // f gets different text on disk, as performed and as pending, so the text read back tells which
  // source was used. d/x has no pending content and falls through to the performed one.
  PerformedFiles performed(1 << 20);
  performed.Put("f", std::string("performed f"));
  performed.Put("d/x", std::string("performed x"));
  auto pending = std::make_shared<PendingFiles>();
  pending->files.emplace("f", std::make_shared<const std::string>("f as the commit before writes it"));
  TransactionRecorder next(fsutil::NewDirectory(dir_.Path()), &performed, pending);

  EXPECT_EQ(next.ReadFile("f").value(), "f as the commit before writes it");
  EXPECT_EQ(next.ReadFile("./f").value(), "f as the commit before writes it");
  EXPECT_EQ(next.ReadFile("d/x").value(), "performed x");
  EXPECT_EQ(next.Stat("f").value().size, 32);  // the length it will have; the disk still says 7
  // Still the 8 bytes of "inside d" on disk, not the 11 of "performed x": performed content
  // changes what is read, not what Stat reports.
  EXPECT_EQ(next.Stat("d/x").value().size, 8);
  ASSERT_FALSE(next.WriteFile("f", "mine"));
  EXPECT_EQ(next.ReadFile("f").value(), "mine");
  EXPECT_EQ(dir_.Get("f"), "on disk");
}

// Ranges named over the transaction's own earlier write of a path add to that write's, which stay
// relative to what the file held before; named over anything else, the write's ranges are unknown.
TEST_F(RecorderTest, NamedRangesStayRelativeToTheFileBeforeTheTransaction) {
  auto shared = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  auto base = recorder_.ReadFileShared("f");
  ASSERT_TRUE(base);
  EXPECT_EQ(**base, "on disk");
  auto first = shared("ON disk");
  ASSERT_FALSE(recorder_.WriteFileShared("f", first, *base, {{0, 2}}));
  auto read = recorder_.ReadFileShared("f");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, first) << "the pending write is handed out without a copy";
  // The base is the very buffer of the pending write, so {3, 4} is added to {0, 2} and both stay
  // relative to "on disk".
  ASSERT_FALSE(recorder_.WriteFileShared("f", shared("ON DISK"), first, {{3, 4}}));
  ASSERT_FALSE(recorder_.WriteFileShared("d/x", shared("inside D"), *base, {{7, 1}}));
  // This base has the same text as the pending write but is another buffer. Buffers are matched by
  // identity, not content, so the ranges of d/x are given up.
  ASSERT_FALSE(recorder_.WriteFileShared("d/x", shared("INSIDE D"), shared("inside D"), {{0, 6}}));

  std::vector<TransactionRecorder::Write> writes = recorder_.TakeWrites();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(*writes[0].content, "ON DISK");
  // Compares pointers: the base kept is the buffer first read from f, not the intermediate "ON
  // disk".
  EXPECT_EQ(writes[0].base, *base);
  std::vector<std::pair<uint64_t, uint64_t>> changed;
  for (const auto& r : writes[0].changed) changed.emplace_back(r.offset, r.length);
  EXPECT_THAT(changed, ElementsAre(std::pair<uint64_t, uint64_t>{0, 2}, std::pair<uint64_t, uint64_t>{3, 4}));
  EXPECT_EQ(*writes[1].content, "INSIDE D");
  EXPECT_EQ(writes[1].base, nullptr) << "ranges over a buffer the transaction did not write were kept";
  EXPECT_TRUE(writes[1].changed.empty());
  EXPECT_TRUE(recorder_.IsEmpty());
}

}  // namespace
}  // namespace korvala::old::storage::modules::journaling
