// Ledger appends and reads. Every append re-reads and validates the latest chunk and writes it back
// whole, so the cost per call grows with the chunk's fill (up to 69,618 bytes hashed twice); batches
// show how that cost spreads over entries.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "old/fsutil/directory.hpp"
#include "old/storage/datastructures/ledger/ledger.hpp"
#include "old/storage/datastructures/testutil/memory_transaction.hpp"
#include "old/transactions/write_through.hpp"

namespace {

namespace ds = korvala::old::storage::datastructures;
using ds::ledger::IndexEntry;

// Times appending runs of consecutive index entries to a ledger, in memory and through a real
// directory, and reading 100,000 of them back in either order. Batch makes the entries for all of
// these. Append holds the timed loop of both append benchmarks and leaves the storage to its
// caller, who must have created the "ledger" directory in the transaction first. The read
// benchmarks fill their ledger before the loop starts.
std::vector<IndexEntry> Batch(int64_t first, int64_t count) {
  std::vector<IndexEntry> out;
  out.reserve(static_cast<size_t>(count));
  // The second field is the id rounded down to a thousand and the third grows by 300 within that
  // thousand: id 2345 gives 2000 and 74 + 300 * 345 = 103574.
  for (int64_t id = first; id < first + count; ++id) out.push_back({id, id - id % 1000, 74 + 300 * (id % 1000)});
  return out;
}

void Append(benchmark::State& state, korvala::old::transactions::Transaction& tx) {
  const int64_t batch = state.range(0);
  // Carries on across iterations so that ids stay consecutive and the ledger keeps growing. It
  // restarts at 0 in each call, which fits because the callers bring a new, empty ledger.
  int64_t next = 0;
  for (auto _ : state) {
    auto entries = Batch(next, batch);
    next += batch;
    if (korvala::Error err = ds::ledger::WriteIndexEntries(tx, "ledger", entries)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  // The integer division comes before the conversion to double, giving the position of the chunk
  // the next id belongs to, plus one.
  state.counters["chunks"] = static_cast<double>(next / static_cast<int64_t>(ds::ledger::kEntriesPerChunk) + 1);
}

void BM_LedgerAppendInMemory(benchmark::State& state) {
  ds::testutil::MemoryTransaction tx;
  tx.dirs.insert("ledger");
  Append(state, tx);
}
BENCHMARK(BM_LedgerAppendInMemory)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ledger-bench-XXXXXX").string();
    // mkdtemp replaces the X characters inside pattern's own buffer, so on success pattern holds
    // the name of the new directory.
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports failures through ec instead of throwing, which
    // matters in a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void BM_LedgerAppendWriteThrough(benchmark::State& state) {
  // Declared before tx, so the directory is removed after the transaction object is gone.
  TempDir dir;
  auto tx = korvala::old::transactions::NewWriteThrough(korvala::old::fsutil::NewDirectory(dir.Path()));
  if (tx.Mkdir("ledger")) {
    state.SkipWithError("mkdir failed");
    return;
  }
  Append(state, tx);
}
// Wall time is used because waiting for the disk does not show up as CPU time.
BENCHMARK(BM_LedgerAppendWriteThrough)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

void BM_LedgerRead(benchmark::State& state) {
  ds::testutil::MemoryTransaction tx;
  tx.dirs.insert("ledger");
  const int64_t total = 100000;
  (void)ds::ledger::WriteIndexEntries(tx, "ledger", Batch(0, total));
  const char* order = state.range(0) == 0 ? "chronological" : "antichronological";
  int64_t read = 0;
  for (auto _ : state) {
    auto s = ds::ledger::ReadIndexEntries(korvala::Context::Background(), tx, "ledger", order, 0, total);
    while (auto r = s.Next()) ++read;
  }
  // Counts the entries that actually arrived over all iterations, not total times the iterations.
  state.SetItemsProcessed(read);
  state.SetLabel(order);
}
BENCHMARK(BM_LedgerRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same read as a pull iterator on the caller's thread: what a store read that already runs on
// its own producer thread uses, without a hand-over per entry.
void BM_LedgerReadPull(benchmark::State& state) {
  ds::testutil::MemoryTransaction tx;
  tx.dirs.insert("ledger");
  const int64_t total = 100000;
  (void)ds::ledger::WriteIndexEntries(tx, "ledger", Batch(0, total));
  const char* order = state.range(0) == 0 ? "chronological" : "antichronological";
  korvala::Context ctx = korvala::Context::Background();
  int64_t read = 0;
  for (auto _ : state) {
    ds::ledger::IndexEntriesReader reader(tx, "ledger", order, 0, total);
    while (true) {
      auto r = reader.Next(ctx);
      // An error and the end of the range both finish the pass; read counts just the entries
      // returned before that.
      if (!r || !r->has_value()) break;
      ++read;
    }
  }
  state.SetItemsProcessed(read);
  state.SetLabel(order);
}
BENCHMARK(BM_LedgerReadPull)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
