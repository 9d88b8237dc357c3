// Index files from arbitrary bytes, through the chunk reader: never a crash, and a file that
// validates yields its entries, which re-encode to the same file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "old/storage/datastructures/ledger/ledger.hpp"
#include "old/storage/datastructures/testutil/memory_transaction.hpp"

namespace ds = korvala::old::storage::datastructures;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // Half the inputs get a correct header, so the body rules are reached.
  if (size > 0 && (data[0] & 1)) {
    ds::fileheader::IndexFileHeader h;
    h.SetBody(bytes);
    bytes = std::move(h).Bytes();
  }
  ds::ledger::indexfile::File file(bytes);
  korvala::Error err = file.Validate(ds::ledger::indexfile::CurrentVersion);

  ds::testutil::MemoryTransaction tx;
  tx.files["0.kvlx"] = bytes;
  auto next = ds::ledger::ReadIndexFile(tx, "0.kvlx");
  std::vector<ds::ledger::IndexEntry> entries;
  bool failed = false;
  while (auto e = next()) {
    if (e->Err()) {
      failed = true;
      continue;
    }
    if (e->ID() != e->Data().EventID()) std::abort();
    entries.push_back(e->Data());
  }
  if (failed != !err.IsNil()) std::abort();
  if (err.IsNil()) {
    ds::ledger::indexfile::File rebuilt;
    rebuilt.AppendEntries(entries);
    if (rebuilt.Bytes() != bytes) std::abort();
  }
  return 0;
}
