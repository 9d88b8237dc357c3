#include "old/storage/modules/journaling/journal.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "old/fsutils/filepath.hpp"
#include "old/fsutils/fsutils.hpp"
#include "old/storage/modules/journaling/log/log.hpp"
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

  void PutJournal(const std::vector<journalfile::TransactionRecord>& records) {
    std::vector<const journalfile::TransactionRecord*> pointers;
    for (const auto& r : records) pointers.push_back(&r);
    dir_.Put("journal.kvlj", journalfile::EncodeFile(pointers).Bytes());
  }

  // The names in a directory without the log's files, which the checkpointer makes and resets on a
  // thread of its own.
  std::vector<std::string> DataNames(const std::string& at = "") {
    std::vector<std::string> names;
    for (const std::string& name : dir_.Names(at)) {
      if (!name.ends_with(".kvwl")) names.push_back(name);
    }
    return names;
  }
  bool HasLog() {
    return dir_.Exists(std::string(log::kFileNames[0])) || dir_.Exists(std::string(log::kFileNames[1]));
  }
  // Every valid record of both log files, in log order.
  std::vector<log::Record> LoggedRecords() {
    std::vector<std::pair<uint64_t, std::vector<log::Record>>> files;
    for (std::string_view name : log::kFileNames) {
      if (!dir_.Exists(std::string(name))) continue;
      auto parsed = log::Parse(dir_.Get(std::string(name)));
      EXPECT_TRUE(parsed) << parsed.error().Message();
      if (!parsed) continue;
      std::vector<log::Record> records;
      for (const log::ReadRecord& read : parsed->records) {
        auto record = log::Record::DecodePayload(read.payload);
        EXPECT_TRUE(record);
        if (record) records.push_back(std::move(*record));
      }
      files.emplace_back(parsed->epoch, std::move(records));
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<log::Record> all;
    for (auto& [epoch, records] : files) all.insert(all.end(), records.begin(), records.end());
    return all;
  }

  TestDirectory dir_;
};

constexpr int kCrashed = 77;

// Runs body in a forked child that then ends without a clean shutdown, as a killed process would;
// gives its exit status (kCrashed where a hook pulled the plug).
int InChild(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::function<Error(Step, size_t)> CrashAt(Step at, size_t n = 0) {
  return [at, n](Step step, size_t k) {
    if (step == at && k == n) ::_exit(kCrashed);
    return Error();
  };
}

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
  journal.reset();
  EXPECT_THAT(dir_.Names(), ElementsAre("a"));
}

TEST_F(JournalTest, AtomicLogsThenPerformsAndACleanShutdownLeavesNoLog) {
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
  EXPECT_EQ(dir_.Mode("kept"), 0640u);  // written in place: the permission bits stay
  EXPECT_FALSE(dir_.Exists("x"));
  EXPECT_FALSE(dir_.Exists("old"));
  EXPECT_THAT(DataNames(), ElementsAre("events", "kept"));
  EXPECT_TRUE(dir_.Exists(std::string(log::kFileNames[0])));
  EXPECT_GT(journal->Size().value(), 0);

  auto records = LoggedRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].madeDirectories, ElementsAre("events"));
  ASSERT_EQ(records[0].writes.size(), 3u);
  EXPECT_EQ(records[0].writes[0].path, "events/0.kvla");
  // Of a file that was there, only what differs: "old content" and "new content" share " content".
  EXPECT_EQ(records[0].writes[1].path, "kept");
  ASSERT_EQ(records[0].writes[1].ranges.size(), 1u);
  EXPECT_EQ(records[0].writes[1].ranges[0].bytes, "new");
  EXPECT_THAT(records[0].removals, ElementsAre("x", "old"));
  EXPECT_EQ(journal->Figures().journalFiles, 1u);

  journal.reset();
  EXPECT_FALSE(HasLog());
  EXPECT_THAT(dir_.Names(), ElementsAre("events", "kept"));
  EXPECT_EQ(dir_.Get("kept"), "new content");
}

