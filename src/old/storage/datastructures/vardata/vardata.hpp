// Length-prefixed items: an 8-byte little-endian signed length L, then L bytes. Items are stored back
// to back with no count and no separator.
//
// A VarData is a view of its stored bytes. Encode makes an item that owns its bytes (copies share
// them); Decode and Split make views into the caller's bytes, which must outlive them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvala::old::storage::datastructures::vardata {

inline constexpr size_t kLengthPrefixSize = 8;

// The only decoding error.
extern const Error ErrInvalidLength;  // "invalid length"

class VarData {
 public:
  VarData() = default;  // the item with no data, like Encode("")

  // The whole stored item: prefix and data.
  std::string_view Binary() const { return binary_; }
  // The L data bytes.
  std::string_view Data() const { return binary_.substr(kLengthPrefixSize); }
  int64_t DataLength() const { return static_cast<int64_t>(binary_.size() - kLengthPrefixSize); }
  // 8 + L: the stored length.
  int64_t Length() const { return static_cast<int64_t>(binary_.size()); }

  // An item that owns a copy of its bytes, for keeping it beyond the bytes it was split from.
  VarData Copy() const;

  friend bool operator==(const VarData& a, const VarData& b) { return a.binary_ == b.binary_; }

 private:
  friend VarData Encode(std::string_view data);
  friend Result<VarData> Decode(std::string_view bytes);
  VarData(std::string_view binary, std::shared_ptr<const std::string> owned)
      : binary_(binary), owned_(std::move(owned)) {}

  std::string_view binary_{"\0\0\0\0\0\0\0\0", kLengthPrefixSize};
  std::shared_ptr<const std::string> owned_;
};

// A new item holding a copy of data.
VarData Encode(std::string_view data);
// The first item of bytes, as a view; ErrInvalidLength when the prefix is short, negative or runs
// past the end.
Result<VarData> Decode(std::string_view bytes);
// All items of a sequence, in order, as views; an empty sequence gives no items.
Result<std::vector<VarData>> Split(std::string_view bytes);
// The stored bytes of every item, concatenated in order.
std::string Join(std::span<const VarData> items);
// The byte length of Join(items).
size_t StoredLength(std::span<const VarData> items);

}  // namespace korvala::old::storage::datastructures::vardata
