#include "old/storage/modules/journaling/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "old/fsutils/filepath.hpp"
#include "old/fsutils/fsutils.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage::modules::journaling {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using transactions::Transaction;
using utils::filesystemutils::TestDirectory;

// Writes each (path, content) and removes each path, in that order.
TransactionExecutor Writes(std::vector<std::pair<std::string, std::string>> writes,
                           std::vector<std::string> removes = {}) {
  return [writes, removes](Transaction& tx) {
    for (const auto& [path, content] : writes) {
      if (Error err = tx.WriteFile(path, content)) return err;
    }
    for (const auto& path : removes) {
      if (Error err = tx.RemoveAll(path)) return err;
    }
    return Error();
  };
}

class JournalTest : public ::testing::Test {
 protected:
  std::unique_ptr<Journal> Open(Journal::Options options = {}) { return NewJournal(fsutil::NewDirectory(dir_.Path()), options); }

  std::vector<journalfile::TransactionRecord> StoredRecords() {
    journalfile::File file(dir_.Get("journal.kvlj"));
    EXPECT_FALSE(file.Validate(journalfile::kCurrentVersion));
    auto records = journalfile::DecodeTransactions(file.Body());
    EXPECT_TRUE(records.has_value());
    return records ? *records : std::vector<journalfile::TransactionRecord>{};
  }

  void PutJournal(const std::vector<journalfile::TransactionRecord>& records) {
    std::vector<const journalfile::TransactionRecord*> pointers;
    for (const auto& r : records) pointers.push_back(&r);
    dir_.Put("journal.kvlj", journalfile::EncodeFile(pointers).Bytes());
  }

  TestDirectory dir_;
};

TEST_F(JournalTest, ReadOnlyExecutorTouchesNoFile) {
  dir_.Put("a", "content");
  auto journal = Open();
  std::string seen;
  ASSERT_FALSE(journal->Atomic([&](Transaction& tx) {
    auto content = tx.ReadFile("a");
    if (!content) return content.error();
    seen = *content;
    return Error();
  }));
  EXPECT_EQ(seen, "content");
  EXPECT_THAT(dir_.Names(), ElementsAre("a"));
  EXPECT_EQ(journal->SyncCalls(), 0u);
  EXPECT_EQ(journal->Size().value(), 0);
}

TEST_F(JournalTest, AtomicPerformsEverythingAndKeepsTheRecord) {
  dir_.Put("old", "to be removed");
  dir_.Put("kept", "old content", 0640);
  auto journal = Open();
  ASSERT_FALSE(journal->Atomic([](Transaction& tx) {
    if (Error err = tx.Mkdir("events")) return err;
    if (Error err = tx.WriteFile("events/0.kvla", "first")) return err;
    if (Error err = tx.WriteFile("kept", "new content")) return err;
    if (Error err = tx.WriteFile("x", "written then removed")) return err;
    if (Error err = tx.Remove("x")) return err;
    return tx.RemoveAll("old");
  }));
  EXPECT_EQ(dir_.Get("events/0.kvla"), "first");
  EXPECT_EQ(dir_.Get("kept"), "new content");
  EXPECT_EQ(dir_.Mode("kept"), 0640u);  // a replaced file keeps its permission bits
  EXPECT_FALSE(dir_.Exists("x"));
  EXPECT_FALSE(dir_.Exists("old"));
  EXPECT_THAT(dir_.Names(), ElementsAre("events", "journal.kvlj", "kept"));
  EXPECT_THAT(dir_.Names("events"), ElementsAre("0.kvla"));

  auto records = StoredRecords();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].writeIntents.size(), 3u);
  EXPECT_EQ(records[0].writeIntents[0].path, "events/0.kvla");
  EXPECT_EQ(records[0].writeIntents[2].content, "written then removed");
  ASSERT_EQ(records[0].removeIntents.size(), 2u);
  EXPECT_EQ(journal->Size().value(), static_cast<int64_t>(dir_.Get("journal.kvlj").size()));
}