// An append to a large file logs the bytes that changed, not the file.
TEST_F(JournalTest, ASmallChangeToALargeFileIsASmallRecord) {
  std::string content(100000, 'e');
  auto journal = Open();
  ASSERT_FALSE(journal->Atomic(Writes({{"events", content}})));
  const uint64_t first = journal->Figures().journalBytes;
  EXPECT_GT(first, content.size());
  content[20] = 'H';  // a header's checksum, say
  content += "one more line\n";
  ASSERT_FALSE(journal->Atomic(Writes({{"events", content}})));
  EXPECT_LT(journal->Figures().journalBytes - first, 200u);
  EXPECT_EQ(dir_.Get("events"), content);
  // Also when what the file held is not remembered, and when it shrinks.
  journal->ForgetPerformed();
  content.resize(5000);
  ASSERT_FALSE(journal->Atomic(Writes({{"events", content}})));
  EXPECT_EQ(dir_.Get("events"), content);
}

// A writer that names where it changed a file has those ranges recorded as named (a comparison of
// the files would never give a range wider than the change), and the file gets its bytes; ranges
// named against another buffer than the one the journal holds are not trusted; a writer that names
// too little is refused, in builds with assertions, before anything is logged.
TEST_F(JournalTest, TheRangesAWriterNamesAreRecordedAsNamed) {
  auto journal = Open();
  ASSERT_FALSE(journal->Atomic(Writes({{"f", std::string(10000, 'a')}})));
  int round = 0;
  auto changeAndName = [&](bool sameBase, std::vector<transactions::ByteRange> named, std::string& want) {
    return journal->Atomic([&, named](transactions::Transaction& tx) -> Error {
      auto base = tx.ReadFileShared("f");
      if (!base) return base.error();
      std::string next = **base;
      next.replace(100, 4, "R00" + std::to_string(++round));
      next += std::string(20, static_cast<char>('k' + round));
      want = next;
      auto from = sameBase ? *base : std::make_shared<const std::string>(**base);
      return tx.WriteFileShared("f", std::make_shared<const std::string>(next), from, named);
    });
  };
  struct Range {
    uint64_t offset;
    size_t length;
    bool operator==(const Range&) const = default;
  };
  auto lastRanges = [&] {
    std::vector<Range> out;
    const std::vector<log::Record> records = LoggedRecords();
    for (const log::Range& r : records.back().writes.at(0).ranges) out.push_back({r.offset, r.bytes.size()});
    return out;
  };
  std::string want;
  ASSERT_FALSE(changeAndName(true, {{96, 12}}, want));
  EXPECT_EQ(lastRanges(), (std::vector<Range>{{96, 12}, {10000, 20}}));
  EXPECT_EQ(dir_.Get("f"), want);

  ASSERT_FALSE(changeAndName(false, {{96, 12}}, want));
  size_t logged = 0;
  for (const Range& r : lastRanges()) logged += r.length;
  EXPECT_LE(logged, 24u) << "the named ranges were taken over another buffer";
  EXPECT_EQ(dir_.Get("f"), want);

#ifndef NDEBUG
  const size_t records = LoggedRecords().size();
  const std::string before = dir_.Get("f");
  Error err = changeAndName(true, {{0, 1}}, want);
  EXPECT_TRUE(err.Message().ends_with("a write named ranges that miss some of its changes")) << err.Message();
  EXPECT_EQ(dir_.Get("f"), before);
  EXPECT_EQ(LoggedRecords().size(), records);
#endif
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
  EXPECT_FALSE(HasLog());

  // The recorder's own refusals reach the caller the same way.
  err = journal->Atomic([](Transaction& tx) {
    if (Error e = tx.Remove("f")) return e;
    return tx.WriteFile("f", "again");
  });
  EXPECT_TRUE(IsRollbackError(err));
  EXPECT_THAT(err.Message(), HasSubstr("file \"f\" is already deleted in the same transaction"));
  EXPECT_EQ(dir_.Get("f"), "before");
}

