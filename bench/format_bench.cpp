// The query formatter, parse included, on one core: the worked example of a typical UI query, and
// a 100 KiB query (a large record literal). Query prints a small tree where it is called and moves
// a large one (the 100 KiB query) to a thread with a large stack, so the figures are wall-clock
// time; the "InPlace" variants parse and print on the benchmark's own thread, which shows what the
// move costs. Prints figures; asserts nothing about time.
#include <benchmark/benchmark.h>

#include <string>

#include "old/ostrel/format/format.hpp"

namespace {

using namespace korvala;

const std::string kWorkedExample =
    "from e in events where e.type == 'io.example.book-borrowed' and e.data.pages > 100 // long books\n"
    "order by e.time desc group by e.subject having count() > 2 skip 5 top 10 project into { subject: e.subject, "
    "total: count(), titles: unique(e.data.title) }";

std::string LargeQuery() {
  std::string q = "FROM e IN events WHERE e.type == 'io.example.book-borrowed' PROJECT INTO {";
  for (int i = 0; q.size() < 100 * 1024; ++i) {
    q += " field" + std::to_string(i) + ": e.data.values[" + std::to_string(i % 7) + "] * 2 + " +
         std::to_string(i) + ".5,";
  }
  q += " last: UPPER(e.subject) }";
  return q;
}

template <class Format>
void Run(benchmark::State& state, const std::string& query, Format formatOnce) {
  for (auto _ : state) {
    auto out = formatOnce(query);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(query.size()));
}

Result<std::string> OnLargeStack(const std::string& query) { return old::ostrel::format::Query(query); }

Result<std::string> InPlace(const std::string& query) {
  auto parsed = old::ostrel::parser::ParseQuery(query);
  if (!parsed.errors.empty()) return Unexpected(Error::New(parsed.errors[0].message));
  return old::ostrel::format::format(parsed.comments, parsed.query.get());
}

void BM_FormatWorkedExample(benchmark::State& state) { Run(state, kWorkedExample, OnLargeStack); }
BENCHMARK(BM_FormatWorkedExample)->UseRealTime();

void BM_FormatWorkedExampleInPlace(benchmark::State& state) { Run(state, kWorkedExample, InPlace); }
BENCHMARK(BM_FormatWorkedExampleInPlace)->UseRealTime();

void BM_Format100KiB(benchmark::State& state) {
  static const std::string query = LargeQuery();
  Run(state, query, OnLargeStack);
}
BENCHMARK(BM_Format100KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Format100KiBInPlace(benchmark::State& state) {
  static const std::string query = LargeQuery();
  Run(state, query, InPlace);
}
BENCHMARK(BM_Format100KiBInPlace)->Unit(benchmark::kMillisecond)->UseRealTime();

// The printing alone, on a tree parsed once.
void Print(benchmark::State& state, const std::string& query) {
  auto parsed = old::ostrel::parser::ParseQuery(query);
  for (auto _ : state) {
    auto out = old::ostrel::format::format(parsed.comments, parsed.query.get());
    benchmark::DoNotOptimize(out->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(query.size()));
}
void BM_PrintWorkedExample(benchmark::State& state) { Print(state, kWorkedExample); }
BENCHMARK(BM_PrintWorkedExample)->UseRealTime();
void BM_Print100KiB(benchmark::State& state) { Print(state, LargeQuery()); }
BENCHMARK(BM_Print100KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parse alone, to tell the formatter's share from the parser's.
void BM_ParseWorkedExample(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(old::ostrel::parser::ParseQuery(kWorkedExample).query.get());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseWorkedExample)->UseRealTime();

void BM_Parse100KiB(benchmark::State& state) {
  static const std::string query = LargeQuery();
  for (auto _ : state) benchmark::DoNotOptimize(old::ostrel::parser::ParseQuery(query).query.get());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(query.size()));
}
BENCHMARK(BM_Parse100KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
