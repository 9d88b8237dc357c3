// Where an index says an event lies: the event's ID, then its position, which is the first event ID
// of the events file that holds it and the byte offset of its line in that file (header included).
// In an index file an entry is 24 bytes: the three numbers as signed 64-bit little-endian integers.
//
// Entries are decoded into values rather than kept as views of the file: they travel through
// streams after the file they came from is gone, and 24 bytes cost nothing to copy. It is defined with
// the event model because verification, below the storage layer, hands entries to its resolvers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "old/binary/little_endian.hpp"

namespace korvala::old::shared {

inline constexpr size_t kEntrySize = 24;

struct IndexEntry {
  int64_t eventID = 0;
  int64_t earliestEventID = 0;
  int64_t offset = 0;

  int64_t EventID() const { return eventID; }
  int64_t EarliestEventID() const { return earliestEventID; }
  int64_t Offset() const { return offset; }

  // The 24 stored bytes.
  std::string Encode() const {
    std::string out(kEntrySize, '\0');
    binary::PutInt64LE(out.data(), eventID);
    binary::PutInt64LE(out.data() + 8, earliestEventID);
    binary::PutInt64LE(out.data() + 16, offset);
    return out;
  }
  // Decodes a stored entry; bytes holds at least 24 bytes (only the first 24 are read).
  static IndexEntry Decode(std::string_view bytes) {
    return {binary::GetInt64LE(bytes.substr(0, 8)), binary::GetInt64LE(bytes.substr(8, 8)),
            binary::GetInt64LE(bytes.substr(16, 8))};
  }

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// The 24 bytes of an entry: event ID, earliest event ID, offset.
inline std::string EncodeIndexEntry(int64_t eventID, int64_t earliestEventID, int64_t offset) {
  return IndexEntry{eventID, earliestEventID, offset}.Encode();
}

}  // namespace korvala::old::shared