TEST_F(JournalTest, FailingExecutorIsRolledBack) {
  dir_.Put("f", "before");
  auto journal = Open();
  const Error cause = Error::New("index is broken");
  Error err = journal->Atomic([&](Transaction& tx) {
    if (Error e = tx.Mkdir("made")) return e;
    if (Error e = tx.WriteFile("f", "after")) return e;
    return cause;
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsRollbackError(err));
  EXPECT_TRUE(Is(err, cause));
  EXPECT_EQ(err.Message(), "failed while running the transactions executor, the transactions was discarded: index is broken");
  EXPECT_EQ(dir_.Get("f"), "before");
  EXPECT_TRUE(dir_.Exists("made"));  // directories are made at once and stay
  EXPECT_FALSE(dir_.Exists("journal.kvlj"));

  // The recorder's own refusals reach the caller the same way.
  err = journal->Atomic([](Transaction& tx) {
    if (Error e = tx.Remove("f")) return e;
    return tx.WriteFile("f", "again");
  });
  EXPECT_TRUE(IsRollbackError(err));
  EXPECT_THAT(err.Message(), HasSubstr("file \"f\" is already deleted in the same transaction"));
  EXPECT_EQ(dir_.Get("f"), "before");
}

TEST_F(JournalTest, RestartPerformsTheLastRecordAgain) {
  auto journal = Open();
  ASSERT_FALSE(journal->Atomic(Writes({{"a", "from the journal"}})));
  dir_.Put("a", "changed outside the journal");
  // Kept as designed: the file keeps the last record, and every start performs it again.
  ASSERT_FALSE(Open()->Recover());
  EXPECT_EQ(dir_.Get("a"), "from the journal");
  ASSERT_FALSE(Open()->Recover());
  EXPECT_EQ(dir_.Get("a"), "from the journal");
}

TEST_F(JournalTest, RecoverWithoutJournalDoesNothing) {
  dir_.Put("a", "x");
  ASSERT_FALSE(Open()->Recover());
  EXPECT_THAT(dir_.Names(), ElementsAre("a"));
}

TEST_F(JournalTest, DamagedJournalStopsRecovery) {
  ASSERT_FALSE(Open()->Atomic(Writes({{"a", "x"}})));
  std::string bytes = dir_.Get("journal.kvlj");
  bytes[bytes.size() - 1] ^= 0x20;
  dir_.Put("journal.kvlj", bytes);
  Error err = Open()->Recover();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "journal file " + Quote(dir_ / "journal.kvlj") + " is invalid: file checksum does not match");
}

TEST_F(JournalTest, UndecodableJournalStopsRecovery) {
  journalfile::File file = journalfile::NewFile();
  file.SetBody(std::string(10, '\0'));
  dir_.Put("journal.kvlj", file.Bytes());
  Error err = Open()->Recover();
  EXPECT_EQ(err.Message(),
            "failed to decode stored transactions: failed to decode transactions: transaction record is incomplete");
  EXPECT_TRUE(Is(err, journalfile::ErrTransactionRecordIncomplete));
}

TEST_F(JournalTest, TamperedJournalCannotReachOutside) {
  TestDirectory outside;
  std::string relative = "../" + std::string(fsutils::Split(outside.Path()).file) + "/owned";
  PutJournal({{.writeIntents = {{"fine", "x"}, {relative, "x"}}}});
  Error err = Open()->Recover();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, journalfile::ErrTransactionRecordInvalid)) << err.Message();
  EXPECT_FALSE(outside.Exists("owned"));
  EXPECT_FALSE(dir_.Exists("fine"));  // nothing of an invalid journal is performed
}

TEST_F(JournalTest, RecoveryReplaysOldestFirst) {
  PutJournal({{.writeIntents = {{"p", "older"}, {"q", "only in the older"}}}, {.writeIntents = {{"p", "newer"}}}});
  ASSERT_FALSE(Open()->Recover());
  EXPECT_EQ(dir_.Get("p"), "newer");
  EXPECT_EQ(dir_.Get("q"), "only in the older");
}

TEST_F(JournalTest, RecoveryMakesDirectoriesThatWereLost) {
  auto journal = Open();
  ASSERT_FALSE(journal->Atomic([](Transaction& tx) {
    if (Error e = tx.Mkdir("indexes")) return e;
    if (Error e = tx.Mkdir("indexes/subjects")) return e;
    return tx.WriteFile("indexes/subjects/tree.kvlx", "tree");
  }));
  // A crash can lose a directory made at once but never synced.
  ASSERT_FALSE(fsutils::RemoveAll(dir_ / "indexes"));
  ASSERT_FALSE(Open()->Recover());
  EXPECT_EQ(dir_.Get("indexes/subjects/tree.kvlx"), "tree");
}

