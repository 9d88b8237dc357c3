// Power cuts at random points of the write road, checkpoints, restores and recoveries: what a cut
// leaves (synced data, some of the unsynced pages and directory entries) must open as a whole store
// that holds every acknowledged event and no part of any other batch. KORVALA_POWER_CUTS sets how
// many cuts each test makes (make soak makes thousands), KORVALA_POWER_CUT_SEED the first seed.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "old/storage/backup_testing.hpp"
#include "old/storage/power_cut_testing.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage {
namespace {

using namespace std::chrono_literals;
using modules::journaling::Step;
using testing::MakeCandidate;
using testing::PowerCutFiles;
using utils::filesystemutils::TestDirectory;

uint64_t FromEnvironment(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

uint64_t Cuts(uint64_t fallback) { return FromEnvironment("KORVALA_POWER_CUTS", fallback); }
uint64_t FirstSeed() { return FromEnvironment("KORVALA_POWER_CUT_SEED", 1); }
std::string SeedTrace(uint64_t seed) {
  return fmt::format("seed {} (KORVALA_POWER_CUT_SEED={} KORVALA_POWER_CUTS=1 repeats it)", seed, seed);
}

// A data directory below a test directory of its own, so that the layer's place for removed files
// beside it goes with the test directory too.
struct DataDirectory {
  DataDirectory() : path(dir.Path() + "/data") {
    if (::mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path);
  }
  TestDirectory dir;
  const std::string path;
};

// Small logs: a checkpoint every few commits and log switches all along.
Hooks SmallJournal() {
  Hooks hooks;
  hooks.journalCheckpointBytes = 2048;
  hooks.journalCheckpointInterval = 2ms;
  hooks.journalSegmentBytes = 4096;
  return hooks;
}

std::unique_ptr<FileSystemStore> OpenOrNull(const std::string& path, Hooks hooks = SmallJournal()) {
  auto opened = testing::OpenAnsweringOnceSynced(path, std::move(hooks));
  if (!opened) return nullptr;
  return std::move(*opened);
}

// A batch as its writer saw it: acknowledged with the stored items, or failed (then it may be
// there as a whole, or not at all).
struct Batch {
  size_t size = 0;
  std::optional<std::vector<shared::StoreItem>> stored;
};

// The batch and position an event was written with, from its data {"b":batch,"i":position}.
std::pair<int, int> Origin(const shared::StoreItem& item) {
  std::string text;
  (void)item.event.data.AppendCanonical(text);
  int b = -1, i = -1;
  if (std::sscanf(text.c_str(), R"({"b":%d,"i":%d})", &b, &i) != 2) return {-1, -1};
  return {b, i};
}

// Writes batches of 1 to 4 events (now and then 40) over several subjects, one writer at a time or
// three at once (their requests then commit as a group), until a write fails or rounds are done.
void WriteBatches(FileSystemStore& store, std::mt19937_64& rng, int rounds, std::map<int, Batch>& batches) {
  std::mutex mu;
  bool failed = false;
  auto write = [&](int number, size_t size) {
    std::vector<event::Candidate> candidates;
    for (size_t i = 0; i < size; ++i) {
      std::string subject = fmt::format("/s{}/{}", (number + i) % 5, (number * 7 + i) % 3);
      candidates.push_back(MakeCandidate(subject, fmt::format(R"({{"b":{},"i":{}}})", number, i)));
    }
    auto stored = store.WriteEvents(std::move(candidates), {});
    std::lock_guard lock(mu);
    if (stored) {
      batches[number].stored = std::move(*stored);
    } else {
      failed = true;
    }
  };
  int next = static_cast<int>(batches.size());
  for (int round = 0; round < rounds && !failed; ++round) {
    const int writers = rng() % 3 == 0 ? 3 : 1;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      const int number = next++;
      const size_t size = rng() % 10 == 0 ? 40 : 1 + rng() % 4;
      {
        // The writers started before this one fill in their batches meanwhile.
        std::lock_guard lock(mu);
        batches[number].size = size;
      }
      if (writers == 1) {
        write(number, size);
      } else {
        threads.emplace_back(write, number, size);
      }
    }
    for (std::thread& t : threads) t.join();
  }
}

// A reader beside the workload, streaming whole-store reads and backups in turn until stopped. A
// stream that ends clean holds the events from 0 without a gap; one that fails must fail because
// the power went (or, where allowed, because a restore took the store). Either way it must end: the
// join in Stop waits for every stream of it.
class Reader {
 public:
  Reader(FileSystemStore& store, const PowerCutFiles& files, bool restoring = false)
      : store_(store), files_(files), restoring_(restoring), thread_([this] { Run(); }) {}
  ~Reader() { Stop(); }

