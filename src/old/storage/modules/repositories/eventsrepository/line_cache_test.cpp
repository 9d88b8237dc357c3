#include "old/storage/modules/repositories/eventsrepository/line_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace korvala::old::storage::modules::repositories::eventsrepository {
namespace {

std::string LineOf(int64_t id, size_t size = 100) {
  std::string line = "{\"id\":" + std::to_string(id) + "}";
  line.resize(size - 1, ' ');
  return line + "\n";
}

std::string Get(LineCache& cache, const shared::IndexEntry& entry) {
  std::string out = "before|";
  return cache.AppendTo(entry, out) ? out : "not kept";
}

TEST(LineCacheTest, GivesALineOnlyForThePositionItWasReadAt) {
  LineCache cache(1 << 20);
  cache.Put({7, 0, 300}, LineOf(7), cache.Generation());
  struct Case {
    const char* name;
    shared::IndexEntry entry;
    bool kept;
  } cases[] = {
      {"the same position", {7, 0, 300}, true},
      {"another file", {7, 5, 300}, false},
      {"another offset", {7, 0, 400}, false},
      {"another event", {8, 0, 300}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Get(cache, c.entry), c.kept ? "before|" + LineOf(7) : "not kept") << c.name;
  }
  // Put again at another position, the line is that position's.
  cache.Put({7, 5, 10}, LineOf(70), cache.Generation());
  EXPECT_EQ(Get(cache, {7, 0, 300}), "not kept");
  EXPECT_EQ(Get(cache, {7, 5, 10}), "before|" + LineOf(70));
  EXPECT_EQ(cache.Bytes(), 100 + LineCache::kEntryOverhead);
}

TEST(LineCacheTest, StaysWithinItsBoundForgettingTheLeastRecentlyUsedFirst) {
  // One shard holds two entries of 100 bytes; IDs that land in one shard are found by trying.
  const int64_t entry = 100 + LineCache::kEntryOverhead;
  LineCache cache(16 * (2 * entry + entry / 2));
  std::vector<int64_t> sameShard;
  {
    LineCache probe(16 * entry);  // one entry per shard: an ID that evicts 0 shares its shard
    probe.Put({0, 0, 0}, LineOf(0), 0);
    for (int64_t id = 1; sameShard.size() < 2; ++id) {
      probe.Put({id, 0, 0}, LineOf(id), 0);
      if (Get(probe, {0, 0, 0}) == "not kept") {
        sameShard.push_back(id);
        probe.Put({0, 0, 0}, LineOf(0), 0);
      }
    }
  }
  const int64_t a = 0, b = sameShard[0], c = sameShard[1];
  cache.Put({a, 0, 0}, LineOf(a), 0);
  cache.Put({b, 0, 0}, LineOf(b), 0);
  EXPECT_NE(Get(cache, {a, 0, 0}), "not kept");  // a is now the more recent one
  cache.Put({c, 0, 0}, LineOf(c), 0);
  EXPECT_EQ(Get(cache, {b, 0, 0}), "not kept");
  EXPECT_NE(Get(cache, {a, 0, 0}), "not kept");
  EXPECT_NE(Get(cache, {c, 0, 0}), "not kept");
  EXPECT_EQ(cache.Bytes(), 2 * entry);

  // A line larger than a shard's share is not kept at all.
  cache.Put({1000, 0, 0}, LineOf(1000, 3 * entry), 0);
  EXPECT_EQ(Get(cache, {1000, 0, 0}), "not kept");
  EXPECT_EQ(cache.Bytes(), 2 * entry);
}

TEST(LineCacheTest, ALineReadBeforeAClearIsNotKeptAfterIt) {
  LineCache cache(1 << 20);
  const uint64_t before = cache.Generation();
  cache.Put({1, 0, 0}, LineOf(1), before);
  cache.Clear();
  EXPECT_EQ(cache.Bytes(), 0);
  EXPECT_EQ(Get(cache, {1, 0, 0}), "not kept");
  cache.Put({2, 0, 0}, LineOf(2), before);  // read from the files before the clear
  EXPECT_EQ(Get(cache, {2, 0, 0}), "not kept");
  cache.Put({2, 0, 0}, LineOf(2), cache.Generation());
  EXPECT_EQ(Get(cache, {2, 0, 0}), "before|" + LineOf(2));
}

// Readers putting and asking at once, over a bound that forces evictions all the time: a hit is
// always the line of the very entry, and the bound holds at the end.
TEST(LineCacheTest, ConcurrentUseGivesEachEntryItsOwnLineWithinTheBound) {
  const int64_t bound = 16 * 20 * (100 + LineCache::kEntryOverhead);
  LineCache cache(bound);
  std::atomic<int> wrong = 0;
  std::atomic<int> hits = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string out;
      for (int64_t i = 0; i < 20000; ++i) {
        const int64_t id = (i * 7919 + t * 104729) % 1000;
        const shared::IndexEntry entry{id, id / 100, id % 100};
        out.clear();
        if (cache.AppendTo(entry, out)) {
          ++hits;
          if (out != LineOf(id)) ++wrong;
        } else {
          cache.Put(entry, LineOf(id), cache.Generation());
        }
        if (i % 5000 == 4999 && t == 0) cache.Clear();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(hits.load(), 0);
  EXPECT_LE(cache.Bytes(), bound);
}

}  // namespace
}  // namespace korvala::old::storage::modules::repositories::eventsrepository
