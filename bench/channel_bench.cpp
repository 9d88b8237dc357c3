// Items handed from a producer thread to a consumer through a Channel, by capacity: taken one at a
// time, and gathered in runs of up to half the room.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "base/channel.hpp"

namespace {

using namespace korvala;

// Arguments: the capacity, and whether the consumer gathers runs (ReceiveAll) or takes items one at a time.
void BM_ChannelHandOver(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  const bool gathered = state.range(1) != 0;
  constexpr int kItems = 100000;
  Context ctx = Context::WithCancel(Context::Background());
  for (auto _ : state) {
    auto ch = Channel<int64_t>::Make(capacity);
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) ch->Send(ctx, i);
      ch->Close();
    });
    int64_t sum = 0, v = 0;
    if (gathered) {
      std::vector<int64_t> run;
      while (ch->ReceiveAll(ctx, run, capacity) == ChannelStatus::kOk) {
        for (int64_t item : run) sum += item;
        run.clear();
      }
    } else {
      while (ch->Receive(ctx, v) == ChannelStatus::kOk) sum += v;
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelHandOver)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({256, 0})
    ->Args({16, 1})
    ->Args({256, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
