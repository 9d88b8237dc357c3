// The events repository with the four position indexes (by subject, recursive, latest event,
// latest event of type) on a write-through transaction in a temporary directory, without the
// journal: what a batch costs in CPU and plain file writes before any fsync. Reads stream a ledger
// and fetch each event through a per-stream file cache, as the read road does.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "old/fsutil/directory.hpp"
#include "old/ordering/order.hpp"
#include "old/storage/datastructures/testutil/memory_transaction.hpp"
#include "old/storage/modules/indexes/eventsbysubject/eventsbysubject.hpp"
#include "old/storage/modules/indexes/eventsrecursive/eventsrecursive.hpp"
#include "old/storage/modules/indexes/latestevent/latestevent.hpp"
#include "old/storage/modules/indexes/latesteventoftype/latesteventoftype.hpp"
#include "old/storage/modules/repositories/eventsrepository/eventsrepository.hpp"
#include "old/storage/modules/repositories/eventsrepository/test_items.hpp"
#include "old/transactions/write_through.hpp"

namespace {

namespace modules = korvala::old::storage::modules;
namespace repo = modules::repositories::eventsrepository;
using korvala::Context;
using korvala::Error;

// The subject of an item is its id modulo this count, so names run from o0 to o99. The one-subject
// benchmarks read /orders/o7, which needs at least 8 subjects to exist, and their event count
// falls as this number rises.
constexpr int kSubjects = 100;
// MakeItems picks an entry with id % 3, so the length of this array and that divisor have to
// change together.
const char* kTypes[] = {"io.bench.order.placed", "io.bench.order.paid", "io.bench.order.shipped"};

// Ties a directory's life to the object: it is made in the constructor and removed with all its
// contents in the destructor.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "events-bench-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX inside the buffer it is given, which is why the pattern
    // is a mutable string and holds the real path afterwards. On failure the path stays empty.
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports a failed removal through ec, so no filesystem_error
    // is thrown out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A data directory with the repository and the indexes of the write road.
struct Store {
  explicit Store(bool inMemory = false) : inMemory(inMemory) {}
  // Members are built in the order declared and destroyed in reverse. The directory therefore
  // exists before disk asks for its path, and is removed only after disk is gone.
  TempDir dir;
  korvala::old::transactions::WriteThrough disk{korvala::old::fsutil::NewDirectory(dir.Path())};
  korvala::old::storage::datastructures::testutil::MemoryTransaction memory;
  bool inMemory;
  // Everything below works through this one reference, so the write and read code is the same for
  // both kinds of store. It must stay declared after disk, memory and inMemory, which its
  // initializer uses. The casts give both branches one common type. Both transactions are built in
  // either case, so an in-memory store also makes a temporary directory.
  korvala::old::transactions::Transaction& tx = inMemory ? static_cast<korvala::old::transactions::Transaction&>(memory)
                                                         : static_cast<korvala::old::transactions::Transaction&>(disk);
  repo::EventsRepository events;
  modules::indexes::eventsbysubject::Index bySubject;
  modules::indexes::eventsrecursive::Index recursive;
  modules::indexes::latestevent::Index latest;
  modules::indexes::latesteventoftype::Index latestOfType;
  repo::testing::ItemMaker maker;
  int64_t written = 0;

  // Both users of a store call this once before the first Write. An Error that tests true is a
  // failure, and the first one ends the setup.
  Error Open() {
    if (Error err = tx.Mkdir("indexes")) return err;
    if (Error err = events.Initialize(tx)) return err;
    if (Error err = bySubject.Initialize(tx)) return err;
    if (Error err = recursive.Initialize(tx)) return err;
    if (Error err = latest.Initialize(tx)) return err;
    return latestOfType.Initialize(tx);
  }

  // Items of about 300 bytes a line, spread over kSubjects subjects two levels deep.
  std::vector<korvala::old::shared::StoreItem> MakeItems(size_t n) {
    std::vector<korvala::old::shared::StoreItem> items;
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      int64_t id = maker.NextID();
      // With kSubjects at 100, an id of 107 gives /orders/o7 and, since 107 % 3 is 2, the type
      // io.bench.order.shipped. As 100 and 3 share no factor, consecutive ids bring every subject
      // all three types over time.
      items.push_back(maker.Make("/orders/o" + std::to_string(id % kSubjects), kTypes[id % 3], 40));
    }
    return items;
  }

