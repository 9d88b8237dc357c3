// VerifyIntegrity on stores of 100,000, 300,000 and 1,000,000 events on a real disk (below /var/tmp,
// or KORVALA_BENCH_DIR). A fixture is written once, in batches of 10,000 events over 10,000
// subjects "/books/<n>" (three levels with their parents) and five types, and kept for later runs:
// "korvala-verify-bench-<events>" holds it, with the file "complete" once it is whole. The figure
// that matters is events verified per second; it should not fall with the store's size.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "old/fsutils/fsutils.hpp"
#include "old/storage/filesystem_store.hpp"

namespace {

using namespace korvala;
namespace storage = old::storage;

constexpr int64_t kBatchSize = 10'000;
constexpr int64_t kSubjects = 10'000;

std::string FixturePath(int64_t events) {
  const char* base = std::getenv("KORVALA_BENCH_DIR");
  return std::string(base != nullptr && *base != '\0' ? base : "/var/tmp") + "/korvala-verify-bench-" +
         std::to_string(events);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<old::event::Candidate> MakeBatch(int64_t first, int64_t size) {
  static const auto source = *old::event::ParseSource("urn:korvala:bench");
  static const char* types[] = {"io.korvala.bench.added", "io.korvala.bench.borrowed", "io.korvala.bench.returned",
                                "io.korvala.bench.renamed", "io.korvala.bench.removed"};
  std::vector<old::event::Candidate> batch;
  batch.reserve(static_cast<size_t>(size));
  for (int64_t n = first; n < first + size; ++n) {
    old::event::Candidate c;
    c.source = source;
    c.subject = *old::event::NewSubject("/books/" + std::to_string(n % kSubjects));
    c.type = *old::event::NewType(types[n % 5]);
    json::Object data;
    data.Set("counter", json::Value(n));
    data.Set("title", json::Value(std::string(80, 't')));
    c.data = old::event::Data(std::move(data));
    batch.push_back(std::move(c));
  }
  return batch;
}

// The fixture's path, or an error text.
std::string EnsureFixture(int64_t events, std::string& error) {
  std::string path = FixturePath(events);
  if (Exists(path + "/complete")) return path;
  (void)old::fsutils::RemoveAll(path);
  if (::mkdir(path.c_str(), 0755) != 0) {
    error = "cannot make " + path;
    return "";
  }
  auto store = storage::NewStore(Context::Background(), storage::Configuration{path});
  if (!store) {
    error = store.error().Message();
    return "";
  }
  for (int64_t first = 0; first < events; first += kBatchSize) {
    auto written = (*store)->WriteEvents(MakeBatch(first, std::min(kBatchSize, events - first)), {});
    if (!written) {
      error = written.error().Message();
      return "";
    }
  }
  std::ofstream(path + "/complete") << events << "\n";
  return path;
}

void BM_VerifyIntegrity(benchmark::State& state) {
  const int64_t events = state.range(0);
  std::string error;
  std::string path = EnsureFixture(events, error);
  if (path.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto store = storage::NewStore(Context::Background(), storage::Configuration{path});
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    storage::IntegrityReport report = (*store)->VerifyIntegrity(Context::Background());
    if (report.err || !report.errors.empty() || !report.findings.empty()) {
      state.SkipWithError(report.err ? report.err.Message().c_str()
                                     : !report.errors.empty() ? report.errors.front().Message().c_str()
                                                              : report.findings.front().c_str());
      break;
    }
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(events),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyIntegrity)->Arg(100'000)->Arg(300'000)->Arg(1'000'000)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
