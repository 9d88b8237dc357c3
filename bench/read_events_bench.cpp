// ReadEvents through the public stream, in-process: events per second from one subject and from "/"
// recursively, on a store of KORVALA_BENCH_EVENTS events (default 1,000,000) spread over 100
// subjects, built once per run with batches of 1,000 in a temporary directory (KORVALA_BENCH_DIR,
// default /dev/shm: the reads are served from memory either way), or kept in KORVALA_BENCH_STORE for
// later runs. Also the latency from a write to the delivery of its event to an observation.
// KORVALA_BENCH_OLD_ROAD=1 has reads of every event walk the index instead of scanning the files.
#include <benchmark/benchmark.h>

#include "bench_store.hpp"
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "old/storage/events_scan.hpp"
#include "old/storage/filesystem_store.hpp"

namespace {

using namespace korvala;
namespace storage = old::storage;

constexpr int kSubjects = 100;

int64_t EventsInStore() {
  const char* n = std::getenv("KORVALA_BENCH_EVENTS");
  return n != nullptr && *n != '\0' ? std::atoll(n) : 1000000;
}

std::vector<old::event::Candidate> MakeBatch(int64_t size, int64_t& counter) {
  static const auto source = *old::event::ParseSource("urn:korvala:bench");
  static const char* types[] = {"io.korvala.bench.created", "io.korvala.bench.updated", "io.korvala.bench.closed"};
  std::vector<old::event::Candidate> batch;
  batch.reserve(static_cast<size_t>(size));
  for (int64_t i = 0; i < size; ++i, ++counter) {
    old::event::Candidate c;
    c.source = source;
    c.subject = *old::event::NewSubject("/bench/" + std::to_string(counter % kSubjects));
    c.type = *old::event::NewType(types[counter % 3]);
    json::Object data;
    data.Set("counter", json::Value(counter));
    data.Set("title", json::Value(std::string(80, 't')));
    c.data = old::event::Data(std::move(data));
    batch.push_back(std::move(c));
  }
  return batch;
}

struct Fixture {
  std::string path;
  std::unique_ptr<storage::FileSystemStore> store;
  std::string error;
  int64_t events = 0;
  double buildSeconds = 0;

  bool keep = false;  // a store named by KORVALA_BENCH_STORE stays for the next run