TEST_F(JournalTest, RecoveryRemovesLeftoversOfInterruptedReplacements) {
  dir_.MakeDir("events");
  PutJournal({{.writeIntents = {{"events/0.kvla", "x"}}}});
  dir_.Put("events/0.kvla123456", "half");
  dir_.Put("events/0.kvla-keep", "not a leftover");
  dir_.Put("events/1.kvla99", "not of a target in the journal");
  dir_.Put("journal.kvlj42", "half a journal");
  ASSERT_FALSE(Open()->Recover());
  EXPECT_THAT(dir_.Names("events"), ElementsAre("0.kvla", "0.kvla-keep", "1.kvla99"));
  EXPECT_THAT(dir_.Names(), ElementsAre("events", "journal.kvlj"));
}

TEST_F(JournalTest, FlushFailureLosesTheTransactionAndNothingElse) {
  bool failFlush = false;
  const Error diskFull = Error::New("no space left on device");
  auto journal = Open({.faultHook = [&](Step step, size_t) {
    return failFlush && step == Step::kJournalStaged ? diskFull : Error();
  }});
  ASSERT_FALSE(journal->Atomic(Writes({{"a", "1"}})));
  std::string journalBefore = dir_.Get("journal.kvlj");

  failFlush = true;
  Error err = journal->Atomic(Writes({{"a", "2"}, {"b", "2"}}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsFlushError(err));
  EXPECT_TRUE(Is(err, diskFull));
  EXPECT_THAT(err.Message(), StartsWith("failed to record transactions: failed to flush the journal, the transaction is "
                                        "lost and the database can't continue to run: failed to write journal file " +
                                        Quote(dir_ / "journal.kvlj") + ": no space left on device"));
  EXPECT_EQ(dir_.Get("a"), "1");
  EXPECT_FALSE(dir_.Exists("b"));
  EXPECT_EQ(dir_.Get("journal.kvlj"), journalBefore);
  EXPECT_THAT(dir_.Names(), ElementsAre("a", "journal.kvlj"));  // the staged journal is gone

  // The lost transaction is not carried into the next journal file.
  failFlush = false;
  ASSERT_FALSE(journal->Atomic(Writes({{"c", "3"}})));
  auto records = StoredRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].writeIntents[0].path, "c");
}

TEST_F(JournalTest, WriteErrorRefusesChangesUntilRecovery) {
  dir_.Put("a", "0");
  dir_.Put("b", "0");
  const Error brokenDisk = Error::New("input/output error");
  bool fail = true;
  std::vector<std::string> reported;
  auto journal = Open({
      .onHalt = [&](const Error& err) { reported.push_back(err.Message()); },
      .faultHook = [&](Step step, size_t n) { return fail && step == Step::kRenamed && n == 1 ? brokenDisk : Error(); },
  });
  std::vector<std::string> logged;
  logging::SetSink([&](std::string_view line) { logged.emplace_back(line); });
  Error err = journal->Atomic(Writes({{"a", "1"}, {"b", "1"}}));
  logging::SetSink({});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr(R"("level":"ERROR")"));
  EXPECT_THAT(logged[0], HasSubstr("input/output error"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsWriteError(err));
  EXPECT_TRUE(Is(err, brokenDisk));
  EXPECT_THAT(err.Message(), StartsWith("failed to write transactions to disk. THE SYSTEM IS IN AN INVALID STATE!"));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], err.Message());
  // Half a batch is on disk.
  EXPECT_EQ(dir_.Get("a"), "1");
  EXPECT_EQ(dir_.Get("b"), "0");

  fail = false;
  err = journal->Atomic(Writes({{"c", "2"}}));
  EXPECT_TRUE(Is(err, ErrJournalFailed)) << err.Message();
  EXPECT_FALSE(dir_.Exists("c"));
  EXPECT_FALSE(journal->Atomic([](Transaction& tx) { return tx.ReadFile("a").has_value() ? Error() : Error::New("unread"); }));

  // The next start completes the failed batch; then changes go through again.
  auto restarted = Open();
  ASSERT_FALSE(restarted->Recover());
  EXPECT_EQ(dir_.Get("b"), "1");
  ASSERT_FALSE(restarted->Atomic(Writes({{"c", "2"}})));
  EXPECT_EQ(dir_.Get("c"), "2");
}

