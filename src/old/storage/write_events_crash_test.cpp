// Crash safety of the write road, shown by killing processes: a child writes batches in a loop and
// tells the parent of each one WriteEvents acknowledged; the parent kills it with SIGKILL at a
// random moment (while it opens and recovers the store, or in the middle of a batch), reopens the
// store and checks that the acknowledged batches are all there, that every batch is whole, that the
// chain recomputes and that the indexes agree with the events. The next child carries on in the
// same directory, so recoveries are themselves interrupted too.
//
// A killed process loses nothing that reached the page cache, so the directory lives on tmpfs when
// there is one: the syncs cost nothing there, and the time goes into kills instead.
//
// KORVALA_CRASH_KILLS sets the number of kills (default 100) for longer manual runs;
// KORVALA_CRASH_SEED repeats a run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <gmock/gmock.h>

#include "old/fsutils/fsutils.hpp"
#include "old/storage/backup_testing.hpp"
#include "old/storage/filesystem_store.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage {
namespace {

using testing::MakeCandidate;
using utils::filesystemutils::TestDirectory;

// A private directory on /dev/shm when it is usable, else the usual temporary directory.
class CrashDirectory {
 public:
  CrashDirectory() {
    std::string pattern = "/dev/shm/korvala-crash-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    } else {
      fallback_.emplace();
      path_ = fallback_->Path();
    }
  }
  ~CrashDirectory() {
    if (!fallback_) (void)fsutils::RemoveAll(path_);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::optional<TestDirectory> fallback_;
};

int64_t EnvOr(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoll(text, nullptr, 10) : fallback;
}

// Batch b: between 1 and 12 events, spread over a few subjects and two types, each event's data
// naming its batch, its place and the batch's size.
std::vector<event::Candidate> MakeBatch(int64_t b) {
  std::mt19937_64 rng(static_cast<uint64_t>(b));
  int n = 1 + static_cast<int>(rng() % 12);
  std::vector<event::Candidate> batch;
  for (int i = 0; i < n; ++i) {
    std::string subject = "/crash/" + std::to_string(rng() % 5) + (rng() % 2 ? "/child" : "");
    std::string data = fmt::format(R"({{"batch":{},"i":{},"n":{},"pad":"{}"}})", b, i, n, std::string(rng() % 400, 'p'));
    batch.push_back(MakeCandidate(subject, data, rng() % 3 ? "io.korvala.crash.written" : "io.korvala.crash.other"));
  }
  return batch;
}

[[noreturn]] void RunWriter(const std::string& path, int64_t firstBatch, int ack) {
  auto store = testing::Open(path);
  if (!store) ::_exit(2);
  for (int64_t b = firstBatch;; ++b) {
    if (!(*store)->WriteEvents(MakeBatch(b), {})) ::_exit(3);
    if (::write(ack, &b, sizeof b) != sizeof b) ::_exit(4);
  }
}

int64_t Number(const shared::StoreItem& item, std::string_view key) {
  const json::Value* v = item.event.data.Object().Find(key);
  return v != nullptr && v->IsNumber() ? static_cast<int64_t>(v->AsNumber()) : -1;
}

TEST(WriteEventsCrash, KilledWriterLeavesWholeAcknowledgedBatches) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a forked child (the store's space watcher)";
#endif
  const int64_t kills = EnvOr("KORVALA_CRASH_KILLS", 100);
  const uint64_t seed = static_cast<uint64_t>(EnvOr("KORVALA_CRASH_SEED", std::random_device{}()));
  SCOPED_TRACE(::testing::Message() << "KORVALA_CRASH_SEED=" << seed);
  std::mt19937_64 rng(seed);
  CrashDirectory dir;

  int64_t nextBatch = 0;
  int64_t waited = 0, unacknowledgedButStored = 0;
  std::chrono::steady_clock::duration startup{};
  for (int64_t round = 0; round < kills; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      RunWriter(dir.Path(), nextBatch, fds[1]);
    }
    ::close(fds[1]);
    // One kill in four while the child opens and recovers the store; the others after its first
    // acknowledged batch, somewhere in the batches that follow.
    int64_t firstAck = -1;
    auto started = std::chrono::steady_clock::now();
    if (rng() % 4 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    } else {
      pollfd readable{fds[0], POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, 10000), 1) << "the writer acknowledged nothing for 10 s";
      ASSERT_EQ(::read(fds[0], &firstAck, sizeof firstAck), static_cast<ssize_t>(sizeof firstAck));
      startup += std::chrono::steady_clock::now() - started;
      ++waited;
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << WEXITSTATUS(status);

    int64_t lastAcknowledged = firstAck >= 0 ? firstAck : nextBatch - 1, b = 0;
    while (::read(fds[0], &b, sizeof b) == sizeof b) lastAcknowledged = b;
    ::close(fds[0]);

    auto store = testing::Open(dir.Path());
    ASSERT_TRUE(store) << store.error().Message();
    // A batch killed before its journal record may have made its new type directories already;
    // they stay empty, which verification reports as a finding and nothing else.
    IntegrityReport report = (*store)->VerifyIntegrity(Context::Background());
    ASSERT_FALSE(report.err) << report.err.Message();
    ASSERT_THAT(report.errors, ::testing::IsEmpty());
    ASSERT_THAT(report.findings, ::testing::Each(::testing::StartsWith("empty type directory ")));
    auto items = testing::ReadAllEvents(dir.Path());
    ASSERT_FALSE(testing::VerifyChain(items));
    ASSERT_EQ((*store)->MetricsManager().EventCount().value, static_cast<int64_t>(items.size()));

    // Whole batches in order, one time each; the one that was in flight may or may not be there.
    int64_t batch = -1;
    for (size_t k = 0; k < items.size();) {
      ++batch;
      int64_t n = Number(items[k], "n");
      ASSERT_GT(n, 0);
      ASSERT_LE(k + static_cast<size_t>(n), items.size()) << "batch " << batch << " is cut short";
      for (int64_t i = 0; i < n; ++i) {
        const shared::StoreItem& item = items[k + static_cast<size_t>(i)];
        ASSERT_EQ(Number(item, "batch"), batch);
        ASSERT_EQ(Number(item, "i"), i);
        ASSERT_EQ(item.event.time, items[k].event.time);
      }
      k += static_cast<size_t>(n);
    }
    ASSERT_GE(batch, lastAcknowledged) << "an acknowledged batch is lost";
    ASSERT_LE(batch, lastAcknowledged + 1);
    if (batch == lastAcknowledged + 1) ++unacknowledgedButStored;

    // The indexes agree: the latest event's subject is on its ID, and the store writes on.
    if (!items.empty()) {
      const shared::StoreItem& last = items.back();
      Preconditions onLatest{{}, {{last.event.subject, last.event.id}}};
      auto written = (*store)->WriteEvents(MakeBatch(batch + 1), onLatest);
      ASSERT_TRUE(written) << written.error().Message();
      ASSERT_EQ(written->front().event.id.Value(), last.event.id.Value() + 1);
      ++batch;
    }
    nextBatch = batch + 1;
  }
  // Every subject of the batches with its parents, nothing lost across the recoveries.
  EXPECT_EQ(testing::StoredSubjects(dir.Path()).size(), 12u);
  EXPECT_EQ(testing::StoredEventTypes(dir.Path()).size(), 2u);
  std::printf("%lld kills (%lld after the first batch of the round, which came %.1f ms after the fork on average), "
              "%lld batches; %lld in-flight batches were stored before their acknowledgement\n",
              static_cast<long long>(kills), static_cast<long long>(waited),
              waited ? std::chrono::duration<double, std::milli>(startup).count() / static_cast<double>(waited) : 0.0,
              static_cast<long long>(nextBatch), static_cast<long long>(unacknowledgedButStored));
}