  Fixture() {
    const char* old = std::getenv("KORVALA_BENCH_OLD_ROAD");
    if (old != nullptr && std::string(old) == "1") storage::SetScanEveryEvent(false);
    auto dir = korvala::bench::KeptOrNewStoreDirectory("korvala-bench");
    if (!dir) {
      error = "cannot make the store's directory";
      return;
    }
    path = dir->path;
    keep = dir->keep;
    auto opened = storage::NewStore(Context::Background(), storage::Configuration{path});
    if (!opened) {
      error = opened.error().Message();
      return;
    }
    store = std::move(*opened);
    events = store->MetricsManager().EventCount().value;
    const auto start = std::chrono::steady_clock::now();
    for (int64_t target = EventsInStore(); events < target;) {
      auto written = store->WriteEvents(MakeBatch(std::min<int64_t>(1000, target - events), events), {});
      if (!written) {
        error = written.error().Message();
        return;
      }
    }
    buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ~Fixture() {
    store.reset();
    std::error_code ignored;
    if (!path.empty() && !keep) std::filesystem::remove_all(path, ignored);
  }
};

Fixture& Store() {
  static Fixture* fixture = new Fixture();  // built once; removed at exit below
  static bool registered = [] { return std::atexit([] { delete fixture; }) == 0; }();
  (void)registered;
  return *fixture;
}

using korvala::bench::ProcessCPUSeconds;

// One whole read; false after an error, which the state then carries.
bool ReadOnce(benchmark::State& state, const std::string& subject, bool recursive, std::string_view order,
              int64_t& read) {
  storage::ReadEventsOptions options;
  options.recursive = recursive;
  options.order = storage::Optional<old::ordering::Order>(old::ordering::Order(order));
  auto queue = Store().store->ReadEvents(Context::Background(), *old::event::NewSubject(subject), options);
  if (!queue) {
    state.SkipWithError(queue.error().Message().c_str());
    return false;
  }
  old::shared::ReadEventsResult r;
  while (queue->Receive(Context::Background(), r) == ChannelStatus::kOk) {
    if (r.err) {
      state.SkipWithError(r.err.Message().c_str());
      return false;
    }
    benchmark::DoNotOptimize(r.item.event.id);
    ++read;
  }
  return true;
}

// warm: one read before the timed ones, so that they read what an earlier read of the process kept.
void Read(benchmark::State& state, const std::string& subject, bool recursive, std::string_view order,
          bool warm = false) {
  Fixture& f = Store();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  int64_t read = 0;
  if (warm && !ReadOnce(state, subject, recursive, order, read)) return;
  read = 0;
  const double cpuStart = ProcessCPUSeconds();
  for (auto _ : state) {
    if (!ReadOnce(state, subject, recursive, order, read)) return;
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(read), benchmark::Counter::kIsRate);
  // Both threads of the stream, so that a loaded machine does not hide what the read costs.
  state.counters["events/cpu-s"] = static_cast<double>(read) / (ProcessCPUSeconds() - cpuStart);
  state.counters["store events"] = static_cast<double>(f.events);
  state.counters["store build s"] = f.buildSeconds;
}

// The first read of a subject in the process checks every events file it visits; the reads after it
// find the subject's lines kept (1 % of each file's).
void BM_ReadOneSubject(benchmark::State& state) { Read(state, "/bench/7", false, old::ordering::Chronological); }
BENCHMARK(BM_ReadOneSubject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ReadOneSubjectAgain(benchmark::State& state) {
  Read(state, "/bench/8", false, old::ordering::Chronological, true);
}
BENCHMARK(BM_ReadOneSubjectAgain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadRootRecursively(benchmark::State& state) { Read(state, "/", true, old::ordering::Chronological); }
BENCHMARK(BM_ReadRootRecursively)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_ReadRootRecursivelyNewestFirst(benchmark::State& state) {
  Read(state, "/", true, old::ordering::Antichronological);
}
BENCHMARK(BM_ReadRootRecursivelyNewestFirst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The same reads as stored lines (what read-events and backup send on), counted by line feeds.
void ReadLines(benchmark::State& state, const std::string& subject, bool recursive) {
  Fixture& f = Store();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  int64_t read = 0;
  const double cpuStart = ProcessCPUSeconds();
  for (auto _ : state) {
    storage::ReadEventsOptions options;
    options.recursive = recursive;
    auto queue = f.store->ReadStoredLines(Context::Background(), *old::event::NewSubject(subject), options);
    if (!queue) {
      state.SkipWithError(queue.error().Message().c_str());
      return;
    }
    storage::StoredLines lines;
    while (queue->Receive(Context::Background(), lines) == ChannelStatus::kOk) {
      if (lines.err) {
        state.SkipWithError(lines.err.Message().c_str());
        return;
      }
      read += std::count(lines.lines.begin(), lines.lines.end(), '\n');
    }
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(read), benchmark::Counter::kIsRate);
  state.counters["events/cpu-s"] = static_cast<double>(read) / (ProcessCPUSeconds() - cpuStart);
}

void BM_ReadStoredLinesOneSubject(benchmark::State& state) { ReadLines(state, "/bench/7", false); }
BENCHMARK(BM_ReadStoredLinesOneSubject)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadStoredLinesRootRecursively(benchmark::State& state) { ReadLines(state, "/", true); }
BENCHMARK(BM_ReadStoredLinesRootRecursively)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// From the return of WriteEvents (one event) to its arrival at an observation of its subject.
void BM_ObserveLatency(benchmark::State& state) {
  Fixture& f = Store();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  Context ctx = Context::WithCancel(Context::Background());
  storage::ObserveEventsOptions options;
  // From the next ID on: nothing to replay (a replay would hold the lock the writes below need).
  const int64_t next = f.store->MetricsManager().EventCount().value;
  options.lowerBound = storage::Optional(old::shared::LowerBound{old::event::ID(next), "inclusive"});
  auto queue = f.store->ObserveEvents(ctx, *old::event::NewSubject("/bench/0"), options);
  if (!queue) {
    state.SkipWithError(queue.error().Message().c_str());
    return;
  }
  int64_t counter = 0;  // every event on /bench/0
  double writeMicros = 0, deliveryMicros = 0;
  for (auto _ : state) {
    auto batch = MakeBatch(1, counter);
    counter = 0;
    const auto start = std::chrono::steady_clock::now();
    if (!f.store->WriteEvents(std::move(batch), {})) {
      state.SkipWithError("write failed");
      return;
    }
    const auto written = std::chrono::steady_clock::now();
    auto r = queue->Receive(ctx);
    if (!r || r->err) {
      state.SkipWithError("the observation ended");
      return;
    }
    const auto delivered = std::chrono::steady_clock::now();
    writeMicros += std::chrono::duration<double, std::micro>(written - start).count();
    deliveryMicros += std::chrono::duration<double, std::micro>(delivered - start).count();
  }
  // From the call of WriteEvents to the delivery, and the part of it that the write itself took.
  state.counters["write to delivery us"] = deliveryMicros / static_cast<double>(state.iterations());
  state.counters["write us"] = writeMicros / static_cast<double>(state.iterations());
  ctx.Cancel();
}
BENCHMARK(BM_ObserveLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Fifty observations of every subject while one writer writes single events as fast as it can:
// every event must reach every observation; the latency runs from the start of the write call that
// stored the event to its arrival (the write itself included).
void BM_ObserveFanOut(benchmark::State& state) {
  Fixture& f = Store();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  constexpr int kObservers = 50;
  constexpr int kWrites = 2000;
  for (auto _ : state) {
    Context ctx = Context::WithCancel(Context::Background());
    const int64_t first = f.store->MetricsManager().EventCount().value;
    storage::ObserveEventsOptions options;
    options.recursive = true;
    options.lowerBound = storage::Optional(old::shared::LowerBound{old::event::ID(first), "inclusive"});
    std::vector<std::chrono::steady_clock::time_point> started(kWrites);
    std::vector<std::atomic<bool>> written(kWrites);
    std::vector<std::vector<double>> latencies(kObservers);
    std::vector<std::thread> observers;
    std::atomic<int> ready{0}, finished{0};
    for (int o = 0; o < kObservers; ++o) {
      auto queue = f.store->ObserveEvents(ctx, old::event::Subject::Root(), options);
      if (!queue) {
        state.SkipWithError(queue.error().Message().c_str());
        return;
      }
      observers.emplace_back([&, o, q = std::make_shared<storage::Queue<old::shared::ReadEventsResult>>(std::move(*queue))] {
        ++ready;
        auto& mine = latencies[o];
        mine.reserve(kWrites);
        old::shared::ReadEventsResult r;
        while (mine.size() < static_cast<size_t>(kWrites) && q->Receive(ctx, r) == ChannelStatus::kOk && !r.err) {
          auto at = std::chrono::steady_clock::now();
          int64_t i = r.item.event.id.Value() - first;
          while (!written[i].load(std::memory_order_acquire)) std::this_thread::yield();  // its start is recorded
          mine.push_back(std::chrono::duration<double, std::milli>(at - started[i]).count());
        }
        ++finished;
      });
    }
    while (ready < kObservers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every observation registered
    int64_t counter = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kWrites; ++i) {
      auto batch = MakeBatch(1, counter);
      started[i] = std::chrono::steady_clock::now();
      written[i].store(true, std::memory_order_release);
      if (!f.store->WriteEvents(std::move(batch), {})) {
        state.SkipWithError("write failed");
        ctx.Cancel();
        break;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Every observation ends once it has all events; one that falls short is ended after 10 s.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (finished < kObservers && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ctx.Cancel();
    for (auto& t : observers) t.join();
    std::vector<double> all;
    size_t delivered = 0;
    for (auto& l : latencies) {
      delivered += l.size();
      all.insert(all.end(), l.begin(), l.end());
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
    state.counters["delivered"] = static_cast<double>(delivered);
    state.counters["expected"] = static_cast<double>(kObservers) * kWrites;
    state.counters["writes/s"] = kWrites / seconds;
    state.counters["p50 ms"] = pct(0.50);
    state.counters["p99 ms"] = pct(0.99);
    state.counters["max ms"] = all.empty() ? 0.0 : all.back();
  }
}
BENCHMARK(BM_ObserveFanOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