TEST_F(JournalTest, FailedSyncKeepsTheRecordThatCanRedoUnsyncedFiles) {
  bool failSync = false;
  int halts = 0;
  auto journal = Open({
      .onHalt = [&](const Error&) { ++halts; },
      .faultHook = [&](Step step, size_t) {
        return failSync && step == Step::kPerformsSynced ? Error::New("syncfs: input/output error") : Error();
      },
  });
  ASSERT_FALSE(journal->Atomic(Writes({{"a", "1"}})));
  const std::string redoesA = dir_.Get("journal.kvlj");

  failSync = true;
  logging::SetSink([](std::string_view) {});
  Error err = journal->Atomic(Writes({{"b", "2"}}));
  logging::SetSink({});
  EXPECT_TRUE(IsFlushError(err)) << err.Message();
  EXPECT_EQ(halts, 1);
  // A retry could report success for data the failed sync dropped, so nothing may replace the
  // record of "a" any more.
  failSync = false;
  EXPECT_TRUE(Is(journal->Atomic(Writes({{"c", "3"}})), ErrJournalFailed));
  EXPECT_EQ(dir_.Get("journal.kvlj"), redoesA);
  EXPECT_FALSE(dir_.Exists("b"));
  EXPECT_FALSE(dir_.Exists("c"));
}

TEST_F(JournalTest, PerformFailureDuringRecoveryIsAWriteError) {
  dir_.Put("blocker", "a file where a directory should be");
  PutJournal({{.writeIntents = {{"blocker/f", "x"}}}});
  Error err = Open()->Recover();
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsWriteError(err));
  EXPECT_THAT(err.Message(), HasSubstr("attempt to recover: failed to recover: failed to write files: "));
}

TEST_F(JournalTest, EachPerformedFileIsSyncedOnceBeforeTheNextJournalReplacement) {
  // Counted when the next journal file is staged: by then the previous transaction's syncs are done.
  std::vector<Step> steps;
  std::vector<uint64_t> atStaged;
  Journal* journal = nullptr;
  auto owned = Open({.faultHook = [&](Step step, size_t) {
    if (step == Step::kPerformsSynced || step == Step::kJournalStaged || step == Step::kRecorded) steps.push_back(step);
    if (step == Step::kJournalStaged) atStaged.push_back(journal->SyncCalls());
    return Error();
  }});
  journal = owned.get();
  for (int files : {1, 10, 100}) {
    std::vector<std::pair<std::string, std::string>> writes;
    for (int i = 0; i < files; ++i) writes.emplace_back(fmt::format("f{}-{}", files, i), std::string(4096, 'x'));
    ASSERT_FALSE(journal->Atomic(Writes(writes)));
  }
  ASSERT_FALSE(journal->Atomic(Writes({{"f1-0", "changed in place"}})));
  ASSERT_FALSE(journal->Atomic(Writes({{"last", "1"}})));
  // Each replacement: the staged file, then the directory after the rename. Before it, one sync per
  // file the previous transaction wrote, and one of the root for the entries it created; a file
  // changed in place adds no entry. The whole file system is never synced.
  std::vector<uint64_t> between;
  for (size_t i = 1; i < atStaged.size(); ++i) between.push_back(atStaged[i] - atStaged[i - 1]);
  EXPECT_EQ(atStaged.front(), 1u);
  EXPECT_THAT(between, ElementsAre(1 + 1 + 1 + 1, 1 + 10 + 1 + 1, 1 + 100 + 1 + 1, 1 + 1 + 1));
  EXPECT_THAT(steps, ElementsAre(Step::kJournalStaged, Step::kRecorded,                          //
                                 Step::kPerformsSynced, Step::kJournalStaged, Step::kRecorded,   //
                                 Step::kPerformsSynced, Step::kJournalStaged, Step::kRecorded,   //
                                 Step::kPerformsSynced, Step::kJournalStaged, Step::kRecorded,   //
                                 Step::kPerformsSynced, Step::kJournalStaged, Step::kRecorded));
  EXPECT_EQ(dir_.Get("f1-0"), "changed in place");

  // What a recovery performed is synced the same way.
  owned.reset();
  steps.clear();
  auto restarted = Open({.faultHook = [&](Step step, size_t) {
    if (step == Step::kPerformsSynced) steps.push_back(step);
    return Error();
  }});
  ASSERT_FALSE(restarted->Recover());
  ASSERT_FALSE(restarted->Atomic(Writes({{"g", "x"}})));
  EXPECT_THAT(steps, ElementsAre(Step::kPerformsSynced));
}

