/*
 * Finds keys by hash in a table of slots and confirms each hit against the bytes in the arena.
 * Membership tests and inserts share one probe, which ends at the key's slot or at the first free
 * one, so an insert fills the very slot the probe returned. Nothing here removes a key, so a free
 * slot proves the key absent.
 */
#include "old/storage/datastructures/btree/key_set.hpp"

#include <cstring>
#include <functional>

namespace korvala::old::storage::datastructures::btree {

namespace {

uint64_t HashOf(std::string_view key) {
  uint64_t h = std::hash<std::string_view>{}(key);
  // Mix, so that both the table index (low bits) and the tag (high bits) depend on every bit.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

uint64_t Tag(uint64_t hash) { return hash >> 40 << 40; }

}  // namespace

KeySet::KeySet() : slots_(64, 0) {}

std::string_view KeySet::KeyAt(uint64_t slot) const {
  size_t offset = static_cast<size_t>((slot & kOffsetMask) - 1);
  uint32_t length;
  std::memcpy(&length, arena_.data() + offset, sizeof length);
  return std::string_view(arena_.data() + offset + sizeof length, length);
}

size_t KeySet::Probe(std::string_view key, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = Tag(hash);
  // Steps to the next slot and wraps through the mask, which needs a power-of-two table: 64 slots,
  // then doubled. The search ends because Insert leaves at least half of them free.
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if ((slot & ~kOffsetMask) == tag && KeyAt(slot) == key) return i;
  }
}

bool KeySet::Contains(std::string_view key) const { return slots_[Probe(key, HashOf(key))] != 0; }

bool KeySet::Insert(std::string_view key) {
  uint64_t hash = HashOf(key);
  size_t i = Probe(key, hash);
  if (slots_[i] != 0) return false;
  uint64_t offset = arena_.size();
  uint32_t length = static_cast<uint32_t>(key.size());
  arena_.append(reinterpret_cast<const char*>(&length), sizeof length);
  arena_.append(key);
  // The plus one keeps a used slot nonzero: the first key, at offset 0, is stored as 1.
  slots_[i] = Tag(hash) | (offset + 1);
  ++size_;
  if (size_ * 2 > slots_.size()) Grow();  // at most half full keeps probes short
  return true;
}

void KeySet::Grow() {
  std::vector<uint64_t> old(slots_.size() * 2, 0);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (uint64_t slot : old) {
    if (slot == 0) continue;
    // A slot holds only the top 24 bits of the hash, so the table index needs the full hash again.
    uint64_t hash = HashOf(KeyAt(slot));
    size_t i = static_cast<size_t>(hash) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

// The views point into the arena, so a later Insert that reallocates it leaves them dangling.
std::vector<std::string_view> KeySet::Members() const {
  std::vector<std::string_view> members;
  members.reserve(size_);
  for (uint64_t slot : slots_) {
    if (slot != 0) members.push_back(KeyAt(slot));
  }
  return members;
}

}  // namespace korvala::old::storage::datastructures::btree