  // Ends the reads and reports what went wrong in them to the test.
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    for (const std::string& failure : failures_) ADD_FAILURE() << failure;
  }
  int clean = 0;    // streams read to their end
  int ended = 0;    // streams ended with an error once the power was gone
  int refused = 0;  // streams refused at the start once it was gone

 private:
  void Run() {
    for (int n = 0; !stop_; ++n) {
      std::vector<int64_t> ids;
      Error err;
      bool opened = true;
      if (n % 2 == 0) {
        auto queue = store_.ReadEvents(Context::Background(), event::Subject::Root(), {.recursive = true});
        if (!queue) {
          err = queue.error();
          opened = false;
        } else {
          while (auto item = queue->Receive(Context::Background())) {
            if (item->err) err = item->err;
            else ids.push_back(item->item.event.id.Value());
          }
        }
      } else {
        Queue<BackupItem> backup = store_.BackupEverything(Context::Background());
        while (auto item = backup.Receive(Context::Background())) {
          if (item->type == BackupItemTypeError) err = Error::New(std::get<std::string>(item->payload));
          if (item->type == BackupItemTypeEvent) ids.push_back(std::get<shared::StoreItem>(item->payload).event.id.Value());
        }
      }
      if (!err) {
        for (size_t i = 0; i < ids.size(); ++i) {
          if (ids[i] != static_cast<int64_t>(i)) {
            failures_.push_back(fmt::format("stream {}: event {} at {}", n, ids[i], i));
            break;
          }
        }
        ++clean;
        continue;
      }
      // The power went before the error was seen, so IsCut is already true for an error it made.
      if (!files_.IsCut() && !restoring_) failures_.push_back(fmt::format("stream {} before the cut: {}", n, err.Message()));
      ++(opened ? ended : refused);
      std::this_thread::sleep_for(1ms);
    }
  }

  FileSystemStore& store_;
  const PowerCutFiles& files_;
  const bool restoring_;
  std::atomic<bool> stop_{false};
  std::vector<std::string> failures_;
  std::thread thread_;
};

// Whole by the store's own checks. A batch cut short before its log record may have made its new
// type directories already; they stay empty, which verification reports as a finding, no more.
void ExpectWhole(FileSystemStore& store) {
  IntegrityReport report = store.VerifyIntegrity(Context::Background());
  EXPECT_FALSE(report.err) << report.err.Message();
  for (const Error& err : report.errors) ADD_FAILURE() << "damage: " << err.Message();
  for (const std::string& finding : report.findings) {
    EXPECT_TRUE(finding.starts_with("empty type directory ")) << "finding: " << finding;
  }
}

// The store after the cut holds every acknowledged batch as it was acknowledged and every other
// one wholly or not at all, numbered without a gap, chained, and whole by its own checks; and it
// takes the next write.
void ExpectSurvivors(const std::string& path, const std::map<int, Batch>& batches) {
  auto opened = testing::Open(path, SmallJournal());
  ASSERT_TRUE(opened) << opened.error().Message();
  FileSystemStore& store = **opened;
  const std::vector<shared::StoreItem> items = testing::ReadAllEvents(path);
  std::map<int, std::vector<shared::StoreItem>> found;
  for (size_t at = 0; at < items.size(); ++at) {
    ASSERT_EQ(items[at].event.id.Value(), static_cast<int64_t>(at));
    auto [b, i] = Origin(items[at]);
    ASSERT_TRUE(batches.contains(b)) << "event " << at << " is of no batch written";
    ASSERT_EQ(i, static_cast<int>(found[b].size())) << "batch " << b << " is out of order";
    found[b].push_back(items[at]);
  }
  for (const auto& [number, batch] : batches) {
    const auto it = found.find(number);
    if (batch.stored) {
      ASSERT_NE(it, found.end()) << "acknowledged batch " << number << " is lost";
      EXPECT_EQ(it->second, *batch.stored) << "acknowledged batch " << number << " differs";
    } else if (it != found.end()) {
      EXPECT_EQ(it->second.size(), batch.size) << "batch " << number << " is there in part";
    }
  }
  EXPECT_FALSE(testing::VerifyChain(items));
  ExpectWhole(store);
  std::vector<event::Candidate> one;
  one.push_back(MakeCandidate("/after", "{}"));
  auto written = store.WriteEvents(std::move(one), {});
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written->front().event.id.Value(), static_cast<int64_t>(items.size()));
}

