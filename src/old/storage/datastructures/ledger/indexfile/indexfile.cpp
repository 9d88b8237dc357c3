/*
 * Packs index entries into one buffer of 24-byte little-endian records, which AppendEntries hands
 * to the file in a single append.
 */
#include "old/storage/datastructures/ledger/indexfile/indexfile.hpp"

namespace korvala::old::storage::datastructures::ledger::indexfile {

void File::AppendEntries(std::span<const IndexEntry> entries) { file_.AppendToBody(EncodeEntries(entries)); }

std::string File::EncodeEntries(std::span<const IndexEntry> entries) {
  std::string bytes;
  // Sized up front because the loop writes through a raw pointer; three entries need 72 bytes.
  bytes.resize(entries.size() * kEntrySize);
  char* out = bytes.data();
  for (const IndexEntry& e : entries) {
    encoding::PutInt64LE(out, e.eventID);
    encoding::PutInt64LE(out + 8, e.earliestEventID);
    encoding::PutInt64LE(out + 16, e.offset);
    out += kEntrySize;
  }
  return bytes;
}

}  // namespace korvala::old::storage::datastructures::ledger::indexfile
