// The query formatter, parse included, on one core: the worked example of a typical UI query, and
// a 100 KiB query (a large record literal). Prints figures; asserts nothing about time.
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

void Run(benchmark::State& state, const std::string& query) {
  for (auto _ : state) {
    auto out = old::ostrel::format::Query(query);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(query.size()));
}

void BM_FormatWorkedExample(benchmark::State& state) { Run(state, kWorkedExample); }
BENCHMARK(BM_FormatWorkedExample);

void BM_Format100KiB(benchmark::State& state) {
  static const std::string query = LargeQuery();
  Run(state, query);
}
BENCHMARK(BM_Format100KiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