// ---- Crashes at named points of one batch, and the faults the journal reports ----

using modules::journaling::Step;
using Peer = FileSystemStoreTestPeer;
constexpr int kCrashed = 77;

// Runs body in a forked child and gives its exit status; the child ends with kCrashed where a hook
// pulled the plug, with 0 when body returned, with 1 when it failed on its own.
int InChild(const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every file below the data directory with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  ForEachStoredEntry(root, [&](const std::string& path, const Result<std::string>* bytes) {
    if (bytes != nullptr) files[path] = *bytes ? **bytes : "<unreadable>";
  });
  return files;
}

std::vector<event::Candidate> BatchOf(std::initializer_list<std::pair<std::string_view, std::string_view>> events) {
  std::vector<event::Candidate> batch;
  for (auto [subject, type] : events) batch.push_back(MakeCandidate(subject, R"({"n":1})", type));
  return batch;
}

// Already on disk before the child starts, from a process that ended normally.
std::vector<event::Candidate> BaseBatch() { return BatchOf({{"/base", "io.korvala.crash.base"}}); }
// Written in the child before the one that crashes: its performs are not synced yet when the next
// batch replaces the journal.
std::vector<event::Candidate> FirstBatch() {
  return BatchOf({{"/one/a", "io.korvala.crash.one"}, {"/one/b", "io.korvala.crash.one"}});
}
// New subjects (so ledger and latest-of-type directories that no earlier batch made) and a new type.
std::vector<event::Candidate> CrashingBatch() {
  return BatchOf({{"/two/x/y", "io.korvala.crash.two"},
                  {"/two/z", "io.korvala.crash.two"},
                  {"/one/a", "io.korvala.crash.one"}});
}