// A process killed at any step of a commit: up to the record's sync the commit is gone, from then
// on it is all there after the next start, which leaves no log behind.
TEST_F(JournalTest, AKilledCommitIsAllOrNothing) {
  struct Point {
    Step step;
    size_t n;
    bool present;
  };
  const Point points[] = {{Step::kLogAppending, 0, false}, {Step::kLogTorn, 0, false}, {Step::kRecorded, 0, true},
                          {Step::kStaged, 1, true},        {Step::kStaged, 2, true},   {Step::kPerformed, 1, true},
                          {Step::kRemoved, 1, true}};
  for (const Point& point : points) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(point.step) << " #" << point.n);
    TestDirectory dir;
    dir.Put("a", std::string(5000, '0'));
    dir.Put("gone", "x");
    auto open = [&](Journal::Options options = {}) { return NewJournal(fsutil::NewDirectory(dir.Path()), options); };
    ASSERT_FALSE(open()->Atomic(Writes({{"base", "before the crash"}})));
    ASSERT_EQ(InChild([&] {
                auto journal = open({.faultHook = CrashAt(point.step, point.n)});
                (void)journal->Atomic([](Transaction& tx) {
                  if (Error e = tx.Mkdir("sub")) return e;
                  return Writes({{"a", std::string(5000, '1') + "grown"}, {"sub/b", "new"}}, {"gone"})(tx);
                });
              }),
              kCrashed);
    auto journal = open();
    ASSERT_FALSE(journal->Recover());
    EXPECT_EQ(dir.Get("base"), "before the crash");
    if (point.present) {
      EXPECT_EQ(dir.Get("a"), std::string(5000, '1') + "grown");
      EXPECT_EQ(dir.Get("sub/b"), "new");
      EXPECT_FALSE(dir.Exists("gone"));
    } else {
      EXPECT_EQ(dir.Get("a"), std::string(5000, '0'));
      EXPECT_FALSE(dir.Exists("sub/b"));
      EXPECT_TRUE(dir.Exists("gone"));
    }
    for (std::string_view name : log::kFileNames) EXPECT_FALSE(dir.Exists(std::string(name)));
    // And the store goes on from there.
    ASSERT_FALSE(journal->Atomic(Writes({{"a", "after"}})));
    EXPECT_EQ(dir.Get("a"), "after");
  }
}

// A checkpoint lets the log start anew; one killed at any step leaves every commit there.
TEST_F(JournalTest, CheckpointsKeepEveryCommitAcrossAKill) {
  for (Step step : {Step::kCheckpointFilesSynced, Step::kCheckpointed}) {
    SCOPED_TRACE(static_cast<int>(step));
    TestDirectory dir;
    auto open = [&](Journal::Options options = {}) { return NewJournal(fsutil::NewDirectory(dir.Path()), options); };
    ASSERT_EQ(InChild([&] {
                auto journal = open({.faultHook = CrashAt(step)});
                for (int i = 0; i < 5; ++i) (void)journal->Atomic(Writes({{"f" + std::to_string(i), "1"}, {"n", std::to_string(i)}}));
                (void)journal->Checkpoint();
              }),
              kCrashed);
    ASSERT_FALSE(open()->Recover());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(dir.Get("f" + std::to_string(i)), "1");
    EXPECT_EQ(dir.Get("n"), "4");
  }

  // Commits after a checkpoint go to the other log file; the first one's records no longer count.
  auto journal = Open({.checkpointInterval = std::chrono::hours(1)});
  ASSERT_FALSE(journal->Atomic(Writes({{"a", "1"}})));
  ASSERT_FALSE(journal->Atomic(Writes({{"a", "2"}})));
  ASSERT_FALSE(journal->Checkpoint());
  EXPECT_TRUE(LoggedRecords().empty());
  ASSERT_FALSE(journal->Atomic(Writes({{"a", "3"}})));
  auto records = LoggedRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].writes[0].ranges[0].bytes, "3");
  EXPECT_EQ(journal->Figures().checkpoints, 1u);
}

// A log that passes its size moves to the other file while a checkpoint syncs the first one's
// files; a crash anywhere then loses nothing, and the data directory ends up right.
TEST_F(JournalTest, ALongRunOfCommitsWrapsTheLogAndLosesNothing) {
  ASSERT_EQ(InChild([&] {
              auto journal = Open({.checkpointBytes = 8192, .checkpointInterval = std::chrono::milliseconds(5),
                                   .segmentBytes = 4096});
              for (int i = 0; i < 400; ++i) {
                std::string name = "f" + std::to_string(i % 37);
                if (journal->Atomic(Writes({{name, std::to_string(i)}, {"last", std::to_string(i)}}))) ::_exit(1);
              }
              ::_exit(kCrashed);
            }),
            kCrashed);
  ASSERT_FALSE(Open()->Recover());
  EXPECT_EQ(dir_.Get("last"), "399");
  for (int k = 0; k < 37; ++k) {
    int latest = 399 - ((399 - k) % 37);
    EXPECT_EQ(dir_.Get("f" + std::to_string(k)), std::to_string(latest)) << k;
  }
  EXPECT_FALSE(HasLog());
}

