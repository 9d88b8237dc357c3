// How fast the generator makes a year of a busy library's events and their backup lines: the
// simulation, both hashes of every event and the encoding, with the output thrown away in
// one-megabyte pieces as the command writes it.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "eventsgenerator/domain/library/library.hpp"
#include "eventsgenerator/generate.hpp"

namespace {

using namespace korvala;
namespace gen = korvala::eventsgenerator;

void BM_GenerateOneYear(benchmark::State& state) {
  const auto start = *old::event::ParseTimestamp("2024-01-01T00:00:00Z");
  const auto end = *old::event::ParseTimestamp("2025-01-01T00:00:00Z");
  const auto source = *core::event::NewSource(gen::GenerateSource("library", start));
  int64_t events = 0, bytes = 0;
  std::string buffer;
  buffer.reserve(2 << 20);
  for (auto _ : state) {
    auto domain = gen::domain::library::NewDomain(42, start, {1000, 100, 500, 50});
    gen::CompatOutputLineWriter lines;
    Error err = gen::GenerateDomainEvents(*domain, start, end, source, [&](const core::BackupItem& item) {
      if (Error e = lines.AppendOutputLine(item, buffer)) return e;
      events += item.IsEvent();
      if (buffer.size() >= (1 << 20)) {
        bytes += static_cast<int64_t>(buffer.size());
        benchmark::DoNotOptimize(buffer.data());
        buffer.clear();
      }
      return Error();
    });
    if (err) std::abort();
    bytes += static_cast<int64_t>(buffer.size());
    buffer.clear();
  }
  state.SetItemsProcessed(events);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_GenerateOneYear)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