// Reopens the store and checks it whole: the chain recomputes, every count and index agrees with
// the events, and the store writes on from the latest event.
// With leftDirectories, the only oddities allowed are the empty directories of a discarded batch.
void ExpectWholeStore(const std::string& path, size_t events, const std::vector<std::string>& subjects,
                      const std::vector<std::string>& types, bool leftDirectories = false) {
  auto store = testing::Open(path);
  ASSERT_TRUE(store) << store.error().Message();
  if (leftDirectories) {
    IntegrityReport report = (*store)->VerifyIntegrity(Context::Background());
    EXPECT_FALSE(report.err) << report.err.Message();
    EXPECT_THAT(report.errors, ::testing::IsEmpty());
    EXPECT_THAT(report.findings, ::testing::Each(::testing::StartsWith("empty type directory ")));
  } else {
    EXPECT_EQ(testing::IntegrityProblems(**store), "");
  }
  auto items = testing::ReadAllEvents(path);
  ASSERT_EQ(items.size(), events);
  EXPECT_FALSE(testing::VerifyChain(items));
  EXPECT_EQ((*store)->MetricsManager().EventCount().value, static_cast<int64_t>(events));
  EXPECT_EQ(Peer::NextID(**store), static_cast<int64_t>(events));
  EXPECT_EQ(testing::StoredSubjects(path), subjects);
  EXPECT_EQ(testing::StoredEventTypes(path), types);
  const shared::StoreItem& last = items.back();
  Preconditions onLatest{{}, {{last.event.subject, last.event.id}}};
  auto written = (*store)->WriteEvents(BatchOf({{"/after", "io.korvala.crash.after"}}), onLatest);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written->front().event.id.Value(), static_cast<int64_t>(events));
  EXPECT_EQ(written->front().event.predecessorHash, last.hash);
}

const std::vector<std::string> kSubjectsWithout = {"/", "/base", "/one", "/one/a", "/one/b"};
const std::vector<std::string> kSubjectsWith = {"/", "/base", "/one", "/one/a", "/one/b", "/two", "/two/x",
                                                "/two/x/y", "/two/z"};
const std::vector<std::string> kTypesWithout = {"io.korvala.crash.base", "io.korvala.crash.one"};
const std::vector<std::string> kTypesWith = {"io.korvala.crash.base", "io.korvala.crash.one", "io.korvala.crash.two"};

// How many times the crashing batch reaches each numbered step, counted on a store that does not
// crash.
std::map<Step, size_t> CountSteps(bool afterFirstBatch) {
  TestDirectory dir;
  std::map<Step, size_t> counts;
  bool counting = false;
  Hooks hooks;
  hooks.journalFaultHook = [&](Step step, size_t n) {
    if (counting) counts[step] = std::max(counts[step], n);
    return Error();
  };
  auto store = testing::Open(dir.Path(), hooks);
  if (!store || !(*store)->WriteEvents(BaseBatch(), {})) throw std::runtime_error("cannot write");
  if (afterFirstBatch && !(*store)->WriteEvents(FirstBatch(), {})) throw std::runtime_error("cannot write");
  counting = true;
  if (!(*store)->WriteEvents(CrashingBatch(), {})) throw std::runtime_error("cannot write");
  return counts;
}

