// Lines of events files that reads took from validated files, kept by event ID, so that a later read
// of a sparse subject (a few of its events in each file) finds them without reading and hashing the
// whole files again. A line of the store never changes once written; whoever changes the events
// behind the repository (reset, restore) clears the cache with the repository's hint.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "old/shared/index_entry.hpp"

namespace korvala::old::storage::modules::repositories::eventsrepository {

class LineCache {
 public:
  // Keeps lines while their sizes, with a fixed cost for each entry, stay within maxBytes. A line
  // that was not asked for since the last pass of eviction goes first.
  explicit LineCache(int64_t maxBytes);
  ~LineCache();
  LineCache(const LineCache&) = delete;
  LineCache& operator=(const LineCache&) = delete;

  // Appends the entry's line to out and gives true, or gives false when it is not kept. A line kept
  // for the same event ID at another position is not the entry's and is not given.
  bool AppendTo(const shared::IndexEntry& entry, std::string& out);
  // Whether AppendTo would find the entry's line now.
  bool Contains(const shared::IndexEntry& entry);
  // Keeps the line (line feed included) read at the entry's position of a validated file, unless
  // the cache was cleared since generation, taken before the file was read.
  void Put(const shared::IndexEntry& entry, std::string_view line, uint64_t generation);
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  void Clear();
  // The bytes counted against the bound, for tests and figures.
  int64_t Bytes();

  // What one entry costs beyond its line: its slot, its place in the eviction order, its header.
  static constexpr int64_t kEntryOverhead = 64;

 private:
  // One allocation per line, header and bytes together: a hit touches the slot and this.
  struct Line {
    int64_t earliestEventID;
    int64_t offset;
    uint32_t size;
    bool used;  // asked for since eviction last passed it
    char* Bytes() { return reinterpret_cast<char*>(this + 1); }
  };
  struct LineDelete {
    void operator()(Line* line) const { ::operator delete(line); }
  };
  struct Slot {
    int64_t eventID = kEmpty;
    Line* line = nullptr;
  };
  static constexpr int64_t kEmpty = -1;
  // Sharded by event ID: readers of different subjects mostly take different locks.
  struct Shard {
    std::mutex mu;
    std::vector<Slot> slots;   // open addressing, linear probing, a power of two long
    std::deque<int64_t> order;  // event IDs, oldest first, each once
    size_t count = 0;
    int64_t bytes = 0;
  };
  static constexpr size_t kShards = 16;  // the top four bits of the mixed ID

  static uint64_t Mix(int64_t eventID) { return static_cast<uint64_t>(eventID) * 0x9E3779B97F4A7C15ULL; }
  // Mixed first: a subject's IDs often share a stride, which a plain remainder maps to few shards.
  Shard& ShardOf(int64_t eventID) { return shards_[Mix(eventID) >> 60]; }
  static size_t Find(const Shard& shard, int64_t eventID);  // the slot of eventID or the empty one
  // The entry's own line (not another position's for the same ID), or null; the shard's lock held.
  static Line* LineOf(Shard& shard, const shared::IndexEntry& entry);
  static void Grow(Shard& shard);
  static void Erase(Shard& shard, size_t index);
  bool EvictOne(Shard& shard);

  const int64_t maxShardBytes_;
  std::atomic<uint64_t> generation_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace korvala::old::storage::modules::repositories::eventsrepository
