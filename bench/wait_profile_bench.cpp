// What one of development mode's wait hooks costs: an uncontended lock taken plainly and through
// LockProfiled with recording off and on. A whole write with the profiles off and on is
// BM_WriteEventsDevelopmentMode of write_events_bench.
#include <benchmark/benchmark.h>

#include <mutex>

#include "base/wait_profile.hpp"

namespace {

using namespace korvala;

struct Recording {
  explicit Recording(bool on) { SetWaitProfiles(on); }
  ~Recording() { SetWaitProfiles(false); }
};

void BM_LockPlain(benchmark::State& state) {
  std::mutex mu;
  int64_t n = 0;
  for (auto _ : state) {
    std::unique_lock lock(mu);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_LockPlain);

// Arg: recording off (0) or on (1).
void BM_LockProfiled(benchmark::State& state) {
  Recording recording(state.range(0) != 0);
  std::mutex mu;
  int64_t n = 0;
  for (auto _ : state) {
    auto lock = LockProfiled(mu, "bench lock");
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_LockProfiled)->Arg(0)->Arg(1);

}  // namespace
BENCHMARK_MAIN();