// After the first cut's state is laid down, a second cut may come while the next opening replays
// the log; the opening after that must then find everything still.
void Recover(PowerCutFiles& files, const std::string& path, std::mt19937_64& rng, bool cutAgain) {
  if (cutAgain) {
    files.CutAfter(1 + rng() % 400);
    OpenOrNull(path).reset();
  }
  files.Materialise();
}

struct Tally {
  int cut = 0, cutInRecovery = 0, unsyncedAtCut = 0;
  int readsClean = 0, readsEnded = 0, readsRefused = 0;

  void Add(Reader& reader) {
    reader.Stop();
    readsClean += reader.clean;
    readsEnded += reader.ended;
    readsRefused += reader.refused;
  }
};

void ReportTally(const char* what, uint64_t runs, const Tally& t) {
  std::printf("%s: %llu runs, %d cut before the store closed, %d recoveries cut, %d with unsynced changes at the cut; "
              "reads and backups beside: %d whole, %d ended by the cut, %d refused after it\n",
              what, static_cast<unsigned long long>(runs), t.cut, t.cutInRecovery, t.unsyncedAtCut, t.readsClean,
              t.readsEnded, t.readsRefused);
}

// One workload under the layer, with its reader: how many file calls it makes, so that cut points
// can spread over it.
uint64_t CallsOfWriting(int rounds) {
  DataDirectory data;
  const std::string& path = data.path;
  PowerCutFiles files(path, 0);
  std::map<int, Batch> batches;
  std::mt19937_64 rng(0);
  {
    auto store = OpenOrNull(path);
    if (!store) throw std::runtime_error("cannot open a store");
    Reader reader(*store, files);
    WriteBatches(*store, rng, rounds, batches);
  }
  return files.Calls();
}

// After a clean close nothing is left that a power cut could take back: the index files and
// directories the first opening makes are synced as well as everything the journal wrote.
TEST(PowerCut, NothingIsLeftUnsyncedAfterACleanClose) {
  DataDirectory data;
  const std::string& path = data.path;
  PowerCutFiles files(path, 1);
  OpenOrNull(path).reset();
  EXPECT_EQ(files.Pending(), "") << "after the first opening";
  std::map<int, Batch> batches;
  std::mt19937_64 rng(1);
  {
    auto store = OpenOrNull(path);
    ASSERT_TRUE(store);
    WriteBatches(*store, rng, 5, batches);
  }
  EXPECT_EQ(files.Pending(), "") << "after writes";
  files.Materialise();
  ASSERT_NO_FATAL_FAILURE(ExpectSurvivors(path, batches));
}

