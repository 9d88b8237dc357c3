// Crash safety, shown by killing processes: a child runs transactions and dies at an injected point
// (or by SIGKILL at a random moment); the parent recovers the directory and checks that every
// transaction is all or nothing and that recovering again changes nothing.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "old/storage/modules/journaling/journal.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage::modules::journaling {
namespace {

using transactions::Transaction;
using utils::filesystemutils::TestDirectory;

constexpr int kCrashed = 42;

// Every file below root (relative path → content) and every directory (path + "/" → "").
using Snapshot = std::map<std::string, std::string>;

Snapshot Take(const TestDirectory& dir, const std::string& relative = "") {
  Snapshot out;
  for (const std::string& name : dir.Names(relative)) {
    std::string path = relative.empty() ? name : relative + "/" + name;
    DIR* probe = ::opendir((dir / path).c_str());
    if (probe != nullptr) {
      ::closedir(probe);
      out[path + "/"] = "";
      out.merge(Take(dir, path));
    } else {
      out[path] = dir.Get(path);
    }
  }
  return out;
}

// The data files only: the log, a journal file and directories made at once are not part of a state.
Snapshot DataFiles(const TestDirectory& dir) {
  Snapshot all = Take(dir), out;
  for (auto& [path, content] : all) {
    if (path != "journal.kvlj" && !path.ends_with(".kvwl") && !path.ends_with("/")) out[path] = content;
  }
  return out;
}

// Runs body in a child process; returns its exit status (-signal when killed).
int InChild(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::unique_ptr<Journal> Open(const TestDirectory& dir, Journal::Options options = {}) {
  return NewJournal(fsutil::NewDirectory(dir.Path()), std::move(options));
}

Journal::Options CrashAt(Step at, size_t n) {
  return {.faultHook = [at, n](Step step, size_t k) {
    if (step == at && k == n) ::_exit(kCrashed);
    return Error();
  }};
}

// Recovers, then recovers once more in a fresh journal: the second pass must change nothing.
void RecoverTwice(const TestDirectory& dir) {
  ASSERT_FALSE(Open(dir)->Recover());
  Snapshot once = Take(dir);
  ASSERT_FALSE(Open(dir)->Recover());
  EXPECT_EQ(Take(dir), once);
}

struct CrashPoint {
  Step step;
  size_t n;
  bool survives;  // whether the transaction must be complete after recovery
};

std::string Name(const CrashPoint& p) {
  static const char* names[] = {"log appending", "log torn",           "recorded",    "staged",
                                "performed",     "removed",            "checkpoint files synced", "checkpointed"};
  return std::string(names[static_cast<int>(p.step)]) + " " + std::to_string(p.n);
}

// One transaction over a directory with existing files: two files replaced, one file created in a
// directory made by the executor, one file removed.
class SingleTransactionCrash : public ::testing::Test {
 protected:
  SingleTransactionCrash() {
    dir_.MakeDir("keep");
    dir_.Put("keep/a", "old a");
    dir_.Put("keep/b", "old b");
    dir_.Put("gone", "old gone");
    before_ = DataFiles(dir_);
    after_ = {{"keep/a", "new a"}, {"keep/b", "new b"}, {"new/c", "new c"}};
  }
  static Error Executor(Transaction& tx) {
    if (Error e = tx.Mkdir("new")) return e;
    if (Error e = tx.WriteFile("keep/a", "new a")) return e;
    if (Error e = tx.WriteFile("keep/b", "new b")) return e;
    if (Error e = tx.WriteFile("new/c", "new c")) return e;
    return tx.RemoveAll("gone");
  }

  TestDirectory dir_;
  Snapshot before_, after_;
};

TEST_F(SingleTransactionCrash, AllOrNothingAtEveryPoint) {
  const std::vector<CrashPoint> points = {
      {Step::kLogAppending, 0, false}, {Step::kLogTorn, 0, false},  {Step::kRecorded, 0, true},
      {Step::kStaged, 1, true},        {Step::kStaged, 2, true},    {Step::kStaged, 3, true},
      {Step::kPerformed, 1, true},     {Step::kPerformed, 2, true}, {Step::kPerformed, 3, true},
      {Step::kRemoved, 1, true},
  };
  for (const CrashPoint& point : points) {
    SCOPED_TRACE(Name(point));
    TestDirectory dir;
    dir.MakeDir("keep");
    dir.Put("keep/a", "old a");
    dir.Put("keep/b", "old b");
    dir.Put("gone", "old gone");
    int status = InChild([&] { (void)Open(dir, CrashAt(point.step, point.n))->Atomic(Executor); });
    ASSERT_EQ(status, kCrashed);
    RecoverTwice(dir);
    EXPECT_EQ(DataFiles(dir), point.survives ? after_ : before_);
  }
}

TEST_F(SingleTransactionCrash, CrashInsideTheExecutorLosesTheTransaction) {
  int status = InChild([&] {
    (void)Open(dir_)->Atomic([](Transaction& tx) {
      if (Error e = tx.WriteFile("keep/a", "new a")) return e;
      ::_exit(kCrashed);
      return Error();
    });
  });
  ASSERT_EQ(status, kCrashed);
  RecoverTwice(dir_);
  EXPECT_EQ(DataFiles(dir_), before_);
}

TEST_F(SingleTransactionCrash, CrashDuringRecoveryIsRecoveredAgain) {
  ASSERT_EQ(InChild([&] { (void)Open(dir_, CrashAt(Step::kPerformed, 1))->Atomic(Executor); }), kCrashed);
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(InChild([&] { (void)Open(dir_, CrashAt(Step::kPerformed, n))->Recover(); }), kCrashed) << n;
  }
  RecoverTwice(dir_);
  EXPECT_EQ(DataFiles(dir_), after_);
}

// Files to write (path, content) and paths to remove, in one transaction.
struct Change {
  std::vector<std::pair<std::string, std::string>> writes;
  std::vector<std::string> removes;
};

// In a child: runs the earlier changes, then the last one, during which the child dies at point.
// Then recovers the directory twice.
void CrashDuringLast(const TestDirectory& dir, const CrashPoint& point, const std::vector<Change>& earlier,
                     const Change& last) {
  int status = InChild([&] {
    bool armed = false;
    auto journal = Open(dir, {.faultHook = [&](Step step, size_t k) {
                                if (armed && step == point.step && k == point.n) ::_exit(kCrashed);
                                return Error();
                              }});
    auto apply = [&](const Change& change) {
      return journal->Atomic([&](Transaction& tx) {
        for (const auto& [path, content] : change.writes) {
          if (Error e = tx.WriteFile(path, content)) return e;
        }
        for (const std::string& path : change.removes) {
          if (Error e = tx.RemoveAll(path)) return e;
        }
        return Error();
      });
    };
    for (const Change& change : earlier) {
      if (apply(change)) ::_exit(1);
    }
    armed = true;
    if (apply(last)) ::_exit(1);
  });
  ASSERT_EQ(status, kCrashed);
  RecoverTwice(dir);
}

// The unsynced performs of a transaction stay redoable until a checkpoint has synced them: a crash
// anywhere in the second transaction leaves the first complete.
TEST(ConsecutiveTransactionsCrash, FirstSurvivesAndSecondIsAllOrNothing) {
  const Snapshot afterFirst = {{"a", "1a"}, {"b", "1b"}};
  const Snapshot afterSecond = {{"b", "2b"}, {"c", "2c"}};
  const std::vector<CrashPoint> points = {
      {Step::kLogAppending, 0, false}, {Step::kLogTorn, 0, false},  {Step::kRecorded, 0, true},
      {Step::kStaged, 1, true},        {Step::kStaged, 2, true},    {Step::kPerformed, 1, true},
      {Step::kPerformed, 2, true},     {Step::kRemoved, 1, true},
  };
  for (const CrashPoint& point : points) {
    SCOPED_TRACE(Name(point));
    TestDirectory dir;
    CrashDuringLast(dir, point, {{.writes = {{"a", "1a"}, {"b", "1b"}}}},
                    {.writes = {{"b", "2b"}, {"c", "2c"}}, .removes = {"a"}});
    EXPECT_EQ(DataFiles(dir), point.survives ? afterSecond : afterFirst);
  }
}

// A data directory an earlier program left with a pending journal file: its recovery killed at any
// file leaves it pending, and the next start completes it and removes it.
TEST(EarlierJournalCrash, AnInterruptedCompletionIsCompletedAgain) {
  const Snapshot done = {{"a", "new a"}, {"deep/b", std::string(9000, 'b')}};
  for (size_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    TestDirectory dir;
    dir.Put("a", "old a");
    dir.Put("c", "removed");
    journalfile::TransactionRecord record{.writeIntents = {{"a", "new a"}, {"deep/b", std::string(9000, 'b')}},
                                          .removeIntents = {{"c"}}};
    dir.Put("journal.kvlj", journalfile::EncodeFile({&record}).Bytes());
    ASSERT_EQ(InChild([&] { (void)Open(dir, CrashAt(Step::kPerformed, n))->Recover(); }), kCrashed);
    EXPECT_TRUE(dir.Exists("journal.kvlj"));
    RecoverTwice(dir);
    EXPECT_EQ(DataFiles(dir), done);
    EXPECT_FALSE(dir.Exists("journal.kvlj"));
  }
}

// A child writes generation g into every one of kFiles files per transaction, in a loop, until it
// is killed at a random moment. After recovery all files hold the same generation, and no
// temporary file is left.
TEST(KilledWriter, EveryFileHoldsTheSameGeneration) {
  constexpr int kFiles = 8;
  std::mt19937 random(12345);
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TestDirectory dir;
    dir.MakeDir("d");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      auto journal = Open(dir);
      for (int generation = 0;; ++generation) {
        Error err = journal->Atomic([&](Transaction& tx) {
          for (int f = 0; f < kFiles; ++f) {
            std::string content = std::to_string(generation) + std::string(static_cast<size_t>(f) * 1000, '.');
            if (Error e = tx.WriteFile("d/f" + std::to_string(f), std::move(content))) return e;
          }
          return Error();
        });
        if (err) ::_exit(1);
        if (generation == 0) {
          char byte = 1;
          (void)::write(ready[1], &byte, 1);
        }
      }
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // at least one generation is complete
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    RecoverTwice(dir);
    std::vector<std::string> names = dir.Names("d");
    ASSERT_EQ(names.size(), static_cast<size_t>(kFiles)) << "leftover or missing files";
    std::string generation;
    for (int f = 0; f < kFiles; ++f) {
      std::string content = dir.Get("d/f" + std::to_string(f));
      std::string g = content.substr(0, content.find('.'));
      EXPECT_EQ(content.size(), g.size() + static_cast<size_t>(f) * 1000);
      if (f == 0) generation = g;
      EXPECT_EQ(g, generation) << "file " << f;
    }
  }
}

}  // namespace
}  // namespace korvala::old::storage::modules::journaling
