/*
 * Runs the three cache factories through Put and Get, where Get returns a value paired with a
 * found flag. The LRU tests build their caches with one helper that measures an entry by its
 * value's length, so the expected sizes and evictions can be added up from the strings put. A hit
 * also renews an entry's place in the use order, so the lookups inside a test are part of its
 * setup and cannot be reordered freely. The last test shares one cache among threads.
 */
#include "old/storage/datastructures/caching/caching.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace korvala::old::storage::datastructures::caching {
namespace {

using Pair = std::pair<std::string, bool>;

// Keys cost nothing here: "a" with a 60 character value counts 60.
std::shared_ptr<detail::LRUCache<std::string, std::string>> LengthBounded(int64_t max) {
  return LRUCache<std::string, std::string>(
      max, [](const std::string&, const std::string& v) { return static_cast<int64_t>(v.size()); });
}

TEST(CacheTest, NoCacheKeepsNothing) {
  auto cache = NoCache<std::string, std::string>();
  cache->Put("a", "x");
  EXPECT_EQ(cache->Get("a"), Pair("", false));
}

TEST(CacheTest, EternalCacheReplacesAndKeeps) {
  auto cache = EternalCache<std::string, std::string>();
  EXPECT_EQ(cache->Get("a"), Pair("", false));
  cache->Put("a", "x");
  cache->Put("a", "y");
  cache->Put("b", "z");
  EXPECT_EQ(cache->Get("a"), Pair("y", true));
  EXPECT_EQ(cache->Get("b"), Pair("z", true));
}

// The copied pointer must lead to the stored int; a cache that cloned its values would still show
// 1.
TEST(CacheTest, EternalCacheHandsOutTheStoredObject) {
  auto cache = EternalCache<std::string, std::shared_ptr<int>>();
  cache->Put("n", std::make_shared<int>(1));
  *cache->Get("n").first = 2;
  EXPECT_EQ(*cache->Get("n").first, 2);
}

TEST(LRUCacheTest, EvictsTheLeastRecentlyUsed) {
  auto cache = LengthBounded(100);
  cache->Put("a", std::string(60, 'a'));
  cache->Put("b", std::string(30, 'b'));
  EXPECT_EQ(cache->Size(), 90);
  // This hit makes b the oldest. Putting c would reach 110, so b's 30 go and 80 remain; without
  // the hit, a would go instead.
  EXPECT_TRUE(cache->Get("a").second);
  cache->Put("c", std::string(20, 'c'));
  EXPECT_TRUE(cache->Get("a").second);
  EXPECT_FALSE(cache->Get("b").second);
  EXPECT_TRUE(cache->Get("c").second);
  EXPECT_EQ(cache->Size(), 80);
}

// Erased and cleared entries leave the use order and the size as if they had never been put.
TEST(LRUCacheTest, EraseIfAndClearForgetEntriesWholly) {
  auto cache = LengthBounded(4);
  cache->Put("a", "1");
  cache->Put("b1", "2");
  cache->Put("b2", "3");
  cache->Put("c", "4");
  cache->EraseIf([](const std::string& key) { return key.starts_with("b"); });
  EXPECT_FALSE(cache->Get("b1").second);
  EXPECT_FALSE(cache->Get("b2").second);
  EXPECT_EQ(cache->Size(), 2);
  cache->Put("d", "55");  // fits without evicting
  // The total would be 5, one over the maximum; dropping a leaves c, d and e at 1 + 2 + 1. The
  // lookups of b1 and b2 missed, so they changed no order.
  cache->Put("e", "6");   // a, used longest ago, goes
  EXPECT_FALSE(cache->Get("a").second);
  EXPECT_EQ(cache->Get("c"), Pair("4", true));
  EXPECT_EQ(cache->Get("d"), Pair("55", true));
  EXPECT_EQ(cache->Size(), 4);
  cache->Clear();
  EXPECT_EQ(cache->Size(), 0);
  EXPECT_FALSE(cache->Get("c").second);
  // Fills the whole maximum, so any size still counted from before Clear would leave no room for
  // it.
  cache->Put("f", "7777");
  EXPECT_EQ(cache->Get("f"), Pair("7777", true));
}

TEST(LRUCacheTest, PutsWithoutGetsEvictInPutOrder) {
  auto cache = LengthBounded(3);
  cache->Put("a", "1");
  cache->Put("b", "2");
  cache->Put("c", "3");
  // The total would be 5: dropping a leaves 4, still too much, and dropping b leaves 3.
  cache->Put("d", "44");  // needs two evictions: a, then b
  EXPECT_FALSE(cache->Get("a").second);
  EXPECT_FALSE(cache->Get("b").second);
  EXPECT_EQ(cache->Get("c"), Pair("3", true));
  EXPECT_EQ(cache->Get("d"), Pair("44", true));
  EXPECT_EQ(cache->Size(), 3);
}

TEST(LRUCacheTest, ReplacingAValueCountsItOnce) {
  auto cache = LengthBounded(100);
  cache->Put("a", std::string(60, 'a'));
  // Adding the new size without taking off the old one would give 120 and exceed the maximum.
  cache->Put("a", std::string(60, 'b'));
  EXPECT_EQ(cache->Size(), 60);
  EXPECT_EQ(cache->Get("a"), Pair(std::string(60, 'b'), true));
  // A growing replacement evicts the others, never the key being put.
  cache->Put("b", std::string(40, 'c'));
  // Here a is older than b, so eviction by age alone would pick the key being replaced.
  cache->Put("a", std::string(100, 'd'));
  EXPECT_FALSE(cache->Get("b").second);
  EXPECT_EQ(cache->Get("a"), Pair(std::string(100, 'd'), true));
  EXPECT_EQ(cache->Size(), 100);
}

TEST(LRUCacheTest, AValueLargerThanTheMaximumIsNotKept) {
  auto cache = LengthBounded(100);
  cache->Put("a", std::string(50, 'a'));
  cache->Put("b", std::string(50, 'b'));
  // No eviction could make 101 fit, so b must survive; only the old a goes, leaving 50.
  cache->Put("a", std::string(101, 'x'));  // must return, and must not serve the old "a"
  EXPECT_FALSE(cache->Get("a").second);
  EXPECT_EQ(cache->Get("b"), Pair(std::string(50, 'b'), true));
  EXPECT_EQ(cache->Size(), 50);

  auto empty = LengthBounded(0);
  empty->Put("a", "x");
  EXPECT_FALSE(empty->Get("a").second);
  EXPECT_EQ(empty->Size(), 0);
  empty->Put("b", "");  // size 0 fits a maximum of 0
  EXPECT_TRUE(empty->Get("b").second);
}

TEST(LRUCacheTest, AMissIsFoundAfterALaterPut) {
  auto cache = LengthBounded(10);
  EXPECT_FALSE(cache->Get("a").second);
  cache->Put("a", "x");
  EXPECT_EQ(cache->Get("a"), Pair("x", true));
}

TEST(LRUCacheTest, StaysWithinItsBoundUnderConcurrentUse) {
  auto cache = LengthBounded(50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // All threads draw from the same 37 keys, so they replace and evict each other's entries.
        std::string key = std::to_string((i * 7 + t) % 37);
        if (i % 3 == 0) {
          cache->Put(key, std::string(static_cast<size_t>(i % 13), 'v'));
        } else {
          auto [value, found] = cache->Get(key);
          if (found) {
            // Values are put with lengths 0 to 12, so a longer one would be corrupt.
            EXPECT_LE(value.size(), 12u);
          }
        }
      }
    });
  }
  // The threads use the cache by reference, and the final size is settled only once they have all
  // finished.
  for (auto& th : threads) th.join();
  EXPECT_LE(cache->Size(), 50);
}

}  // namespace
}  // namespace korvala::old::storage::datastructures::caching
