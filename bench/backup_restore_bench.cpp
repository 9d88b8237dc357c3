// Restore and backup of a whole store on a real disk (a directory below /var/tmp, or
// KORVALA_BENCH_DIR). The restore is fed by a thread that builds and hashes the chain as it goes, as
// a client streams a backup; the backup is then drained from the restored store. Each figure is
// events per second for one pass over the store; the argument is the number of events.
//
// The start-up figures: opening a store of n events as every start does (the lookup of a restore
// mark included, and that lookup alone), opening one over the mark of a restore that did not
// finish (which resets it), and the mark a restore writes and removes, each synced.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/io.hpp"
#include "old/fsutils/atomic/atomic.hpp"
#include "old/fsutils/fsutils.hpp"
#include "old/storage/filesystem_store.hpp"

namespace {

using namespace korvala;
namespace storage = old::storage;
namespace event = old::event;

std::string MakeDirectory() {
  const char* base = std::getenv("KORVALA_BENCH_DIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/var/tmp") + "/korvala-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

double ProcessCPUSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Sends n chained events over 1,000 subjects below 10 parents and 3 types, about 300 bytes a line.
void Feed(Channel<storage::BackupItem>& out, int64_t n) {
  const auto source = *event::ParseSource("urn:korvala:bench");
  const char* types[] = {"io.korvala.bench.created", "io.korvala.bench.updated", "io.korvala.bench.closed"};
  const Context ctx = Context::Background();
  event::Hash predecessor = event::AllZerosHash();
  const event::Timestamp time = event::Timestamp::Now().UTC();
  for (int64_t id = 0; id < n; ++id) {
    json::Object data;
    data.Set("counter", json::Value(id));
    data.Set("title", json::Value(std::string(80, 't')));
    auto made = event::NewEvent(event::ID(id), predecessor, time, source,
                                *event::NewSubject(fmt::format("/bench/{}/{}", id % 10, id % 1000)),
                                *event::NewType(types[id % 3]), event::Data(std::move(data)), {}, {});
    if (!made) break;
    predecessor = made->first;
    storage::BackupItem item{"event", old::shared::StoreItem{std::move(made->second), made->first}};
    if (out.Send(ctx, std::move(item)) != ChannelStatus::kOk) break;
  }
  out.Close();
}

void BM_RestoreThenBackup(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    std::string path = MakeDirectory();
    if (path.empty()) {
      state.SkipWithError("cannot make a directory below /var/tmp");
      return;
    }
    auto store = storage::NewStore(Context::Background(), storage::Configuration{path});
    if (!store) {
      state.SkipWithError(store.error().Message().c_str());
      return;
    }

    Channel<storage::BackupItem> items(256);  // the room the server's restore hands lines over with
    const double cpuBefore = ProcessCPUSeconds();
    auto start = std::chrono::steady_clock::now();
    std::thread feeder([&] { Feed(items, n); });
    Error err = (*store)->RestoreEverything(Context::Background(), items);
    feeder.join();
    double restore = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double restoreCPU = ProcessCPUSeconds() - cpuBefore;
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }

    start = std::chrono::steady_clock::now();
    int64_t events = 0;
    {
      Context ctx = Context::Background();
      auto backup = (*store)->BackupEverything(ctx);
      while (auto item = backup.Receive(ctx)) {
        if (item->type != "event") {
          state.SkipWithError("the backup ended with an error");
          return;
        }
        ++events;
      }
    }
    double backup = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (events != n) state.SkipWithError("the backup is not the restored store");

    state.SetIterationTime(restore + backup);
    state.counters["restore_events_per_s"] = static_cast<double>(n) / restore;
    state.counters["backup_events_per_s"] = static_cast<double>(n) / backup;
    state.counters["restore_s"] = restore;
    // The whole process's, the feeder's chain building included: steadier than the time on a busy machine.
    state.counters["restore_cpu_s"] = restoreCPU;
    state.counters["backup_s"] = backup;
    store->reset();
    (void)old::fsutils::RemoveAll(path);
  }
}
BENCHMARK(BM_RestoreThenBackup)->Arg(100000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A directory holding a store restored from n events, removed with the object.
struct RestoredStore {
  std::string path = MakeDirectory();
  std::string error;
  explicit RestoredStore(int64_t n) {
    auto store = storage::NewStore(Context::Background(), storage::Configuration{path});
    if (!store) {
      error = store.error().Message();
      return;
    }
    Channel<storage::BackupItem> items(256);
    std::thread feeder([&] { Feed(items, n); });
    Error err = (*store)->RestoreEverything(Context::Background(), items);
    feeder.join();
    if (err) error = err.Message();
  }
  ~RestoredStore() { (void)old::fsutils::RemoveAll(path); }
};

constexpr const char* kRestoreMark = "/restore-in-progress";

void BM_OpenStore(benchmark::State& state) {
  RestoredStore restored(state.range(0));
  if (!restored.error.empty()) return state.SkipWithError(restored.error.c_str());
  for (auto _ : state) {
    auto store = storage::NewStore(Context::Background(), storage::Configuration{restored.path});
    if (!store) return state.SkipWithError(store.error().Message().c_str());
  }
}
BENCHMARK(BM_OpenStore)->Arg(0)->Arg(100000)->Unit(benchmark::kMillisecond);

// What a start adds when no restore was cut short: one lookup of a name that is not there.
void BM_RestoreMarkLookup(benchmark::State& state) {
  RestoredStore restored(0);
  const std::string mark = restored.path + kRestoreMark;
  for (auto _ : state) {
    struct stat st;
    benchmark::DoNotOptimize(::lstat(mark.c_str(), &st));
  }
}
BENCHMARK(BM_RestoreMarkLookup);

// A start after a restore of n events was cut short: the store is reset before it opens.
void BM_OpenOverAnUnfinishedRestore(benchmark::State& state) {
  for (auto _ : state) {
    RestoredStore restored(state.range(0));
    if (!restored.error.empty()) return state.SkipWithError(restored.error.c_str());
    io::StringReader empty("");
    if (Error err = old::fsutils::atomic::WriteFile(restored.path + kRestoreMark, empty)) {
      return state.SkipWithError(err.Message().c_str());
    }
    auto start = std::chrono::steady_clock::now();
    auto store = storage::NewStore(Context::Background(), storage::Configuration{restored.path});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!store) return state.SkipWithError(store.error().Message().c_str());
  }
}
BENCHMARK(BM_OpenOverAnUnfinishedRestore)->Arg(100000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// What a restore adds: its mark written and synced before it begins, removed and synced at its end.
void BM_RestoreMarkWrittenAndRemoved(benchmark::State& state) {
  RestoredStore restored(0);
  const std::string mark = restored.path + kRestoreMark;
  for (auto _ : state) {
    io::StringReader empty("");
    if (Error err = old::fsutils::atomic::WriteFile(mark, empty)) return state.SkipWithError(err.Message().c_str());
    ::unlink(mark.c_str());
    int fd = ::open(restored.path.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(fd);
    ::close(fd);
  }
}
BENCHMARK(BM_RestoreMarkWrittenAndRemoved)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
