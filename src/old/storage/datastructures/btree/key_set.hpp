// A compact in-memory set of byte strings: the keys lie one after another in one arena, and an
// open-addressing table of 64-bit slots points into it. A member costs its length plus about 20
// bytes, where a node-based set would spend 60 or more.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvala::old::storage::datastructures::btree {

class KeySet {
 public:
  KeySet();

  // True when the key was not a member before. Keys are shorter than 4 GiB and the arena stays
  // below 1 TiB (owners hold it to a budget far below).
  bool Insert(std::string_view key);
  bool Contains(std::string_view key) const;

  size_t Size() const { return size_; }
  // Heap bytes held.
  int64_t Bytes() const { return static_cast<int64_t>(arena_.capacity() + slots_.capacity() * sizeof(uint64_t)); }

  // Every member, in no particular order.
  std::vector<std::string_view> Members() const;

 private:
  // A slot is 0 when free; otherwise the key's offset in the arena plus one in the low 40 bits and
  // the top 24 bits of its hash above them, which settles most mismatches without the arena.
  static constexpr int kOffsetBits = 40;
  static constexpr uint64_t kOffsetMask = (uint64_t{1} << kOffsetBits) - 1;

  std::string_view KeyAt(uint64_t slot) const;
  // The slot index where the key is, or the free one where it would go.
  size_t Probe(std::string_view key, uint64_t hash) const;
  void Grow();

  std::string arena_;  // each key as a 4-byte length, then its bytes
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
};

}  // namespace korvala::old::storage::datastructures::btree
