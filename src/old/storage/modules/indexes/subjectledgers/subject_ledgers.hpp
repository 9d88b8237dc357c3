// The ledgers of the two per-subject indexes: below an index directory, one directory per subject
// named by the SHA-256 hex of the subject's text, holding a chunked ledger of index entries.
//
// Appending remembers the latest chunk of each ledger it wrote (a bounded LRU of hints), so that a
// write reads the one chunk it extends instead of listing the directory: the root's ledger of the
// recursive index gains a chunk every 2,897 events. A hinted chunk that is gone (its transaction
// was discarded) is noticed and the directory listed again; a failed append drops every hint, and
// whoever changes the ledgers behind this object's back (reset, restore) calls Invalidate.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.hpp"
#include "base/error.hpp"
#include "old/event/subject.hpp"
#include "old/shared/index_entry.hpp"
#include "old/storage/datastructures/caching/caching.hpp"
#include "old/storage/datastructures/ledger/ledger.hpp"
#include "old/transactions/transaction.hpp"

namespace korvala::old::storage::modules::indexes::subjectledgers {

namespace ledger = datastructures::ledger;

class SubjectLedgers {
 public:
  static constexpr int64_t kDefaultHintCapacity = 16384;  // ledgers; a few MB at most

  explicit SubjectLedgers(std::string indexDirectory, int64_t hintCapacity = kDefaultHintCapacity);

  const std::string& IndexDirectory() const { return indexDirectory_; }
  // The index directory joined with the 64 hex digits of the subject's SHA-256.
  std::string SubjectDirectory(const event::Subject& subject) const;

  // Appends entries (ascending IDs) to the ledger in directory, which must exist: the latest chunk
  // first, then new chunks named after the first entry each takes; each touched chunk is written
  // whole, once. Errors carry the ledger's texts ("failed to find latest chunk: ...", "failed to
  // read index file: ...", "failed to validate index file: ...", "failed to write index file: ...").
  Error Append(transactions::Transaction& tx, const std::string& directory,
               std::span<const shared::IndexEntry> entries);

  // The last entry of the ledger's latest chunk; nullopt when the ledger has no chunk (a missing
  // directory included). Read and validation failures come unwrapped; a latest chunk without
  // entries, which no append writes, is an error rather than a guess.
  Result<std::optional<shared::IndexEntry>> LatestEntry(transactions::Transaction& tx, const std::string& directory);

  // Forgets every hint.
  void Invalidate();

 private:
  using Hints = datastructures::caching::Cache<std::string, std::optional<int64_t>>;

  std::shared_ptr<Hints> CurrentHints() const;
  std::optional<int64_t> Hint(const std::string& directory) const;
  void SetHint(const std::string& directory, std::optional<int64_t> earliestEventID);
  // The latest chunk, from the hint or a listing; fromHint tells which.
  Result<datastructures::chunking::LatestChunk> Latest(transactions::Transaction& tx, const std::string& directory,
                                                       bool& fromHint) const;
  Error AppendOnce(transactions::Transaction& tx, const std::string& directory,
                   std::span<const shared::IndexEntry> entries, bool& retry);

  std::string indexDirectory_;
  int64_t hintCapacity_;
  // The subjects' directories, whose names are digests of their text: every append and read names one.
  static constexpr size_t kMaxRememberedDirectories = 16384;
  mutable std::mutex directoriesLock_;
  mutable std::unordered_map<std::string, std::string> directories_;
  mutable std::mutex hintsLock_;
  std::shared_ptr<Hints> hints_;
};

// "<directory>/<id>.kvlx".
std::string ChunkPath(std::string_view directory, int64_t earliestEventID);

}  // namespace korvala::old::storage::modules::indexes::subjectledgers