// A transaction of many files does not keep a descriptor open per file until its syncs: a store
// under a low open-files limit would fail the perform half-way.
TEST_F(JournalTest, ALargeTransactionKeepsFewFilesOpen) {
  auto openFiles = [] {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.exists() ? 1 : 0;
    return n;
  };
  constexpr int kFiles = 1500;
  size_t before = 0, most = 0;
  Journal* journal = nullptr;
  auto owned = Open({.faultHook = [&](Step step, size_t) {
    if (step == Step::kRenamed) most = std::max(most, openFiles());
    return Error();
  }});
  journal = owned.get();
  before = openFiles();
  const uint64_t syncs = journal->SyncCalls();
  std::vector<std::pair<std::string, std::string>> writes;
  for (int i = 0; i < kFiles; ++i) writes.emplace_back("f" + std::to_string(i), std::to_string(i));
  ASSERT_FALSE(journal->Atomic(Writes(writes)));
  EXPECT_LT(most, before + 300);
  ASSERT_FALSE(journal->Atomic(Writes({{"last", "1"}})));
  // Every file was still synced before the next replacement, and holds its content.
  EXPECT_GE(journal->SyncCalls() - syncs, static_cast<uint64_t>(kFiles));
  EXPECT_EQ(dir_.Get("f1499"), "1499");
}

// Each replacement swaps the staged file in, and the file it swapped out is written over by the
// next: one spare beside the journal while it is open, none after, and the journal's permission
// bits stay what the operator gave them. A spare that went away is not needed.
TEST_F(JournalTest, TheJournalFileBeforeTheLastIsWrittenOverByTheNextReplacement) {
  auto journal = Open();
  auto spares = [&] {
    std::vector<std::string> names;
    for (const std::string& name : dir_.Names()) {
      if (IsLeftoverOf(name, "journal.kvlj")) names.push_back(name);
    }
    return names;
  };
  ASSERT_FALSE(journal->Atomic(Writes({{"a", std::string(20000, '1')}})));
  EXPECT_TRUE(spares().empty());  // the first journal file had nothing to swap with
  ASSERT_EQ(::chmod((dir_ / "journal.kvlj").c_str(), 0640), 0);
  std::string spare;
  for (int i = 2; i <= 6; ++i) {
    // Shorter and longer records than the one the spare held.
    const std::string content(static_cast<size_t>(i % 2 == 0 ? 30000 : 100), static_cast<char>('0' + i));
    ASSERT_FALSE(journal->Atomic(Writes({{"a", content}})));
    ASSERT_EQ(spares().size(), 1u) << i;
    if (i > 2) {
      EXPECT_EQ(spares()[0], spare) << "the same spare is written over";
    }
    spare = spares()[0];
    auto records = StoredRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].writeIntents[0].content, content);
    EXPECT_EQ(dir_.Get("a"), content);
    EXPECT_EQ(dir_.Mode("journal.kvlj"), 0640u);
  }
  ASSERT_EQ(::unlink((dir_ / spare).c_str()), 0);
  ASSERT_FALSE(journal->Atomic(Writes({{"a", "after the spare went"}})));
  EXPECT_EQ(StoredRecords()[0].writeIntents[0].content, "after the spare went");
  EXPECT_EQ(spares().size(), 1u);
  journal.reset();
  EXPECT_THAT(dir_.Names(), ElementsAre("a", "journal.kvlj"));
}

// A fault hook that holds the first transaction to reach its step there until Resume.
class PauseOnce {
 public:
  explicit PauseOnce(Step step) : step_(step), resumed_(resume_.get_future().share()) {}
  std::function<Error(Step, size_t)> Hook() {
    return [this](Step step, size_t) {
      if (step == step_ && !paused_.exchange(true)) {
        reached_.set_value();
        resumed_.wait();
      }
      return Error();
    };
  }
  void WaitUntilReached() { reached_.get_future().wait(); }
  void Resume() { resume_.set_value(); }

 private:
  Step step_;
  std::atomic<bool> paused_{false};
  std::promise<void> reached_, resume_;
  std::shared_future<void> resumed_;
};

TEST_F(JournalTest, ConcurrentTransactionsAreRecordedInOrder) {
  PauseOnce pause(Step::kRecorded);
  auto journal = Open({.faultHook = pause.Hook()});
  auto first = std::async(std::launch::async, [&] { return journal->Atomic(Writes({{"first", "1"}})); });
  pause.WaitUntilReached();
  // The second flush carries the first, still pending, transaction ahead of its own.
  ASSERT_FALSE(journal->Atomic(Writes({{"second", "2"}})));
  auto records = StoredRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].writeIntents[0].path, "first");
  EXPECT_EQ(records[1].writeIntents[0].path, "second");
  pause.Resume();
  ASSERT_FALSE(first.get());
  EXPECT_EQ(dir_.Get("first"), "1");
}

