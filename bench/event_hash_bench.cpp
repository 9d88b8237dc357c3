// How fast events are hashed and decoded: every write hashes each event, and every read, restore
// and verification decodes each stored line (verification also re-hashes it).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "base/json.hpp"
#include "old/event/event.hpp"
#include "old/shared/store_item.hpp"
#include "old/verification/event_chain_verifier.hpp"
#include "utils/cryptoutils/sha256.hpp"

namespace {

using namespace korvala;
using namespace korvala::old;

// A typical library event: a handful of fields, about 200 bytes of data.
event::Event TypicalEvent(int64_t id, const event::Hash& previous) {
  auto data = json::Parse(R"({"bookId":"42","title":"The Left Hand of Darkness","author":"A. Writer",)"
                          R"("isbn":"978-0-441-47812-5","pages":304,"genres":["science fiction","classic"],)"
                          R"("acquiredAt":"2024-05-01T10:00:00Z","price":12.99,"copies":3})");
  auto made = event::NewEvent(event::ID(id), previous, event::Timestamp::FromUnix(1714557600 + id, 123400000),
                              *event::ParseSource("https://library.example.com/api"), *event::NewSubject("/books/42"),
                              *event::NewType("io.example.library.book-acquired"), event::Data(data->AsObject()),
                              std::nullopt, std::nullopt);
  if (!made) std::abort();
  return made->second;
}

void BM_Sum256_128Bytes(benchmark::State& state) {
  std::string text(128, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(utils::cryptoutils::Sum256(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sum256_128Bytes);

void BM_EventGetHash(benchmark::State& state) {
  event::Event e = TypicalEvent(0, event::AllZerosHash());
  for (auto _ : state) benchmark::DoNotOptimize(e.GetHash());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventGetHash);

std::string TypicalLine() {
  event::Event e = TypicalEvent(0, event::AllZerosHash());
  shared::StoreItem item{e, *e.GetHash()};
  return *json::Marshal(item) + "\n";
}

// Parsing one events-file line and decoding it with every field check.
void BM_DecodeValidateEventLine(benchmark::State& state) {
  const std::string line = TypicalLine();
  for (auto _ : state) {
    auto item = json::Unmarshal<shared::StoreItem>(line);
    if (!item) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(item);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_DecodeValidateEventLine);

// What verification does per stored line: decode, check the chain links and re-hash.
void BM_DecodeAndVerifyChain(benchmark::State& state) {
  std::vector<std::string> lines;
  event::Hash previous = event::AllZerosHash();
  for (int i = 0; i < 1000; ++i) {
    event::Event e = TypicalEvent(i, previous);
    previous = *e.GetHash();
    lines.push_back(*json::Marshal(shared::StoreItem{e, previous}));
  }
  verification::EventChainVerifier verifier;
  size_t next = 0;
  for (auto _ : state) {
    if (next == lines.size()) {
      state.PauseTiming();
      verifier = verification::EventChainVerifier();
      next = 0;
      state.ResumeTiming();
    }
    auto item = json::Unmarshal<shared::StoreItem>(lines[next++]);
    if (!item || verifier.VerifyNextStoreItem(*item)) state.SkipWithError("verification failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndVerifyChain);

}  // namespace

BENCHMARK_MAIN();