TEST_F(JournalTest, RecoverWithoutJournalDoesNothing) {
  dir_.Put("a", "x");
  ASSERT_FALSE(Open()->Recover());
  EXPECT_THAT(dir_.Names(), ElementsAre("a"));
}

// A journal file of the earlier format is performed, synced and removed, before anything else.
TEST_F(JournalTest, AJournalFileOfTheEarlierFormatIsCompletedAndRemoved) {
  dir_.Put("p", "stale");
  PutJournal({{.writeIntents = {{"p", "older"}, {"q", "only in the older"}}, .removeIntents = {{"r"}}},
              {.writeIntents = {{"p", "newer"}, {"deep/dir/s", "lost directories are made"}}}});
  dir_.Put("r", "removed");
  auto journal = Open();
  ASSERT_FALSE(journal->Recover());
  EXPECT_EQ(dir_.Get("p"), "newer");
  EXPECT_EQ(dir_.Get("q"), "only in the older");
  EXPECT_EQ(dir_.Get("deep/dir/s"), "lost directories are made");
  EXPECT_FALSE(dir_.Exists("r"));
  EXPECT_FALSE(dir_.Exists("journal.kvlj"));
  // Its contents are never performed again over newer files.
  ASSERT_FALSE(journal->Atomic(Writes({{"p", "newest"}})));
  journal.reset();
  ASSERT_FALSE(Open()->Recover());
  EXPECT_EQ(dir_.Get("p"), "newest");
}

TEST_F(JournalTest, DamagedJournalStopsRecovery) {
  PutJournal({{.writeIntents = {{"a", "x"}}}});
  std::string bytes = dir_.Get("journal.kvlj");
  bytes[bytes.size() - 1] ^= 0x20;
  dir_.Put("journal.kvlj", bytes);
  Error err = Open()->Recover();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "journal file " + Quote(dir_ / "journal.kvlj") + " is invalid: file checksum does not match");
  EXPECT_FALSE(dir_.Exists("a"));
}

TEST_F(JournalTest, DamagedLogStopsRecovery) {
  ASSERT_EQ(InChild([&] {
              auto journal = Open();
              for (int i = 0; i < 3; ++i) (void)journal->Atomic(Writes({{"a", std::to_string(i)}}));
              ::_exit(0);  // killed: no clean shutdown
            }),
            0);
  std::string name(log::kFileNames[0]);
  std::string bytes = dir_.Get(name);
  bytes[log::kRecordsOffset + log::kRecordHeaderSize + 3] ^= 0x01;  // inside the first record
  dir_.Put(name, bytes);
  Error err = Open()->Recover();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("log file " + Quote(dir_ / name) + " is invalid: log record at offset 4096 is corrupt"));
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

TEST_F(JournalTest, RecoveryMakesDirectoriesThatWereLost) {
  ASSERT_EQ(InChild([&] {
              auto journal = Open();
              (void)journal->Atomic([](Transaction& tx) {
                if (Error e = tx.Mkdir("indexes")) return e;
                if (Error e = tx.Mkdir("indexes/subjects")) return e;
                return tx.WriteFile("indexes/subjects/tree.kvlx", "tree");
              });
              ::_exit(0);  // killed: no clean shutdown
            }),
            0);
  // A power cut can lose a directory made at once but never synced.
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
  EXPECT_THAT(dir_.Names(), ElementsAre("events"));
}

