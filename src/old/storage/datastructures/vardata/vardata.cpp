/*
 * Builds length-prefixed items and takes them apart. Encode and Copy give an item its own shared
 * string, while Decode only points into the given bytes. Split repeats Decode, moving on by each
 * item's stored length, and Join reverses it.
 */
#include "old/storage/datastructures/vardata/vardata.hpp"

#include "old/storage/datastructures/encoding/little_endian.hpp"

namespace korvala::old::storage::datastructures::vardata {

const Error ErrInvalidLength = Error::New("invalid length");

VarData VarData::Copy() const {
  auto owned = std::make_shared<const std::string>(binary_);
  // Taken before owned is moved; it stays valid because the string itself does not move with the
  // pointer.
  std::string_view view = *owned;
  return VarData(view, std::move(owned));
}

VarData Encode(std::string_view data) {
  auto owned = std::make_shared<std::string>();
  owned->reserve(kLengthPrefixSize + data.size());
  encoding::AppendInt64LE(*owned, static_cast<int64_t>(data.size()));
  owned->append(data);
  // Taken after the last append, since growing the string could move its bytes.
  std::string_view view = *owned;
  return VarData(view, std::move(owned));
}

Result<VarData> Decode(std::string_view bytes) {
  if (bytes.size() < kLengthPrefixSize) return Unexpected(ErrInvalidLength);
  int64_t length = encoding::GetInt64LE(bytes);
  // Compare against what remains rather than computing 8 + L, which overflows for large L.
  if (length < 0 || static_cast<uint64_t>(length) > bytes.size() - kLengthPrefixSize) {
    return Unexpected(ErrInvalidLength);
  }
  // With L = 3 in 12 bytes, the first 11 are the item and the last is ignored.
  return VarData(bytes.substr(0, kLengthPrefixSize + static_cast<size_t>(length)), nullptr);
}

Result<std::vector<VarData>> Split(std::string_view bytes) {
  std::vector<VarData> items;
  while (!bytes.empty()) {
    auto item = Decode(bytes);
    if (!item) return Unexpected(item.error());
    // At least 8 bytes go each round, so the loop ends.
    bytes.remove_prefix(static_cast<size_t>(item->Length()));
    items.push_back(std::move(*item));
  }
  return items;
}

std::string Join(std::span<const VarData> items) {
  std::string out;
  out.reserve(StoredLength(items));
  for (const VarData& item : items) out.append(item.Binary());
  return out;
}

size_t StoredLength(std::span<const VarData> items) {
  size_t total = 0;
  for (const VarData& item : items) total += item.Binary().size();
  return total;
}

}  // namespace korvala::old::storage::datastructures::vardata
