// Decodes arbitrary bytes as a journal body. Decoding must never crash, and what it accepts must
// encode back to exactly the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "old/storage/modules/journaling/journalfile/journalfile.hpp"

namespace journalfile = korvala::old::storage::modules::journaling::journalfile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto records = journalfile::DecodeTransactions(body);
  if (!records) return 0;
  std::string again;
  for (const journalfile::TransactionRecord& record : *records) {
    for (const auto& intent : record.writeIntents) {
      if (!journalfile::IsSafeRelativePath(intent.path)) std::abort();
    }
    for (const auto& intent : record.removeIntents) {
      if (!journalfile::IsSafeRelativePath(intent.path)) std::abort();
    }
    record.EncodeTo(again);
  }
  if (again != body) std::abort();
  return 0;
}
