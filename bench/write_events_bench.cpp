// WriteEvents on a real disk (a directory below /var/tmp, or KORVALA_BENCH_DIR; never tmpfs) for
// batches of 1, 10, 100 and 1000 events spread over 100 subjects and 3 types, in steady state (the
// store already holds events). The figure that matters is the sync calls per committed batch.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>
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

// Batches of size events, with the development profiles recording or not.
void RunWrites(benchmark::State& state, int64_t size, bool recording) {
  SetWaitProfiles(recording);
  std::string path = MakeDirectory();
  if (path.empty()) {
    state.SkipWithError("cannot make a directory below /var/tmp");
    return;
  }
  {
    auto store = storage::NewStore(Context::Background(), storage::Configuration{path});
    if (!store) {
      state.SkipWithError(store.error().Message().c_str());
      return;
    }
    int64_t counter = 0;
    // Steady state: every subject and type exists, several events files are full.
    for (int i = 0; i < 20; ++i) {
      if (auto written = (*store)->WriteEvents(MakeBatch(100, counter), {}); !written) {
        state.SkipWithError(written.error().Message().c_str());
        return;
      }
    }
    const uint64_t syncsBefore = (*store)->SyncCalls();
    for (auto _ : state) {
      state.PauseTiming();
      auto batch = MakeBatch(size, counter);
      state.ResumeTiming();
      if (auto written = (*store)->WriteEvents(std::move(batch), {}); !written) {
        state.SkipWithError(written.error().Message().c_str());
        break;
      }
    }
    const double batches = static_cast<double>(state.iterations());
    state.counters["fsyncs/batch"] = static_cast<double>((*store)->SyncCalls() - syncsBefore) / batches;
    state.counters["events/s"] = benchmark::Counter(batches * static_cast<double>(size), benchmark::Counter::kIsRate);
    state.counters["batches/s"] = benchmark::Counter(batches, benchmark::Counter::kIsRate);
  }
  (void)old::fsutils::RemoveAll(path);
  SetWaitProfiles(false);
}

void BM_WriteEvents(benchmark::State& state) { RunWrites(state, state.range(0), false); }
BENCHMARK(BM_WriteEvents)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->MinTime(3.0);

// A write of one event with development mode's profiles off (0) and recording (1), each twice in
// turn, so that the machine's drift shows as a difference between runs of the same setting.
void BM_WriteEventsDevelopmentMode(benchmark::State& state) { RunWrites(state, 1, state.range(0) != 0); }
BENCHMARK(BM_WriteEventsDevelopmentMode)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->UseRealTime()->MinTime(3.0);

}  // namespace
BENCHMARK_MAIN();
