// What development mode's wait hooks cost: an uncontended lock taken plainly and through
// LockProfiled with recording off and on, a channel's hand-over with recording off and on, and a
// whole write (batches of 1 event) with recording off and on. The writes go to /dev/shm, or
// KORVALA_BENCH_DIR: the figure is the write road's own work, which a disk's syncs would drown.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "base/wait_profile.hpp"
#include "old/fsutils/fsutils.hpp"
#include "old/storage/filesystem_store.hpp"

namespace {

using namespace korvala;
namespace storage = old::storage;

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

void BM_ChannelHandOver(benchmark::State& state) {
  Recording recording(state.range(0) != 0);
  constexpr int kItems = 100000;
  Context ctx = Context::WithCancel(Context::Background());
  for (auto _ : state) {
    auto ch = Channel<int64_t>::Make(16);
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) ch->Send(ctx, i);
      ch->Close();
    });
    int64_t sum = 0, v = 0;
    while (ch->Receive(ctx, v) == ChannelStatus::kOk) sum += v;
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelHandOver)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string MakeDirectory() {
  const char* base = std::getenv("KORVALA_BENCH_DIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/dev/shm") + "/korvala-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

std::vector<old::event::Candidate> OneEvent(int64_t& counter) {
  static const auto source = *old::event::ParseSource("urn:korvala:bench");
  old::event::Candidate c;
  c.source = source;
  c.subject = *old::event::NewSubject("/bench/" + std::to_string(counter % 100));
  c.type = *old::event::NewType("io.korvala.bench.created");
  json::Object data;
  data.Set("counter", json::Value(counter++));
  c.data = old::event::Data(std::move(data));
  return {std::move(c)};
}

void BM_WriteOneEvent(benchmark::State& state) {
  Recording recording(state.range(0) != 0);
  std::string path = MakeDirectory();
  if (path.empty()) {
    state.SkipWithError("cannot make a directory below /dev/shm");
    return;
  }
  {
    auto store = storage::NewStore(Context::Background(), storage::Configuration{path});
    if (!store) {
      state.SkipWithError(store.error().Message().c_str());
      return;
    }
    int64_t counter = 0;
    for (int i = 0; i < 200; ++i) (void)(*store)->WriteEvents(OneEvent(counter), {});
    for (auto _ : state) {
      state.PauseTiming();
      auto batch = OneEvent(counter);
      state.ResumeTiming();
      if (auto written = (*store)->WriteEvents(std::move(batch), {}); !written) {
        state.SkipWithError(written.error().Message().c_str());
        break;
      }
    }
  }
  (void)old::fsutils::RemoveAll(path);
}
// Off and on alternate, twice each, so that a drift of the machine shows as a difference between
// runs of the same setting.
BENCHMARK(BM_WriteOneEvent)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
