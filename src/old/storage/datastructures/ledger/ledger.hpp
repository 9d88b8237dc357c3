// Chunked ledgers: a directory of index files named after the ID of their first entry, each at most
// 0x11000 bytes (the header and 2,897 entries). Appending fills the latest chunk and opens new ones.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "old/storage/datastructures/chunking/chunking.hpp"
#include "old/storage/datastructures/ledger/indexfile/indexfile.hpp"
#include "old/transactions/transaction.hpp"

namespace korvala::old::storage::datastructures::ledger {

using indexfile::IndexEntry;

inline constexpr std::string_view kExtension = ".kvlx";
inline constexpr size_t kChunkSizeLimit = 0x11000;
inline constexpr size_t kEntriesPerChunk = (kChunkSizeLimit - indexfile::kHeaderSize) / indexfile::kEntrySize;

using ReadIndexEntriesResult = chunking::ReadResult<IndexEntry>;

// The chunk reader of index files: one entry per record in file order. A read or validation
// failure is the only entry, unwrapped.
chunking::EntryIterator<IndexEntry> ReadIndexFile(transactions::Transaction& tx, const std::string& path);

// ReadIndexEntries as a pull iterator, for callers that already run on a producer thread. The
// directory is listed on the first Next; a listing failure is the only result.
class IndexEntriesReader {
 public:
  IndexEntriesReader(transactions::Transaction& tx, std::string directory, std::string_view order, int64_t from,
                     int64_t to);
  Result<std::optional<IndexEntry>> Next(const Context& ctx);

 private:
  transactions::Transaction& tx_;
  std::string directory_;
  std::string order_;
  int64_t from_, to_;
  std::optional<chunking::RangeReader<IndexEntry>> range_;
  bool done_ = false;
};

// The entries with from <= ID <= to of the ledger in directory, in the order. A missing directory
// reads as empty; an unknown order reads nothing. The stream must not outlive tx.
stream::Stream<ReadIndexEntriesResult> ReadIndexEntries(const Context& ctx, transactions::Transaction& tx,
                                                        std::string_view directory, std::string_view order,
                                                        int64_t from, int64_t to);

// Appends entries (ascending IDs) to the ledger: the latest chunk first, then new chunks named after
// the first entry each takes. Each touched chunk is written whole through tx. Stops at the first
// failure; chunks already written in this call stay written in tx.
Error WriteIndexEntries(transactions::Transaction& tx, std::string_view directory,
                        std::span<const IndexEntry> entries);

}  // namespace korvala::old::storage::datastructures::ledger
