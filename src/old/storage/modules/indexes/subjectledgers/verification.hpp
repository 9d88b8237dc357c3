// What the verification of the two ledger indexes has in common: reading a chunk with the index's
// own texts, the referential walk over every entry, and finding an event in the ledger of a subject.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "old/event/subject.hpp"
#include "old/storage/datastructures/btree/set.hpp"
#include "old/storage/datastructures/caching/caching.hpp"
#include "old/storage/datastructures/chunking/chunking.hpp"
#include "old/storage/datastructures/ledger/indexfile/indexfile.hpp"
#include "old/transactions/transaction.hpp"
#include "old/verification/verifiers.hpp"

namespace korvala::old::storage::modules::indexes::subjectledgers {

namespace indexfile = datastructures::ledger::indexfile;

// The words before the quoted path in the two failures of reading a chunk, which the indexes and
// their checks word differently ("failed to read file", "failed to validate index file", ...).
struct ChunkTexts {
  std::string_view read;
  std::string_view validate;
};

// Reads the chunk and validates it as an index file of the current version.
Result<indexfile::File> ReadChunk(transactions::Transaction& tx, const std::string& path, const ChunkTexts& texts);

// "event ID '%d' is missing" with the smallest ID whose decimal text the set lacks, unless that is
// the set's size: the IDs found must be exactly 0 up to the count minus one. Failures of the set
// come unchanged.
Error VerifyNoEventIDIsMissing(transactions::Transaction& tx, const datastructures::btree::Set& ids);

// Hands every entry of every ledger below the index directory, in listing and chunk order, to the
// resolver. Entries of the index directory that are not directories are findings.
verification::Findings VerifyReferences(const Context& ctx, transactions::Transaction& tx,
                                        std::string_view indexDirectory, const verification::ReferenceResolver& resolve,
                                        const ChunkTexts& texts);

// Finds events in the ledgers of their subjects. Events come in ascending ID order, so for each
// subject the chunk listing and the chunk last looked in are kept, within a byte budget: most
// events need neither a listing nor a read. The ledgers must not change while it is in use (the
// checks run under the store's read lock).
class PlacementFinder {
 public:
  static constexpr int64_t kDefaultBudget = 32 << 20;

  PlacementFinder(std::string indexDirectory, ChunkTexts texts, int64_t budget = kDefaultBudget);

  // No error when the ledger of the subject holds the event's ID in the chunk that covers it.
  Error Find(transactions::Transaction& tx, const event::Subject& subject, int64_t eventID);

 private:
  struct Ledger {
    std::string directory;
    datastructures::chunking::Chunks chunks;
    size_t chunk = 0;                            // the index of the chunk in file
    std::shared_ptr<const indexfile::File> file;  // validated; null before the first read
  };
  using Cache = datastructures::caching::Cache<std::string, std::shared_ptr<Ledger>>;

  Result<std::shared_ptr<Ledger>> Open(transactions::Transaction& tx, const event::Subject& subject);

  std::string indexDirectory_;
  ChunkTexts texts_;
  std::shared_ptr<Cache> ledgers_;  // by subject text
};

}  // namespace korvala::old::storage::modules::indexes::subjectledgers