  // The events go first because the four index updates take the results of WriteEvents as their
  // input. The first error is returned at once and the steps already done are not undone here, so
  // callers give up on the store after a failure. Items are taken by value so that a caller can
  // move a prepared batch in.
  Error Write(std::vector<korvala::old::shared::StoreItem> items) {
    auto results = events.WriteEvents(tx, std::move(items));
    if (!results) return results.error();
    written += static_cast<int64_t>(results->size());
    if (Error err = bySubject.Update(tx, *results)) return err;
    if (Error err = latest.Update(tx, *results)) return err;
    if (Error err = latestOfType.Update(tx, *results)) return err;
    return recursive.Update(tx, *results);
  }
};

// One iteration writes one batch of state.range(0) events, which must not be zero because it is
// used as a divisor. The store lives through the whole loop and keeps growing, so later iterations
// append to a larger ledger than the first.
void Append(benchmark::State& state, bool inMemory) {
  const size_t batch = static_cast<size_t>(state.range(0));
  Store store(inMemory);
  if (Error err = store.Open()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  // Items are made (and hashed) ahead in blocks, outside the timing.
  std::vector<std::vector<korvala::old::shared::StoreItem>> ahead;
  size_t next = 0;
  for (auto _ : state) {
    // Both sides are 0 at the start, so the first iteration fills the block too.
    if (next == ahead.size()) {
      state.PauseTiming();
      ahead.clear();
      // A block holds about 10,000 events whatever the batch size: 10,000 batches of 1, or 10
      // batches of 1,000. This keeps the pauses of the timer rare for small batches. The lower
      // limit of 1 matters for batches above 10,000, where the division gives 0 and ahead[0] would
      // not exist.
      for (size_t i = 0; i < std::max<size_t>(1, 10000 / batch); ++i) ahead.push_back(store.MakeItems(batch));
      next = 0;
      state.ResumeTiming();
    }
    if (Error err = store.Write(std::move(ahead[next++]))) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  // Counts events, not batches, so the rates for batches of 1 and of 1,000 can be compared
  // directly.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch));
}

void BM_AppendEvents(benchmark::State& state) { Append(state, false); }
// Real time is used so that time spent waiting for file writes counts, which CPU time would leave
// out.
BENCHMARK(BM_AppendEvents)->Arg(1)->Arg(1000)->UseRealTime();

// The same on files in memory: the CPU cost alone (encoding, hashing, building files).
void BM_AppendEventsInMemory(benchmark::State& state) { Append(state, true); }
BENCHMARK(BM_AppendEventsInMemory)->Arg(1)->Arg(1000)->UseRealTime();

// One store of 100,000 events, written once for all read benchmarks.
Store& ReadStore() {
  // The static is filled by the first call only. The read benchmarks make that call before their
  // timed loops, so building the store is not measured, and a run that selects only the append
  // benchmarks never builds it.
  static Store* store = [] {
    auto* s = new Store;
    // There is no benchmark state here to report an error to, so a failed setup ends the process.
    if (Error err = s->Open()) std::abort();
    for (int i = 0; i < 100; ++i) {
      if (Error err = s->Write(s->MakeItems(1000))) std::abort();
    }
    return s;
  }();
  return *store;
}

// Through the index's public stream: one hand-over between threads per entry.
template <class IndexT>
void ReadThroughStream(benchmark::State& state, IndexT& index, const korvala::old::event::Subject& subject) {
  // The index passed in must belong to this same store, because its entries are resolved against
  // this store's transaction and events.
  Store& store = ReadStore();
  int64_t read = 0;
  for (auto _ : state) {
    // Each iteration gets a new cache, so every pass opens its files afresh, while the entries
    // within one pass share them.
    auto cache = repo::NewReadCache();
    auto stream = index.ReadIndexEntries(Context::Background(), store.tx, subject,
                                         korvala::old::ordering::Chronological, 0, INT64_MAX);
    while (auto entry = stream.Next()) {
      // A failure arrives as an entry of the stream; an empty result from Next means the stream
      // has ended.
      if (entry->IsError()) {
        state.SkipWithError(entry->Err().Message().c_str());
        return;
      }
      auto item = store.events.ReadEventWithCache(store.tx, entry->Data(), *cache);
      if (!item) {
        state.SkipWithError(item.error().Message().c_str());
        return;
      }
      benchmark::DoNotOptimize(item->hash);
      ++read;
    }
  }
  // read has been summed over all iterations, so it is not multiplied by their number.
  state.SetItemsProcessed(read);
}

// Through the index's pull iterator on this thread, as a read stream's one producer runs it.
template <class IndexT>
void ReadThroughIterator(benchmark::State& state, IndexT& index, const korvala::old::event::Subject& subject) {
  Store& store = ReadStore();
  Context ctx = Context::Background();
  int64_t read = 0;
  for (auto _ : state) {
    auto cache = repo::NewReadCache();
    auto entries = index.IndexEntriesReader(store.tx, subject, korvala::old::ordering::Chronological, 0, INT64_MAX);
    while (true) {
      // The result has two layers: the outer one is missing on an error, the inner one is empty at
      // the end of the entries. That is why the error test comes before has_value, and why the
      // entry itself is reached with two dereferences.
      auto entry = entries.Next(ctx);
      if (!entry) {
        state.SkipWithError(entry.error().Message().c_str());
        return;
      }
      if (!entry->has_value()) break;
      auto item = store.events.ReadEventWithCache(store.tx, **entry, *cache);
      if (!item) {
        state.SkipWithError(item.error().Message().c_str());
        return;
      }
      benchmark::DoNotOptimize(item->hash);
      ++read;
    }
  }
  state.SetItemsProcessed(read);
}

// /orders/o7 has every 100th event: 1,000 events spread over every events file.
void BM_ReadOneSubjectStream(benchmark::State& state) {
  ReadThroughStream(state, ReadStore().bySubject, *korvala::old::event::NewSubject("/orders/o7"));
}
BENCHMARK(BM_ReadOneSubjectStream)->UseRealTime();
void BM_ReadOneSubjectIterator(benchmark::State& state) {
  ReadThroughIterator(state, ReadStore().bySubject, *korvala::old::event::NewSubject("/orders/o7"));
}
BENCHMARK(BM_ReadOneSubjectIterator)->UseRealTime();

// "/" recursively: all 100,000 events.
void BM_ReadRootRecursivelyStream(benchmark::State& state) {
  ReadThroughStream(state, ReadStore().recursive, korvala::old::event::Subject::Root());
}
BENCHMARK(BM_ReadRootRecursivelyStream)->UseRealTime();
void BM_ReadRootRecursivelyIterator(benchmark::State& state) {
  ReadThroughIterator(state, ReadStore().recursive, korvala::old::event::Subject::Root());
}
BENCHMARK(BM_ReadRootRecursivelyIterator)->UseRealTime();

// Goes through the repository's own iteration over all events, with neither an index nor a read
// cache, as a baseline for the recursive reads from the root.
void BM_IterateAllEventsStream(benchmark::State& state) {
  Store& store = ReadStore();
  int64_t read = 0;
  for (auto _ : state) {
    auto stream = store.events.IterateAllEvents(Context::Background(), store.tx);
    while (auto result = stream.Next()) {
      if (result->err) {
        state.SkipWithError(result->err.Message().c_str());
        return;
      }
      ++read;
    }
  }
  state.SetItemsProcessed(read);
}
BENCHMARK(BM_IterateAllEventsStream)->UseRealTime();

void BM_IterateAllEventsIterator(benchmark::State& state) {
  Store& store = ReadStore();
  Context ctx = Context::Background();
  int64_t read = 0;
  for (auto _ : state) {
    // A reader is used up once it returns an empty item, so each pass needs a new one.
    repo::AllEventsReader reader(store.tx);
    while (true) {
      auto item = reader.Next(ctx);
      if (!item) {
        state.SkipWithError(item.error().Message().c_str());
        return;
      }
      if (!item->has_value()) break;
      ++read;
    }
  }
  state.SetItemsProcessed(read);
}
BENCHMARK(BM_IterateAllEventsIterator)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
