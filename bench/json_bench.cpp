// Parser and canonical writer throughput on a typical event payload.
#include <benchmark/benchmark.h>

#include "base/json.hpp"

namespace {

using namespace korvala;

// Times reading one fixed JSON text, writing its parsed value back out, and both in a row. Payload
// builds the text on its first call and afterwards returns a reference to the same static string,
// so the three benchmarks work on identical bytes and none of them builds it inside its timed
// loop.
const std::string& Payload() {
  static const std::string text = R"({
    "title": "The Left Hand of Darkness", "author": "Ursula K. Le Guin", "isbn": "978-0-441-47812-5",
    "pages": 304, "price": 12.99, "available": true, "genres": ["science fiction", "anthropology"],
    "publisher": {"name": "Ace Books", "city": "New York", "founded": 1953},
    "acquiredAt": "2024-01-01T10:00:00Z", "shelf": "B-12", "copies": 3, "rating": 4.6,
    "notes": "First edition <signed> & numbered", "tags": {"award": "Hugo", "year": 1970}
  })";
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = Payload();
  for (auto _ : state) {
    auto v = json::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

void BM_EncodeCanonical(benchmark::State& state) {
  json::Value v = json::Parse(Payload()).value();
  // One encode before the loop gives the output length. This rate counts bytes written, while the
  // other two benchmarks count bytes of input text.
  size_t bytes = json::Encode(v).value().size();
  for (auto _ : state) {
    auto out = json::Encode(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeCanonical);

void BM_ParseAndEncode(benchmark::State& state) {
  const std::string& text = Payload();
  for (auto _ : state) {
    // The parsed value is a temporary, so destroying it is part of the measured time.
    auto out = json::Encode(json::Parse(text).value());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndEncode);

}  // namespace

BENCHMARK_MAIN();
