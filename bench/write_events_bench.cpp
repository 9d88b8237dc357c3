// WriteEvents on a real disk (a directory below /var/tmp, or KORVALA_BENCH_DIR; never tmpfs) for
// batches of 1, 10, 100 and 1000 events spread over 100 subjects and 3 types, in steady state (the
// store already holds events). The figure that matters is the sync calls per committed batch. Also
// the same writes beside an observation of every event that keeps up, or that stops reading.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/wait_profile.hpp"
#include "old/fsutils/fsutils.hpp"
#include "old/storage/filesystem_store.hpp"

namespace {

using namespace korvala;
namespace storage = old::storage;

std::string MakeDirectory() {
  const char* base = std::getenv("KORVALA_BENCH_DIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/var/tmp") + "/korvala-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

std::vector<old::event::Candidate> MakeBatch(int64_t size, int64_t& counter) {
  static const auto source = *old::event::ParseSource("urn:korvala:bench");
  static const char* types[] = {"io.korvala.bench.created", "io.korvala.bench.updated", "io.korvala.bench.closed"};
  std::vector<old::event::Candidate> batch;
  batch.reserve(static_cast<size_t>(size));
  for (int64_t i = 0; i < size; ++i, ++counter) {
    old::event::Candidate c;
    c.source = source;
    c.subject = *old::event::NewSubject("/bench/" + std::to_string(counter % 100));
    c.type = *old::event::NewType(types[counter % 3]);
    json::Object data;
    data.Set("counter", json::Value(counter));
    data.Set("title", json::Value(std::string(160, 't')));
    c.data = old::event::Data(std::move(data));
    batch.push_back(std::move(c));
  }
  return batch;
}

// A store in a directory of its own, removed with everything in it when the object goes; none, with
// the benchmark skipped, when either cannot be made.
struct BenchStore {
  std::string path;
  std::unique_ptr<storage::FileSystemStore> store;

  explicit BenchStore(benchmark::State& state) : path(MakeDirectory()) {
    if (path.empty()) {
      state.SkipWithError("cannot make a directory below /var/tmp");
      return;
    }
    auto opened = storage::NewStore(Context::Background(), storage::Configuration{path});
    if (!opened) {
      state.SkipWithError(opened.error().Message().c_str());
      return;
    }
    store = std::move(*opened);
  }
  ~BenchStore() {
    store.reset();
    if (!path.empty()) (void)old::fsutils::RemoveAll(path);
  }
};

// Every subject and type exists, several events files are full; false when a write failed.
bool SteadyState(benchmark::State& state, storage::FileSystemStore& store, int64_t& counter) {
  for (int i = 0; i < 20; ++i) {
    if (auto written = store.WriteEvents(MakeBatch(100, counter), {}); !written) {
      state.SkipWithError(written.error().Message().c_str());
      return false;
    }
  }
  return true;
}

// The timed loop: one batch of size events an iteration, each made outside the timing; returns
// the number of iterations.
double TimedWrites(benchmark::State& state, storage::FileSystemStore& store, int64_t size, int64_t& counter) {
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = MakeBatch(size, counter);
    state.ResumeTiming();
    if (auto written = store.WriteEvents(std::move(batch), {}); !written) {
      state.SkipWithError(written.error().Message().c_str());
      break;
    }
  }
  return static_cast<double>(state.iterations());
}

// Batches of size events, with the development profiles recording or not.
void RunWrites(benchmark::State& state, int64_t size, bool recording) {
  SetWaitProfiles(recording);
  BenchStore bench(state);
  if (auto& store = bench.store) {
    int64_t counter = 0;
    if (!SteadyState(state, *store, counter)) return;
    const uint64_t syncsBefore = store->SyncCalls();
    const double batches = TimedWrites(state, *store, size, counter);
    state.counters["fsyncs/batch"] = static_cast<double>(store->SyncCalls() - syncsBefore) / batches;
    state.counters["events/s"] = benchmark::Counter(batches * static_cast<double>(size), benchmark::Counter::kIsRate);
    state.counters["batches/s"] = benchmark::Counter(batches, benchmark::Counter::kIsRate);
  }
  SetWaitProfiles(false);
}

void BM_WriteEvents(benchmark::State& state) { RunWrites(state, state.range(0), false); }
BENCHMARK(BM_WriteEvents)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->MinTime(3.0);

// A write of one event with development mode's profiles off (0) and recording (1), each twice in
// turn, so that the machine's drift shows as a difference between runs of the same setting.
void BM_WriteEventsDevelopmentMode(benchmark::State& state) { RunWrites(state, 1, state.range(0) != 0); }
BENCHMARK(BM_WriteEventsDevelopmentMode)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->UseRealTime()->MinTime(3.0);

// Batches of range(0) events beside an observation of "/" with every subject below it: none
// (range(1) == 0), one whose consumer takes every event (1), or one whose consumer takes nothing
// (2). The last must not slow the writer: it falls behind and is no longer fed.
void BM_WriteEventsObserved(benchmark::State& state) {
  const int64_t size = state.range(0);
  const int64_t mode = state.range(1);
  BenchStore bench(state);
  if (auto& store = bench.store) {
    int64_t counter = 0;
    if (!SteadyState(state, *store, counter)) return;
    Context ctx = Context::WithCancel(Context::Background());
    std::optional<storage::Queue<old::shared::ReadEventsResult>> queue;
    std::atomic<int64_t> taken = 0;
    std::thread consumer;
    if (mode > 0) {
      storage::ObserveEventsOptions options;
      options.recursive = true;
      auto observed = store->ObserveEvents(ctx, old::event::Subject::Root(), options);
      if (!observed) {
        state.SkipWithError(observed.error().Message().c_str());
        return;
      }
      queue.emplace(std::move(*observed));
      if (mode == 1) {
        consumer = std::thread([&] {
          old::shared::ReadEventsResult r;
          while (queue->Receive(ctx, r) == ChannelStatus::kOk) ++taken;
        });
      }
    }
    const double batches = TimedWrites(state, *store, size, counter);
    state.counters["events/s"] = benchmark::Counter(batches * static_cast<double>(size), benchmark::Counter::kIsRate);
    state.counters["observed"] = static_cast<double>(taken.load());
    ctx.Cancel();
    if (consumer.joinable()) consumer.join();
  }
}
BENCHMARK(BM_WriteEventsObserved)
    ->ArgNames({"batch", "observer"})
    ->ArgsProduct({{1, 100}, {0, 1, 2}})
    ->UseRealTime()
    ->MinTime(3.0);

// One event under a subject of the given number of levels ("/<x>/a/a/.../a"): new each time, so
// that every level but the root is a subject the store has not seen (the costly case), or the
// same one again (range(1) == 1). The time per iteration is the time of one write; 255 levels is
// the deepest such subject the store takes, and a deeper one is refused before it is written.
void BM_WriteDeepSubject(benchmark::State& state) {
  const int64_t levels = state.range(0);
  const bool same = state.range(1) == 1;
  BenchStore bench(state);
  if (auto& store = bench.store) {
    std::string below;
    for (int64_t i = 1; i < levels; ++i) below += "/a";
    int64_t n = 0;
    auto candidate = [&] {
      old::event::Candidate c;
      c.source = *old::event::ParseSource("urn:korvala:bench");
      // One character for the first level too, so that "/x" + 254 times "/a" is as deep as may be.
      char first = static_cast<char>('b' + (same ? 0 : n++ % 24));
      c.subject = *old::event::NewSubject("/" + std::string(1, first) + below);
      c.type = *old::event::NewType("io.korvala.bench.created");
      c.data = old::event::Data(json::Object());
      return c;
    };
    if (same) {
      std::vector<old::event::Candidate> first{candidate()};
      (void)store->WriteEvents(std::move(first), {});
    }
    // A subject too deep for the store is refused before it is written: that refusal is timed then.
    int64_t refused = 0;
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<old::event::Candidate> batch{candidate()};
      state.ResumeTiming();
      if (auto written = store->WriteEvents(std::move(batch), {}); !written) {
        if (!Is(written.error(), storage::BadRequestError)) {
          state.SkipWithError(written.error().Message().c_str());
          break;
        }
        ++refused;
      }
    }
    state.counters["levels"] = static_cast<double>(levels);
    state.counters["refused"] = static_cast<double>(refused);
  }
}
BENCHMARK(BM_WriteDeepSubject)
    ->ArgsProduct({{100, 255, 1000, 10000}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
BENCHMARK_MAIN();
