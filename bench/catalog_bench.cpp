// ReadSubjects and ReadEventTypes through the Store on a store below /var/tmp (or
// KORVALA_BENCH_DIR): every subject below "/" of a store with many subjects, the few below one
// base among them (the cost of finding the base), and every event type.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "old/fsutils/fsutils.hpp"
#include "old/storage/filesystem_store.hpp"

namespace {

using namespace korvala;
namespace storage = old::storage;

// Events per WriteEvents call, so the 20,000 events of the shared store are written in 20 calls.
constexpr int64_t kBatch = 1000;

std::string MakeDirectory() {
  const char* base = std::getenv("KORVALA_BENCH_DIR");
  // An empty variable counts as unset. mkdtemp overwrites the six X characters in place, so
  // pattern then holds the real path; an empty return means failure.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/var/tmp") + "/korvala-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

// A store whose events spread over subjects "/library/<i % 100>/<i>" and types of 100 families.
struct Catalog {
  std::string path;
  std::unique_ptr<storage::FileSystemStore> store;
  int64_t subjects = 0;  // listed below "/"

  // The store goes first, so that it is closed before its files are removed. The path is empty
  // when no directory could be made, and then nothing is removed.
  ~Catalog() {
    store.reset();
    if (!path.empty()) (void)old::fsutils::RemoveAll(path);
  }
};

Error Fill(Catalog& c, int64_t events) {
  static const auto source = *old::event::ParseSource("urn:korvala:bench");
  // The path is recorded before the store is opened, so the destructor removes the directory even
  // if opening fails.
  c.path = MakeDirectory();
  if (c.path.empty()) return Error::New("cannot make a directory below /var/tmp");
  auto store = storage::NewStore(Context::Background(), storage::Configuration{c.path});
  if (!store) return store.error();
  c.store = std::move(*store);
  for (int64_t first = 0; first < events; first += kBatch) {
    std::vector<old::event::Candidate> batch;
    // The second bound cuts the last batch short: 2,500 events would give batches of 1,000, 1,000
    // and 500.
    for (int64_t i = first; i < first + kBatch && i < events; ++i) {
      old::event::Candidate e;
      e.source = source;
      // Each event gets a subject of its own: event 142 goes to "/library/42/142" with the type
      // "io.korvala.bench42.happened".
      e.subject = *old::event::NewSubject("/library/" + std::to_string(i % 100) + "/" + std::to_string(i));
      e.type = *old::event::NewType("io.korvala.bench" + std::to_string(i % 100) + ".happened");
      e.data = old::event::Data(json::Object{});
      batch.push_back(std::move(e));
    }
    if (auto written = c.store->WriteEvents(std::move(batch), {}); !written) return written.error();
  }
  // For 20,000 events this is 20,102. The sum holds from 100 events up, since fewer would not
  // reach every shelf.
  c.subjects = 2 + 100 + events;  // "/", "/library", the hundred shelves, one per event
  return Error();
}

// The static locals fill the store on the first call, and later benchmarks reuse it. catalog must
// be declared before err, whose initializer fills it. A failed fill is kept and reported again to
// each caller.
Catalog& Shared(benchmark::State& state) {
  static Catalog catalog;
  static Error err = Fill(catalog, 20000);
  if (err) state.SkipWithError(err.Message().c_str());
  return catalog;
}

// Counts items until Receive returns something other than kOk. A failure in mid-listing arrives
// inside an item, so err is checked before the item is counted; the count so far is returned.
template <class T>
int64_t DrainCounting(Result<storage::Queue<T>> queue, benchmark::State& state) {
  if (!queue) {
    state.SkipWithError(queue.error().Message().c_str());
    return 0;
  }
  int64_t n = 0;
  T item;
  while (queue->Receive(Context::Background(), item) == ChannelStatus::kOk) {
    if (item.err) {
      state.SkipWithError(item.err.Message().c_str());
      return n;
    }
    ++n;
  }
  return n;
}

void BM_ReadSubjectsEverything(benchmark::State& state) {
  Catalog& c = Shared(state);
  // The store is null when the directory or the store could not be made; Shared has already
  // reported that error.
  if (!c.store) return;
  int64_t listed = 0;
  for (auto _ : state) {
    listed += DrainCounting(c.store->ReadSubjects(Context::Background(), old::event::Subject::Root()), state);
  }
  // listed sums over all iterations, so dividing by them gives the size of one listing, while
  // kIsRate divides the sum by the elapsed time.
  state.counters["subjects/listing"] = static_cast<double>(listed) / static_cast<double>(state.iterations());
  state.counters["subjects/s"] = benchmark::Counter(static_cast<double>(listed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadSubjectsEverything)->UseRealTime()->Unit(benchmark::kMillisecond);

// One shelf of 200 subjects among 20,000.
void BM_ReadSubjectsBelowOneBase(benchmark::State& state) {
  Catalog& c = Shared(state);
  if (!c.store) return;
  // Shelf 42 holds the events whose number ends in 42: 42, 142 and so on up to 19942.
  const auto base = *old::event::NewSubject("/library/42");
  int64_t listed = 0;
  for (auto _ : state) listed += DrainCounting(c.store->ReadSubjects(Context::Background(), base), state);
  state.counters["subjects/listing"] = static_cast<double>(listed) / static_cast<double>(state.iterations());
  state.counters["subjects/s"] = benchmark::Counter(static_cast<double>(listed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadSubjectsBelowOneBase)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReadEventTypes(benchmark::State& state) {
  Catalog& c = Shared(state);
  if (!c.store) return;
  int64_t listed = 0;
  for (auto _ : state) listed += DrainCounting(c.store->ReadEventTypes(Context::Background()), state);
  // The 20,000 events carry just 100 distinct types, because Fill derives the type from i % 100.
  state.counters["types/listing"] = static_cast<double>(listed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadEventTypes)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