// The child dies at one step of a batch, with or without a batch before it in the same process
// (whose performs the journal syncs only when the crashing batch replaces the journal). Up to the
// staging of the new journal the batch is gone and its IDs go to the next batch; from the moment
// the journal names it, it is all there after reopening, however few of its files had been
// renamed. Opening again changes nothing.
TEST(StoreCrash, EveryStepOfABatchIsAllOrNothing) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a forked child (the store's space watcher)";
#endif
  for (bool afterFirstBatch : {false, true}) {
    std::map<Step, size_t> counts = CountSteps(afterFirstBatch);
    ASSERT_GE(counts[Step::kPerformed], 10u) << "the batch touches fewer files than expected";
    struct Point {
      Step step;
      size_t n;
      bool present;
    };
    std::vector<Point> points = {
        {Step::kLogAppending, 0, false}, {Step::kLogTorn, 0, false}, {Step::kRecorded, 0, true}};
    for (size_t k = 1; k <= counts[Step::kStaged]; ++k) points.push_back({Step::kStaged, k, true});
    for (size_t k = 1; k <= counts[Step::kPerformed]; ++k) points.push_back({Step::kPerformed, k, true});

    for (const Point& point : points) {
      SCOPED_TRACE(::testing::Message() << (afterFirstBatch ? "second" : "first") << " batch of the process, step "
                                        << static_cast<int>(point.step) << " #" << point.n);
      CrashDirectory dir;
      {
        auto store = testing::Open(dir.Path());
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->WriteEvents(BaseBatch(), {}));
      }
      int status = InChild([&] {
        bool armed = false;
        Hooks hooks;
        hooks.journalFaultHook = [&](Step step, size_t n) {
          if (armed && step == point.step && n == point.n) ::_exit(kCrashed);
          return Error();
        };
        auto store = testing::OpenAnsweringOnceSynced(dir.Path(), hooks);
        if (!store) return false;
        if (afterFirstBatch && !(*store)->WriteEvents(FirstBatch(), {})) return false;
        Peer::Settle(**store);
        armed = true;
        return static_cast<bool>((*store)->WriteEvents(CrashingBatch(), {}));
      });
      ASSERT_EQ(status, kCrashed);

      const size_t before = 1 + (afterFirstBatch ? 2 : 0);
      {
        auto reopened = testing::Open(dir.Path());
        ASSERT_TRUE(reopened) << reopened.error().Message();
      }
      auto once = Snapshot(dir.Path());
      {
        auto reopened = testing::Open(dir.Path());
        ASSERT_TRUE(reopened) << reopened.error().Message();
      }
      EXPECT_TRUE(Snapshot(dir.Path()) == once) << "a second reopening changed files";

      const std::vector<std::string> firstAndCrashing = {"/",     "/base",   "/one",     "/one/a",
                                                         "/two", "/two/x", "/two/x/y", "/two/z"};
      if (point.present) {
        ExpectWholeStore(dir.Path(), before + 3, afterFirstBatch ? kSubjectsWith : firstAndCrashing, kTypesWith);
        continue;
      }
      // Gone, and its IDs are the next batch's.
      {
        auto store = testing::Open(dir.Path());
        ASSERT_TRUE(store);
        auto items = testing::ReadAllEvents(dir.Path());
        ASSERT_EQ(items.size(), before);
        const std::vector<std::string> subjects =
            afterFirstBatch ? kSubjectsWithout : std::vector<std::string>{"/", "/base"};
        EXPECT_EQ(testing::StoredSubjects(dir.Path()), subjects);
        auto again = (*store)->WriteEvents(CrashingBatch(), {});
        ASSERT_TRUE(again) << again.error().Message();
        EXPECT_EQ(again->front().event.id.Value(), static_cast<int64_t>(before));
      }
      if (afterFirstBatch) {
        ExpectWholeStore(dir.Path(), before + 3, kSubjectsWith, kTypesWith);
      } else {
        ExpectWholeStore(dir.Path(), before + 3, firstAndCrashing, kTypesWith);
      }
    }
  }
}