// Reads the file at path through a transaction of the journal.
std::string ReadThrough(Journal& journal, const std::string& path) {
  std::string content;
  Error err = journal.Atomic([&](Transaction& tx) -> Error {
    auto got = tx.ReadFile(path);
    if (!got) return got.error();
    content = *got;
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
  return content;
}

// A commit's files are read back from what it performed; whoever writes past the journal makes it
// forget them, and so does a recovery.
TEST_F(JournalTest, TransactionsReadWhatTheLastCommitPerformed) {
  auto journal = Open();
  ASSERT_FALSE(journal->Recover());
  dir_.MakeDir("dir");
  ASSERT_FALSE(journal->Atomic(Writes({{"dir/a", "1"}, {"dir/b", "2"}, {"c", "3"}})));
  dir_.Put("dir/a", "changed past the journal");
  EXPECT_EQ(ReadThrough(*journal, "dir/a"), "1");
  journal->ForgetPerformed();
  EXPECT_EQ(ReadThrough(*journal, "dir/a"), "changed past the journal");

  ASSERT_FALSE(journal->Atomic(Writes({{"dir/a", "4"}, {"c", "5"}})));
  ASSERT_FALSE(journal->Atomic(Writes({}, {"dir"})));  // a removal forgets what lay below
  dir_.MakeDir("dir");
  dir_.Put("dir/a", "again");
  EXPECT_EQ(ReadThrough(*journal, "dir/a"), "again");
  dir_.Put("c", "past");
  EXPECT_EQ(ReadThrough(*journal, "c"), "5");
  ASSERT_FALSE(journal->Recover());
  EXPECT_EQ(ReadThrough(*journal, "c"), "past");
}

// Two commits performed side by side may write one file in either order; neither may leave what it
// wrote to be read back, since the other's bytes may be the ones on disk.
TEST_F(JournalTest, CommitsPerformedSideBySideLeaveTheDiskToBeRead) {
  PauseOnce pause(Step::kRenamed);
  auto journal = Open({.faultHook = pause.Hook()});
  ASSERT_FALSE(journal->Recover());
  // The first performs "1" and waits; the second performs "2" and commits; then the first commits.
  auto first = std::async(std::launch::async, [&] { return journal->Atomic(Writes({{"same", "1"}})); });
  pause.WaitUntilReached();
  ASSERT_FALSE(journal->Atomic(Writes({{"same", "2"}})));
  pause.Resume();
  ASSERT_FALSE(first.get());
  EXPECT_EQ(dir_.Get("same"), "2");
  EXPECT_EQ(ReadThrough(*journal, "same"), "2");
}

TEST(PerformedFilesTest, KeepsTheFilesUsedLatestWithinItsBound) {
  PerformedFiles files(10);
  files.Put("a", "1234");
  files.Put("b", "5678");
  ASSERT_EQ(files.Find("a"), "1234");  // a is now used later than b
  files.Put("c", "90ab");                // 12 bytes: b goes
  EXPECT_EQ(files.Find("b"), std::nullopt);
  EXPECT_EQ(files.Find("a"), "1234");
  EXPECT_EQ(files.Find("c"), "90ab");
  EXPECT_EQ(files.Bytes(), 8u);
  files.Put("a", "x");  // replaced, not added
  EXPECT_EQ(files.Bytes(), 5u);
  files.Put("d", std::string(11, 'd'));  // larger than the bound: not kept
  EXPECT_EQ(files.Find("d"), std::nullopt);
  EXPECT_EQ(files.Bytes(), 5u);

  PerformedFiles tree(100);
  for (const char* path : {"x", "x/1", "x/y/2", "xy/3", "z"}) tree.Put(path, "c");
  tree.RemoveBelow("x");
  for (const char* gone : {"x", "x/1", "x/y/2"}) EXPECT_EQ(tree.Find(gone), std::nullopt) << gone;
  for (const char* kept : {"xy/3", "z"}) EXPECT_EQ(tree.Find(kept), "c") << kept;
  tree.Clear();
  EXPECT_EQ(tree.Find("z"), std::nullopt);
  EXPECT_EQ(tree.Bytes(), 0u);
}

}  // namespace
}  // namespace korvala::old::storage::modules::journaling