TEST_F(JournalTest, FlushFailureLosesTheTransactionAndNothingElse) {
  bool failFlush = false;
  const Error diskFull = Error::New("no space left on device");
  auto journal = Open({.faultHook = [&](Step step, size_t) {
    return failFlush && step == Step::kLogAppending ? diskFull : Error();
  }});
  ASSERT_FALSE(journal->Atomic(Writes({{"a", "1"}})));

  failFlush = true;
  Error err = journal->Atomic(Writes({{"a", "2"}, {"b", "2"}}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsFlushError(err));
  EXPECT_TRUE(Is(err, diskFull));
  EXPECT_THAT(err.Message(), StartsWith("failed to record transactions: failed to flush the journal, the transaction is "
                                        "lost and the database can't continue to run: no space left on device"));
  EXPECT_EQ(dir_.Get("a"), "1");
  EXPECT_FALSE(dir_.Exists("b"));
  EXPECT_THAT(DataNames(), ElementsAre("a"));

  // The lost transaction is not carried into the log.
  failFlush = false;
  ASSERT_FALSE(journal->Atomic(Writes({{"c", "3"}})));
  auto records = LoggedRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].writes[0].path, "a");
  EXPECT_EQ(records[1].writes[0].path, "c");
}

TEST_F(JournalTest, WriteErrorRefusesChangesUntilRecovery) {
  dir_.Put("a", "0");
  dir_.Put("b", "0");
  const Error brokenDisk = Error::New("input/output error");
  bool fail = true;
  std::vector<std::string> reported;
  auto journal = Open({
      .onHalt = [&](const Error& err) { reported.push_back(err.Message()); },
      .faultHook = [&](Step step, size_t n) { return fail && step == Step::kPerformed && n == 1 ? brokenDisk : Error(); },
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

  // The log stays for the next start, which completes the failed batch; then changes go through again.
  journal.reset();
  EXPECT_TRUE(HasLog());
  auto restarted = Open();
  ASSERT_FALSE(restarted->Recover());
  EXPECT_EQ(dir_.Get("b"), "1");
  ASSERT_FALSE(restarted->Atomic(Writes({{"c", "2"}})));
  EXPECT_EQ(dir_.Get("c"), "2");
}

// A checkpoint that cannot sync the files halts the journal as a failed commit does: the halt is
// reported (the store closes its write gate on it) and changes are refused from then on.
TEST_F(JournalTest, AFailedCheckpointSyncHaltsTheJournal) {
  const Error brokenDisk = Error::New("input/output error");
  std::mutex mu;
  std::vector<std::string> reported;
  auto journal = Open({
      .onHalt =
          [&](const Error& err) {
            std::lock_guard lock(mu);
            reported.push_back(err.Message());
          },
      .faultHook = [&](Step step, size_t) { return step == Step::kCheckpointFilesSynced ? brokenDisk : Error(); },
      .checkpointInterval = std::chrono::milliseconds(5),
  });
  logging::SetSink([](std::string_view) {});
  ASSERT_FALSE(journal->Atomic(Writes({{"a", "1"}})));
  Error refused;
  for (int i = 0; i < 1000 && !refused; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(mu);
    if (!reported.empty()) refused = journal->Atomic(Writes({{"b", "2"}}));
  }
  logging::SetSink({});
  std::lock_guard lock(mu);
  ASSERT_EQ(reported.size(), 1u) << "the failed checkpoint was never reported";
  EXPECT_THAT(reported[0], HasSubstr("input/output error"));
  EXPECT_TRUE(Is(refused, ErrJournalFailed)) << refused.Message();
  EXPECT_FALSE(dir_.Exists("b"));
}

TEST_F(JournalTest, PerformFailureDuringRecoveryIsAWriteError) {
  dir_.Put("blocker", "a file where a directory should be");
  PutJournal({{.writeIntents = {{"blocker/f", "x"}}}});
  Error err = Open()->Recover();
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsWriteError(err));
  EXPECT_THAT(err.Message(), HasSubstr("attempt to recover: failed to recover: failed to write files: "));
}

// A single-file commit costs one sync: the log's. The files are synced by the checkpoint, each once
// however often it was written.
TEST_F(JournalTest, ACommitIsOneSyncAndACheckpointSyncsEachFileOnce) {
  auto journal = Open({.checkpointInterval = std::chrono::hours(1)});
  ASSERT_FALSE(journal->Atomic(Writes({{"warm", "x"}})));  // makes the log
  ASSERT_FALSE(journal->Checkpoint());
  const uint64_t before = journal->SyncCalls();
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(journal->Atomic(Writes({{"a", std::to_string(i)}, {"b", "x" + std::to_string(i)}})));
  EXPECT_EQ(journal->SyncCalls() - before, 20u);
  const uint64_t atCheckpoint = journal->SyncCalls();
  ASSERT_FALSE(journal->Checkpoint());
  // a and b, the directory their first writes made entries in, then the used log file's reset:
  // two syncs (the first record's place, then its header).
  EXPECT_EQ(journal->SyncCalls() - atCheckpoint, 2u + 1u + 2u);
}

// A transaction of many files does not keep a descriptor open per file until its checkpoint: a
// store under a low open-files limit would fail the perform half-way.
TEST_F(JournalTest, ALargeTransactionKeepsFewFilesOpen) {
  auto openFiles = [] {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.exists() ? 1 : 0;
    return n;
  };
  constexpr int kFiles = 1500;
  size_t before = 0, most = 0;
  auto journal = Open({.faultHook = [&](Step step, size_t) {
    if (step == Step::kPerformed) most = std::max(most, openFiles());
    return Error();
  }});
  before = openFiles();
  const uint64_t syncs = journal->SyncCalls();
  std::vector<std::pair<std::string, std::string>> writes;
  for (int i = 0; i < kFiles; ++i) writes.emplace_back("f" + std::to_string(i), std::to_string(i));
  ASSERT_FALSE(journal->Atomic(Writes(writes)));
  EXPECT_LT(most, before + 600);
  ASSERT_FALSE(journal->Checkpoint());
  // Every file was synced by the checkpoint's end, and holds its content.
  EXPECT_GE(journal->SyncCalls() - syncs, static_cast<uint64_t>(kFiles));
  EXPECT_EQ(dir_.Get("f1499"), "1499");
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

// Commits are performed in the order of their records: a second one waits for the first's perform.
TEST_F(JournalTest, ConcurrentTransactionsArePerformedInLogOrder) {
  PauseOnce pause(Step::kRecorded);
  auto journal = Open({.faultHook = pause.Hook()});
  auto first = std::async(std::launch::async, [&] { return journal->Atomic(Writes({{"same", "1"}, {"first", "1"}})); });
  pause.WaitUntilReached();
  auto second = std::async(std::launch::async, [&] { return journal->Atomic(Writes({{"same", "2"}})); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  pause.Resume();
  ASSERT_FALSE(first.get());
  ASSERT_FALSE(second.get());
  EXPECT_EQ(dir_.Get("same"), "2");
  auto records = LoggedRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].writes[0].ranges[0].bytes, "1");
  EXPECT_EQ(records[1].writes[0].ranges[0].bytes, "2");
}

// A commit that only rewrites files lets the next one be built while its record syncs and its
// files are performed: the next executor reads the files as the first writes them, and the next
// record waits for the first perform.
TEST_F(JournalTest, TheNextCommitIsBuiltBesideOneThatOnlyRewritesFiles) {
  dir_.Put("a", "0");
  dir_.Put("b", "0");
  PauseOnce pause(Step::kRecorded);
  auto journal = Open({.faultHook = pause.Hook()});
  std::future<Error> second;
  std::promise<std::string> seen;
  auto onRecorded = [&](const log::Record& record) {
    EXPECT_EQ(record.writes.size(), 1u);
    second = std::async(std::launch::async, [&] {
      return journal->Atomic([&](Transaction& tx) -> Error {
        auto a = tx.ReadFile("a");
        if (!a) return a.error();
        seen.set_value(*a);
        return tx.WriteFile("b", *a + " seen");
      });
    });
    return true;
  };
  auto first = std::async(std::launch::async, [&] { return journal->Atomic(Writes({{"a", "1"}}), onRecorded); });
  pause.WaitUntilReached();
  // Built, with the first commit synced and not yet performed.
  EXPECT_EQ(seen.get_future().get(), "1");
  EXPECT_EQ(dir_.Get("a"), "0");
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  pause.Resume();
  ASSERT_FALSE(first.get());
  ASSERT_FALSE(second.get());
  EXPECT_EQ(dir_.Get("a"), "1");
  EXPECT_EQ(dir_.Get("b"), "1 seen");
  auto records = LoggedRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].writes[0].path, "a");
  EXPECT_EQ(records[1].writes[0].path, "b");
  EXPECT_EQ(journal->Figures().builtBeside, 1u);
}