// A failure the journal reports, injected in the running process. A journal that could not be
// written leaves every file as it was, and the store writes on with new subjects and types (the
// trees were rolled back, not left ahead of their files). A failed rename leaves files half
// changed: no further write may build on them until the reopening completes the batch.
TEST(StoreCrash, InjectedJournalFailures) {
  struct Case {
    std::string name;
    Step step;
    size_t n;
    bool (*kind)(const Error&);
    bool writesRefused;
    bool present;
  };
  const Case cases[] = {
      {"log not appended", Step::kLogAppending, 0, modules::journaling::IsFlushError, false, false},
      {"second perform", Step::kPerformed, 2, nullptr, true, true},
      {"last staged file", Step::kStaged, 0, nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDirectory dir;
    size_t n = c.n;
    if (c.step == Step::kStaged) n = CountSteps(false)[Step::kStaged];
    {
      bool armed = false;
      Hooks hooks;
      hooks.journalFaultHook = [&](Step step, size_t k) {
        return armed && step == c.step && k == n ? Error::New("injected fault") : Error();
      };
      auto store = testing::OpenAnsweringOnceSynced(dir.Path(), hooks);
      ASSERT_TRUE(store);
      ASSERT_TRUE((*store)->WriteEvents(BaseBatch(), {}));
      Peer::Settle(**store);
      auto before = Snapshot(dir.Path());
      armed = true;
      auto written = (*store)->WriteEvents(CrashingBatch(), {});
      if (c.present) {
        // Its record is synced before the perform fails: the batch stands and is answered so,
        // and the failure halts writing once the perform has run.
        ASSERT_TRUE(written) << written.error().Message();
        Peer::Settle(**store);
      } else {
        ASSERT_FALSE(written);
        EXPECT_TRUE(Is(written.error(), UnexpectedError));
        EXPECT_TRUE(c.kind(written.error())) << written.error().Message();
      }
      armed = false;

      if (!c.writesRefused) {
        EXPECT_TRUE(Snapshot(dir.Path()) == before) << "a failed journal write changed files";
      }
      auto later = (*store)->WriteEvents(BatchOf({{"/new", "io.korvala.crash.new"}}), {});
      if (c.writesRefused) {
        ASSERT_FALSE(later);
        EXPECT_TRUE(Is(later.error(), OperationModeConflictsError));
      } else {
        ASSERT_TRUE(later) << later.error().Message();
        EXPECT_EQ(later->front().event.id.Value(), 1);
      }
    }
    if (c.present) {
      ExpectWholeStore(dir.Path(), 4, {"/", "/base", "/one", "/one/a", "/two", "/two/x", "/two/x/y", "/two/z"},
                       {"io.korvala.crash.base", "io.korvala.crash.one", "io.korvala.crash.two"});
    } else {
      // The discarded batch made its latest-of-type directories at once, and they stay, empty.
      ExpectWholeStore(dir.Path(), 2, {"/", "/base", "/new"}, {"io.korvala.crash.base", "io.korvala.crash.new"},
                       true);
    }
  }
}

// A journal file of the earlier format that is torn or garbled is not guessed at: the store does not
// open, and says why.
TEST(StoreCrash, DamagedJournalStopsTheOpening) {
  struct Case {
    std::string name;
    std::function<std::string(std::string)> damage;
    std::string cause;
  };
  const Case cases[] = {
      {"torn in the header", [](std::string b) { return b.substr(0, 20); }, "file header is incomplete"},
      {"torn in the body", [](std::string b) { return b.substr(0, b.size() - 7); }, "file checksum does not match"},
      {"garbled body", [](std::string b) { b[b.size() - 3] ^= 0x01; return b; }, "file checksum does not match"},
      {"garbled signature", [](std::string b) { b[0] = 'K'; return b; }, "file signature is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDirectory dir;
    {
      auto store = testing::Open(dir.Path());
      ASSERT_TRUE(store);
      ASSERT_TRUE((*store)->WriteEvents(BaseBatch(), {}));
    }
    modules::journaling::journalfile::TransactionRecord record;
    record.writeIntents.push_back({"indexes/extra", "written by an earlier program"});
    dir.Put("journal.kvlj", c.damage(modules::journaling::journalfile::EncodeFile({&record}).Bytes()));
    auto store = testing::Open(dir.Path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().Message(), "failed to initialize the store: failed to recover from journal: journal file " +
                                           Quote(dir / "journal.kvlj") + " is invalid: " + c.cause);
  }
}

// A restore writes without the journal: a crash part-way leaves what it wrote, also when only events
// files were written and no index knows them. The next start undoes it, and the restore goes
// through again.
TEST(StoreCrash, CrashedRestoreIsUndoneAtTheNextStart) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a forked child (the store's space watcher)";
#endif
  TestDirectory source;
  std::vector<BackupItem> backup;
  {
    auto store = testing::Open(source.Path());
    ASSERT_TRUE(store);
    for (int b = 0; b < 10; ++b) ASSERT_TRUE((*store)->WriteEvents(MakeBatch(b), {}));
    backup = testing::DrainBackup(**store);
  }
  struct Case {
    std::string name;
    RestoreStep step;
    int64_t after;  // events restored when the plug is pulled
  };
  const Case cases[] = {
      {"first run in the events files only", RestoreStep::kEventsWritten, 8},
      {"first run indexed", RestoreStep::kIndexed, 8},
      {"third run in the events files only", RestoreStep::kEventsWritten, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashDirectory dir;
    int status = InChild([&] {
      Hooks hooks;
      hooks.restoreBatchSize = 8;
      hooks.restoreFaultHook = [&](RestoreStep step, int64_t restored) {
        if (step == c.step && restored == c.after) ::_exit(kCrashed);
        return Error();
      };
      auto store = testing::Open(dir.Path(), hooks);
      return store && !testing::Restore(**store, backup);
    });
    ASSERT_EQ(status, kCrashed);
    auto store = testing::Open(dir.Path());
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_TRUE(Peer::IsStorePristine(**store).value());
    Error err = testing::Restore(**store, backup);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(testing::IntegrityProblems(**store), "");
    EXPECT_EQ(testing::ReadAllEvents(dir.Path()).size(), testing::ReadAllEvents(source.Path()).size());
  }
}

}  // namespace
}  // namespace korvala::old::storage