TEST(PowerCut, TheWriteRoadLosesNoAcknowledgedEventAndLeavesNoBatchInPart) {
  constexpr int kRounds = 30;
  const uint64_t calls = CallsOfWriting(kRounds);
  ASSERT_GT(calls, 500u);
  const uint64_t runs = Cuts(8);
  Tally tally;
  for (uint64_t seed = FirstSeed(); seed < FirstSeed() + runs; ++seed) {
    SCOPED_TRACE(SeedTrace(seed));
    std::mt19937_64 rng(seed);
    DataDirectory data;
    const std::string& path = data.path;
    std::map<int, Batch> batches;
    {
      PowerCutFiles files(path, seed);
      // Some stores start with events that were synced before the layer came.
      if (seed % 2 == 0) {
        auto store = OpenOrNull(path);
        ASSERT_TRUE(store);
        WriteBatches(*store, rng, 3, batches);
        store.reset();
        files.Materialise();
        for (auto& [number, batch] : batches) ASSERT_TRUE(batch.stored) << "batch " << number;
      }
      files.CutAfter(1 + rng() % calls);
      {
        auto store = OpenOrNull(path);
        if (store) {
          Reader reader(*store, files);
          WriteBatches(*store, rng, kRounds, batches);
          tally.Add(reader);
        }
        tally.cut += files.IsCut();
        tally.unsyncedAtCut += files.Unsynced() > 0;
      }
      const bool again = seed % 3 == 0;
      tally.cutInRecovery += again;
      Recover(files, path, rng, again);
      ASSERT_NO_FATAL_FAILURE(ExpectSurvivors(path, batches));
    }
  }
  ReportTally("write road", runs, tally);
}

// The cut comes a few calls into a checkpoint: after its files' syncs, or after everything was
// synced and before the log is reset.
TEST(PowerCut, ACheckpointCutShortLosesNothing) {
  const uint64_t runs = Cuts(8);
  int cutInCheckpoint = 0;
  Tally tally;
  for (uint64_t seed = FirstSeed(); seed < FirstSeed() + runs; ++seed) {
    SCOPED_TRACE(SeedTrace(seed));
    std::mt19937_64 rng(seed);
    DataDirectory data;
    const std::string& path = data.path;
    std::map<int, Batch> batches;
    {
      PowerCutFiles files(path, seed);
      const Step at = seed % 2 == 0 ? Step::kCheckpointFilesSynced : Step::kCheckpointed;
      const int skip = static_cast<int>(rng() % 4);
      const uint64_t after = rng() % 30;
      std::atomic<int> seen = 0;
      Hooks hooks = SmallJournal();
      hooks.journalFaultHook = [&](Step step, size_t) {
        if (step == at && seen.fetch_add(1) == skip) files.CutAfter(after);
        return Error();
      };
      {
        auto store = OpenOrNull(path, hooks);
        ASSERT_TRUE(store);
        Reader reader(*store, files);
        WriteBatches(*store, rng, 40, batches);
        tally.Add(reader);
        cutInCheckpoint += files.IsCut();
      }
      Recover(files, path, rng, seed % 4 == 1);
      ASSERT_NO_FATAL_FAILURE(ExpectSurvivors(path, batches));
    }
  }
  std::printf("checkpoint: %llu runs, %d cut inside a checkpoint while writing; reads and backups beside: %d whole, "
              "%d ended by the cut, %d refused after it\n",
              static_cast<unsigned long long>(runs), cutInCheckpoint, tally.readsClean, tally.readsEnded,
              tally.readsRefused);
  EXPECT_GT(cutInCheckpoint, 0);
}

// The layer, cutting the power at the first sync of one file.
class CutAtSyncOf : public PowerCutFiles {
 public:
  CutAtSyncOf(std::string root, std::string file) : PowerCutFiles(std::move(root), 0), file_(std::move(file)) {}
  int Fdatasync(int fd) override {
    struct stat st, target;
    if (::fstat(fd, &st) == 0 && ::stat(file_.c_str(), &target) == 0 && st.st_ino == target.st_ino) CutAfter(0);
    return PowerCutFiles::Fdatasync(fd);
  }

 private:
  const std::string file_;
};