// Listings and existence are the disk's: a commit that makes a file or a directory, or removes one,
// is never read ahead of its perform.
TEST_F(JournalTest, OnlyACommitThatRewritesExistingFilesIsReadAhead) {
  struct Case {
    std::string name;
    TransactionExecutor executor;
    bool readAhead;
  };
  dir_.Put("kept", "0");
  dir_.Put("gone", "0");
  const std::vector<Case> cases = {
      {"rewrites", Writes({{"kept", "1"}}), true},
      {"makes a file", Writes({{"kept", "2"}, {"new", "1"}}), false},
      {"removes", Writes({{"kept", "3"}}, {"gone"}), false},
      {"makes a directory",
       [](Transaction& tx) {
         if (Error err = tx.Mkdir("made")) return err;
         return tx.WriteFile("kept", "4");
       },
       false},
  };
  auto journal = Open();
  for (const Case& c : cases) {
    int asked = 0;
    ASSERT_FALSE(journal->Atomic(c.executor, [&](const log::Record&) {
      ++asked;
      return false;
    })) << c.name;
    EXPECT_EQ(asked, c.readAhead ? 1 : 0) << c.name;
  }
  EXPECT_EQ(dir_.Get("kept"), "4");
  EXPECT_EQ(journal->Figures().builtBeside, 0u);
}

