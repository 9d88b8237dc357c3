// B-tree inserts and lookups over a write-through transaction on a temporary directory, with the
// unbounded node cache the event-types and subjects indexes use. Every insert writes at least one
// node file (no fsync: the journal decides durability), so inserts measure file writes; lookups
// with the cache touch no file at all, those without it read and hash every node on the path.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "old/fsutil/directory.hpp"
#include "old/storage/datastructures/btree/btree.hpp"
#include "old/transactions/write_through.hpp"

namespace {

namespace bt = korvala::old::storage::datastructures::btree;
namespace caching = korvala::old::storage::datastructures::caching;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "btree-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
    std::filesystem::create_directory(path_ + "/tree");
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Subject-like keys in a random order, the same in every run.
std::vector<std::string> Keys(size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.push_back("/books/" + std::to_string(i * 7919 % 1000003));
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  return keys;
}

bt::NodeCachePtr Eternal() { return caching::EternalCache<std::string, std::shared_ptr<bt::Node>>(); }
bt::NodeCachePtr None() { return caching::NoCache<std::string, std::shared_ptr<bt::Node>>(); }

void BM_BTreeInsertEternalCache(benchmark::State& state) {
  TempDir dir;
  auto tx = korvala::old::transactions::NewWriteThrough(korvala::old::fsutil::NewDirectory(dir.Path()));
  auto tree = bt::Tree::CreateTree(tx, "tree", 12, Eternal());
  if (!tree) return state.SkipWithError(tree.error().Message().c_str());
  std::vector<std::string> keys = Keys(1'000'000);
  size_t i = 0;
  for (auto _ : state) {
    if (korvala::Error err = tree->Insert(tx, keys[i++ % keys.size()], "")) {
      return state.SkipWithError(err.Message().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["depth"] = static_cast<double>(tree->Depth(tx).value_or(-1));
}
BENCHMARK(BM_BTreeInsertEternalCache)->MinTime(3);

// Lookups in a tree of range(0) keys.
void Lookups(benchmark::State& state, bool cached) {
  TempDir dir;
  auto tx = korvala::old::transactions::NewWriteThrough(korvala::old::fsutil::NewDirectory(dir.Path()));
  auto tree = bt::Tree::CreateTree(tx, "tree", 12, Eternal());
  if (!tree) return state.SkipWithError(tree.error().Message().c_str());
  std::vector<std::string> keys = Keys(static_cast<size_t>(state.range(0)));
  for (const auto& k : keys) {
    if (korvala::Error err = tree->Insert(tx, k, "")) return state.SkipWithError(err.Message().c_str());
  }
  auto reader = bt::Tree::LoadTree(tx, "tree", cached ? Eternal() : None());
  if (!reader) return state.SkipWithError(reader.error().Message().c_str());
  size_t i = 0;
  for (auto _ : state) {
    const std::string& key = keys[i++ % keys.size()];
    auto leaf = reader->Find(tx, key);
    if (!leaf || !(*leaf)->Lookup(key)) return state.SkipWithError("key not found");
    benchmark::DoNotOptimize(leaf);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_BTreeFindEternalCache(benchmark::State& state) { Lookups(state, true); }
void BM_BTreeFindNoCache(benchmark::State& state) { Lookups(state, false); }
BENCHMARK(BM_BTreeFindEternalCache)->Arg(10'000)->Arg(50'000);
BENCHMARK(BM_BTreeFindNoCache)->Arg(10'000)->Arg(50'000);

}  // namespace

BENCHMARK_MAIN();