// A commit that finds the log full moves on to the other file itself; the checkpoint that follows
// must not reset the file it left before the files its records changed are synced. The power goes
// at that checkpoint's first file sync and takes everything unsynced.
TEST(PowerCut, ACheckpointAfterACommitSwitchedLogsKeepsTheLeftLogUntilItsFilesAreSynced) {
  using modules::journaling::Journal;
  using modules::journaling::log::kFileNames;
  DataDirectory data;
  const std::string& path = data.path;
  auto write = [](std::string file, std::string content) {
    return [file, content](transactions::Transaction& tx) { return tx.WriteFile(file, content); };
  };
  {
    CutAtSyncOf files(path, path + "/a");
    files.LoseEverythingUnsynced();
    Journal::Options options{.checkpointBytes = 1,
                             .checkpointInterval = std::chrono::hours(1),
                             .segmentBytes = 4096};
    auto journal = std::make_unique<Journal>(fsutil::NewDirectory(path), options);
    ASSERT_FALSE(journal->Recover());
    ASSERT_FALSE(journal->Atomic(write("a", "one")));
    // The checkpointer makes the other file ready; the next commit then switches to it itself.
    const std::string other = path + "/" + std::string(kFileNames[1]);
    for (int i = 0; i < 5000 && ::access(other.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(journal->Atomic(write("b", "two")));
    for (int i = 0; i < 10000 && !files.IsCut(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(files.IsCut());
    journal.reset();
    files.Materialise();
  }
  {
    PowerCutFiles files(path, 0);
    Journal journal(fsutil::NewDirectory(path), {});
    ASSERT_FALSE(journal.Recover());
    transactions::WriteThrough disk(fsutil::NewDirectory(path));
    EXPECT_EQ(disk.ReadFile("a").value_or("(lost)"), "one");
    EXPECT_EQ(disk.ReadFile("b").value_or("(lost)"), "two");
  }
}

// A restore cut short opens as the empty store it was before, or as the whole backup when the
// restore had finished: never as a part of it.
TEST(PowerCut, ARestoreIsWholeOrUndone) {
  TestDirectory source;
  std::vector<BackupItem> backup;
  std::vector<shared::StoreItem> sourceEvents;
  {
    auto store = OpenOrNull(source.Path());
    ASSERT_TRUE(store);
    testing::PutSchema(*store, "io.korvala.test.other", testing::kObjectSchema);
    std::map<int, Batch> batches;
    std::mt19937_64 rng(7);
    WriteBatches(*store, rng, 60, batches);
    backup = testing::DrainBackup(*store);
  }
  sourceEvents = testing::ReadAllEvents(source.Path());
  ASSERT_GT(sourceEvents.size(), 60u);

  uint64_t calls;
  {
    DataDirectory data;
    const std::string& path = data.path;
    PowerCutFiles files(path, 0);
    auto store = OpenOrNull(path);
    ASSERT_TRUE(store);
    ASSERT_FALSE(testing::Restore(*store, backup));
    calls = files.Calls();
  }
  const uint64_t runs = Cuts(8);
  int whole = 0, undone = 0;
  Tally tally;
  for (uint64_t seed = FirstSeed(); seed < FirstSeed() + runs; ++seed) {
    SCOPED_TRACE(SeedTrace(seed));
    std::mt19937_64 rng(seed);
    DataDirectory data;
    const std::string& path = data.path;
    PowerCutFiles files(path, seed);
    // Now and then past the end: a restore that finished must stay whole.
    files.CutAfter(1 + rng() % (calls + calls / 8));
    bool restored = false;
    {
      auto store = OpenOrNull(path);
      if (store) {
        Reader reader(*store, files, true);
        restored = !testing::Restore(*store, backup);
        tally.Add(reader);
      }
    }
    Recover(files, path, rng, seed % 3 == 0);
    auto opened = testing::Open(path, SmallJournal());
    ASSERT_TRUE(opened) << opened.error().Message();
    const std::vector<shared::StoreItem> items = testing::ReadAllEvents(path);
    if (restored || !items.empty()) {
      EXPECT_EQ(items, sourceEvents) << "restored " << restored << ", " << items.size() << " events";
      ++whole;
    } else {
      EXPECT_TRUE(FileSystemStoreTestPeer::IsStorePristine(**opened).value());
      ++undone;
    }
    ExpectWhole(**opened);
  }
  std::printf("restore: %llu runs, %d whole, %d undone; reads and backups beside: %d whole, %d ended, %d refused\n",
              static_cast<unsigned long long>(runs), whole, undone, tally.readsClean, tally.readsEnded, tally.readsRefused);
}

}  // namespace
}  // namespace korvala::old::storage