// The record of a commit built beside another stands on that one: when the first fails after its
// record was written, the journal halts and the second is refused, with nothing of it on disk.
TEST_F(JournalTest, ACommitBuiltBesideOneThatFailsIsRefused) {
  dir_.Put("a", "0");
  const Error brokenDisk = Error::New("input/output error");
  std::promise<void> built;
  auto journal = Open({.faultHook = [&](Step step, size_t) {
    if (step != Step::kRecorded) return Error();
    built.get_future().wait();
    return brokenDisk;
  }});
  std::future<Error> second;
  auto onRecorded = [&](const log::Record&) {
    second = std::async(std::launch::async, [&] {
      return journal->Atomic([&](Transaction& tx) -> Error {
        built.set_value();
        return tx.WriteFile("b", "built on a = " + tx.ReadFile("a").value_or("?"));
      });
    });
    return true;
  };
  logging::SetSink([](std::string_view) {});
  Error first = journal->Atomic(Writes({{"a", "1"}}), onRecorded);
  Error err = second.get();
  logging::SetSink({});
  EXPECT_TRUE(IsWriteError(first)) << first.Message();
  EXPECT_TRUE(Is(err, ErrJournalFailed)) << err.Message();
  EXPECT_FALSE(dir_.Exists("b"));
  ASSERT_EQ(LoggedRecords().size(), 1u);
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
  ASSERT_FALSE(journal->Quiesce());
  EXPECT_EQ(ReadThrough(*journal, "dir/a"), "changed past the journal");

  ASSERT_FALSE(journal->Atomic(Writes({{"dir/a", "4"}, {"c", "5"}})));
  ASSERT_FALSE(journal->Atomic(Writes({}, {"dir"})));  // a removal forgets what lay below
  dir_.MakeDir("dir");
  dir_.Put("dir/a", "again");
  EXPECT_EQ(ReadThrough(*journal, "dir/a"), "again");
  dir_.Put("c", "past");
  EXPECT_EQ(ReadThrough(*journal, "c"), "5");
  // Checkpointed first: a recovery replays every record since the last checkpoint.
  ASSERT_FALSE(journal->Checkpoint());
  ASSERT_FALSE(journal->Recover());
  EXPECT_EQ(ReadThrough(*journal, "c"), "past");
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
  // A held plain file goes alone; a path not held is still forgotten with all below it.
  tree.Put("w", "c");
  tree.Put("v/1", "c");
  tree.RemoveBelow("w", true);
  tree.RemoveBelow("v", true);
  for (const char* gone : {"w", "v/1"}) EXPECT_EQ(tree.Find(gone), std::nullopt) << gone;
  EXPECT_EQ(tree.Find("z"), "c");
  tree.Clear();
  EXPECT_EQ(tree.Find("z"), std::nullopt);
  EXPECT_EQ(tree.Bytes(), 0u);
}

}  // namespace
}  // namespace korvala::old::storage::modules::journaling
