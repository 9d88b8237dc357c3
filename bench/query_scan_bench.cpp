// Query scans in-process, apart from HTTP: the events source alone (the records a pass hands the
// pipeline, no entry looked at), and whole queries whose rows are made into their JSON texts, on a
// store of KORVALA_BENCH_EVENTS events (default 200,000) shaped like the peer comparison's: 1,000
// subjects, 20 event types, data {"n": i, "kind": "k<i%10>", "title": "title of event number i"}.
// The store is built once per run in KORVALA_BENCH_DIR (default /dev/shm), or kept in
// KORVALA_BENCH_STORE for later runs (building 1,000,000 events takes minutes). Figures: events (or
// rows) per second of wall time and per CPU-second of the whole process (every thread of the scan).
// KORVALA_BENCH_OLD_ROAD=1 measures the road before: data through its JSON tree, reads of every
// event through the index, WHERE on the evaluation thread.
#include <benchmark/benchmark.h>

#include "bench_store.hpp"
#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "old/ostrel/evaluate.hpp"
#include "old/ostrel/evaluator/sources.hpp"
#include "old/ostrel/object/event_store.hpp"
#include "old/storage/events_scan.hpp"
#include "old/storage/filesystem_store.hpp"

namespace {

using namespace korvala;
namespace storage = old::storage;
namespace ostrel = old::ostrel;

int64_t EventsInStore() {
  const char* n = std::getenv("KORVALA_BENCH_EVENTS");
  return n != nullptr && *n != '\0' ? std::atoll(n) : 200000;
}

struct Fixture {
  std::string path;
  std::unique_ptr<storage::FileSystemStore> store;
  std::string error;
  int64_t events = 0;
  bool keep = false;  // a store named by KORVALA_BENCH_STORE stays for the next run

  Fixture() {
    const char* old = std::getenv("KORVALA_BENCH_OLD_ROAD");
    if (old != nullptr && std::string_view(old) == "1") {
      ostrel::evaluator::UseOneThreadTreeRoad(true);
      storage::SetScanEveryEvent(false);
    }
    auto dir = korvala::bench::KeptOrNewStoreDirectory("korvala-scan");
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
    const auto source = *old::event::ParseSource("https://bench.example");
    for (int64_t target = EventsInStore(); events < target;) {
      std::vector<old::event::Candidate> batch;
      for (int64_t i = 0; i < 1000 && events + i < target; ++i) {
        const int64_t n = events + i;
        old::event::Candidate c;
        c.source = source;
        c.subject = *old::event::NewSubject("/acct/" + std::to_string(n % 1000));
        c.type = *old::event::NewType("io.bench.query.t" + std::to_string(n % 20));
        json::Object data;
        data.Set("n", json::Value(n));
        data.Set("kind", json::Value("k" + std::to_string(n % 10)));
        data.Set("title", json::Value("title of event number " + std::to_string(n)));
        c.data = old::event::Data(std::move(data));
        batch.push_back(std::move(c));
      }
      const auto size = static_cast<int64_t>(batch.size());
      auto written = store->WriteEvents(std::move(batch), {});
      if (!written) {
        error = written.error().Message();
        return;
      }
      events += size;
    }
  }
  ~Fixture() {
    store.reset();
    std::error_code ignored;
    if (!path.empty() && !keep) std::filesystem::remove_all(path, ignored);
  }
};

Fixture& Store() {
  static Fixture* fixture = new Fixture();
  static bool registered = [] { return std::atexit([] { delete fixture; }) == 0; }();
  (void)registered;
  return *fixture;
}

using korvala::bench::ProcessCPUSeconds;

void Counters(benchmark::State& state, int64_t items, double cpuStart, const char* what) {
  state.counters[std::string(what) + "/s"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
  state.counters[std::string(what) + "/cpu-s"] = static_cast<double>(items) / (ProcessCPUSeconds() - cpuStart);
}

// One pass over the events source: the store's decoded read and the records made of it.
void BM_EventsSource(benchmark::State& state) {
  Fixture& f = Store();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  auto snapshot = ostrel::object::NewEventStore(*f.store, Context::Background(), {false, false});
  if (!snapshot) return state.SkipWithError(snapshot.error().Message().c_str());
  auto source = ostrel::evaluator::GetStoreSource(*snapshot, "events", {});
  int64_t items = 0;
  const double cpuStart = ProcessCPUSeconds();
  for (auto _ : state) {
    ostrel::evaluator::Pass pass = source.source();
    while (auto item = pass->Next()) {
      if (item->IsError()) return state.SkipWithError("error item");
      ++items;
    }
  }
  Counters(state, items, cpuStart, "events");
}
BENCHMARK(BM_EventsSource)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A whole query, its rows made into JSON texts as the run-query endpoint sends them.
void Query(benchmark::State& state, const char* text, bool perEvent) {
  Fixture& f = Store();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  int64_t rows = 0;
  int64_t bytes = 0;
  const double cpuStart = ProcessCPUSeconds();
  std::string error;
  for (auto _ : state) {
    // The rows are taken on the evaluation thread, as the endpoint takes them.
    auto evaluation = ostrel::StartQuery(Context::Background(), *f.store, text, 10000000,
                                         [&](ostrel::ResultItem&& item) {
                                           if (item.Error) {
                                             error = item.Error->Message;
                                             return false;
                                           }
                                           bytes += static_cast<int64_t>(item.Result.size());
                                           ++rows;
                                           return true;
                                         });
    if (!evaluation) return state.SkipWithError(evaluation.error().Message().c_str());
    (*evaluation)->Wait();
    if (!error.empty()) return state.SkipWithError(error.c_str());
  }
  if (perEvent) {
    Counters(state, f.events * static_cast<int64_t>(state.iterations()), cpuStart, "events");
  } else {
    Counters(state, rows, cpuStart, "rows");
  }
  state.SetBytesProcessed(bytes);
}

void BM_QueryEveryData(benchmark::State& state) { Query(state, "FROM e IN events PROJECT INTO e.data", false); }
BENCHMARK(BM_QueryEveryData)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_QueryWhereDataField(benchmark::State& state) {
  Query(state, "FROM e IN events WHERE e.data.n % 100 == 0 PROJECT INTO e.data", true);
}
BENCHMARK(BM_QueryWhereDataField)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_QueryWhereType(benchmark::State& state) {
  Query(state, "FROM e IN events WHERE e.type == 'io.bench.query.t7' PROJECT INTO e.id", true);
}
BENCHMARK(BM_QueryWhereType)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_QueryCountPerType(benchmark::State& state) {
  Query(state, "FROM e IN events GROUP BY e.type PROJECT INTO {type: UNIQUE(e.type), n: COUNT()}", true);
}
BENCHMARK(BM_QueryCountPerType)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_QueryNewest100(benchmark::State& state) {
  Query(state, "FROM e IN events ORDER BY e.id DESC TOP 100 PROJECT INTO e.data", false);
}
BENCHMARK(BM_QueryNewest100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
