#include "old/storage/modules/repositories/eventsrepository/line_cache.hpp"

#include <cstring>
#include <new>
#include <utility>

namespace korvala::old::storage::modules::repositories::eventsrepository {

namespace {

constexpr size_t kFirstSlots = 64;

int64_t Cost(uint32_t size) { return static_cast<int64_t>(size) + LineCache::kEntryOverhead; }

}  // namespace

LineCache::LineCache(int64_t maxBytes) : maxShardBytes_(maxBytes / static_cast<int64_t>(kShards)) {}

LineCache::~LineCache() { Clear(); }

size_t LineCache::Find(const Shard& shard, int64_t eventID) {
  const size_t mask = shard.slots.size() - 1;
  // The low bits of the mix pick the slot: the top ones picked the shard.
  for (size_t i = Mix(eventID) & mask;; i = (i + 1) & mask) {
    if (shard.slots[i].eventID == eventID || shard.slots[i].eventID == kEmpty) return i;
  }
}

void LineCache::Grow(Shard& shard) {
  std::vector<Slot> old = std::exchange(shard.slots, std::vector<Slot>(shard.slots.empty() ? kFirstSlots
                                                                                           : shard.slots.size() * 2));
  for (const Slot& slot : old) {
    if (slot.eventID != kEmpty) shard.slots[Find(shard, slot.eventID)] = slot;
  }
}

// Backward-shift deletion: the slots after the erased one that probed past it move up, so that no
// marker of a removed entry is ever needed.
void LineCache::Erase(Shard& shard, size_t index) {
  const size_t mask = shard.slots.size() - 1;
  LineDelete()(shard.slots[index].line);
  size_t hole = index;
  for (size_t i = (index + 1) & mask; shard.slots[i].eventID != kEmpty; i = (i + 1) & mask) {
    const size_t home = Mix(shard.slots[i].eventID) & mask;
    // The entry at i may fill the hole when its home is not within (hole, i], cyclically.
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      shard.slots[hole] = shard.slots[i];
      hole = i;
    }
  }
  shard.slots[hole] = Slot{};
  --shard.count;
}

// The oldest line not asked for since it was last passed; the ones asked for get another round.
// False when nothing is left to evict.
bool LineCache::EvictOne(Shard& shard) {
  while (!shard.order.empty()) {
    const int64_t eventID = shard.order.front();
    shard.order.pop_front();
    const size_t index = Find(shard, eventID);
    if (shard.slots[index].eventID == kEmpty) continue;  // every ID in the order is kept; defensive
    Line* line = shard.slots[index].line;
    if (line->used) {
      line->used = false;
      shard.order.push_back(eventID);
      continue;
    }
    shard.bytes -= Cost(line->size);
    Erase(shard, index);
    return true;
  }
  return false;
}

LineCache::Line* LineCache::LineOf(Shard& shard, const shared::IndexEntry& entry) {
  if (shard.count == 0) return nullptr;
  Line* line = shard.slots[Find(shard, entry.EventID())].line;
  if (line == nullptr || line->earliestEventID != entry.EarliestEventID() || line->offset != entry.Offset()) {
    return nullptr;
  }
  return line;
}

bool LineCache::AppendTo(const shared::IndexEntry& entry, std::string& out) {
  Shard& shard = ShardOf(entry.EventID());
  std::lock_guard lock(shard.mu);
  Line* line = LineOf(shard, entry);
  if (line == nullptr) return false;
  line->used = true;
  out.append(line->Bytes(), line->size);
  return true;
}

bool LineCache::Contains(const shared::IndexEntry& entry) {
  Shard& shard = ShardOf(entry.EventID());
  std::lock_guard lock(shard.mu);
  return LineOf(shard, entry) != nullptr;
}

void LineCache::Put(const shared::IndexEntry& entry, std::string_view bytes, uint64_t generation) {
  if (bytes.size() > UINT32_MAX || Cost(static_cast<uint32_t>(bytes.size())) > maxShardBytes_) return;
  const auto size = static_cast<uint32_t>(bytes.size());
  Shard& shard = ShardOf(entry.EventID());
  std::lock_guard lock(shard.mu);
  // Checked under the shard's lock, which Clear takes after moving the generation on: a line of
  // the store before a clear never lands after it.
  if (generation != Generation()) return;
  auto make = [&] {
    auto* line = static_cast<Line*>(::operator new(sizeof(Line) + size));
    *line = Line{entry.EarliestEventID(), entry.Offset(), size, false};
    std::memcpy(line->Bytes(), bytes.data(), size);
    return line;
  };
  if (shard.count > 0) {
    Slot& slot = shard.slots[Find(shard, entry.EventID())];
    if (slot.eventID != kEmpty) {
      // Kept already (a reader that read the file takes its lines from there): the ID keeps its
      // place in the order, so that the order holds each ID once.
      Line* old = slot.line;
      if (old->earliestEventID == entry.EarliestEventID() && old->offset == entry.Offset() && old->size == size &&
          std::memcmp(old->Bytes(), bytes.data(), size) == 0) {
        return;
      }
      shard.bytes += Cost(size) - Cost(old->size);
      slot.line = make();
      LineDelete()(old);
      while (shard.bytes > maxShardBytes_ && EvictOne(shard)) {
      }
      return;
    }
  }
  while (shard.count > 0 && shard.bytes + Cost(size) > maxShardBytes_ && EvictOne(shard)) {
  }
  if ((shard.count + 1) * 4 > shard.slots.size() * 3) Grow(shard);  // at most three quarters full
  shard.slots[Find(shard, entry.EventID())] = Slot{entry.EventID(), make()};
  ++shard.count;
  shard.bytes += Cost(size);
  shard.order.push_back(entry.EventID());
}

void LineCache::Clear() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (Slot& slot : shard.slots) {
      if (slot.eventID != kEmpty) LineDelete()(slot.line);
    }
    shard.slots.clear();
    shard.order.clear();
    shard.count = 0;
    shard.bytes = 0;
  }
}

int64_t LineCache::Bytes() {
  int64_t total = 0;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    total += shard.bytes;
  }
  return total;
}

}  // namespace korvala::old::storage::modules::repositories::eventsrepository
