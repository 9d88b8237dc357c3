/*
 * Checks the ledgers kept per subject: that event IDs run without a gap, that each index entry
 * resolves, and that a given event stands in its subject's ledger. Both paths into the chunk files
 * go through ReadChunk, so entries are looked at only after their file has passed validation. The
 * walk over the whole directory stops at its first error and keeps the warnings gathered so far.
 * Single lookups share an LRU cache that holds, for each subject, the chunk listing and one
 * validated chunk.
 */
#include "old/storage/modules/indexes/subjectledgers/verification.hpp"

#include "old/crypto/sha256.hpp"
#include "old/fsutils/filepath.hpp"
#include "old/storage/datastructures/ledger/ledger.hpp"

namespace korvala::old::storage::modules::indexes::subjectledgers {

namespace chunking = datastructures::chunking;
namespace ledger = datastructures::ledger;
using transactions::Transaction;

Result<indexfile::File> ReadChunk(Transaction& tx, const std::string& path, const ChunkTexts& texts) {
  auto bytes = tx.ReadFile(path);
  if (!bytes) return Unexpected(Wrapf(bytes.error(), "{} {}: {}", texts.read, Quote(path), bytes.error()));
  indexfile::File file(std::move(*bytes));
  if (Error err = file.Validate(indexfile::CurrentVersion)) {
    return Unexpected(Wrapf(err, "{} {}: {}", texts.validate, Quote(path), err));
  }
  return file;
}

Error VerifyNoEventIDIsMissing(Transaction& tx, const datastructures::btree::Set& ids) {
  int64_t missing = 0;
  // Probes 0, 1, 2 and so on up to the first absent ID. With {0, 1, 3} it stops at 2.
  while (true) {
    auto present = ids.Find(tx, std::to_string(missing));
    if (!present) return present.error();
    if (!*present) break;
    ++missing;
  }
  auto count = ids.Len(tx);
  if (!count) return count.error();
  // A set of n members that holds 0 to n-1 has room for nothing else, so a larger size proves a
  // gap: {0, 1, 3} has size 3 but stopped at 2. An empty set gives 0 on both sides and passes.
  if (missing != *count) return Errorf("event ID '{}' is missing", missing);
  return Error();
}

verification::Findings VerifyReferences(const Context& ctx, Transaction& tx, std::string_view indexDirectory,
                                        const verification::ReferenceResolver& resolve, const ChunkTexts& texts) {
  verification::Findings findings;
  auto entries = tx.ReadDir(indexDirectory);
  if (!entries) {
    findings.error =
        Wrapf(entries.error(), "failed to read directory {}: {}", Quote(indexDirectory), entries.error());
    return findings;
  }
  for (const transactions::FileInfo& entry : *entries) {
    if (!entry.isDir) {
      findings.warnings.push_back(
          fmt::format("unexpected file {} in directory {}", Quote(entry.name), Quote(indexDirectory)));
      continue;
    }
    std::string directory = fsutils::Join({indexDirectory, entry.name});
    auto chunks = chunking::GetChunks(tx, directory, ledger::kExtension);
    if (!chunks) {
      findings.error =
          Wrapf(chunks.error(), "failed to get chunks for directory {}: {}", Quote(directory), chunks.error());
      return findings;
    }
    for (const chunking::Chunk& chunk : *chunks) {
      // Looked at once per chunk, so a cancelled walk still finishes the entries of the chunk it
      // is in.
      if (ctx.Done()) {
        findings.error = ctx.Err();
        return findings;
      }
      auto file = ReadChunk(tx, chunk.path, texts);
      if (!file) {
        findings.error = file.error();
        return findings;
      }
      indexfile::Body body = file->Body();
      for (size_t i = 0; i < body.EntriesCount(); ++i) {
        shared::IndexEntry indexEntry = body.Entry(i);
        if (Error err = resolve(indexEntry)) {
          findings.error = Wrapf(err, "failed to resolve reference for index entry {}: {}",
                                 Quote(verification::StringifyIndexEntryLocation(indexEntry)), err);
          return findings;
        }
      }
    }
  }
  return findings;
}

PlacementFinder::PlacementFinder(std::string indexDirectory, ChunkTexts texts, int64_t budget)
    : indexDirectory_(std::move(indexDirectory)),
      texts_(texts),
      ledgers_(datastructures::caching::LRUCache<std::string, std::shared_ptr<Ledger>>(
          budget, [](const std::string& subject, const std::shared_ptr<Ledger>& ledger) {
            // An estimate with fixed additions: a 9-byte subject, an 80-byte directory and two
            // 100-byte chunk paths count 217 + 280 = 497 bytes before the file.
            int64_t size = static_cast<int64_t>(subject.size() + ledger->directory.size()) + 128;
            for (const chunking::Chunk& chunk : ledger->chunks) size += static_cast<int64_t>(chunk.path.size()) + 40;
            if (ledger->file) size += static_cast<int64_t>(ledger->file->Size());
            return size;
          })) {}

Result<std::shared_ptr<PlacementFinder::Ledger>> PlacementFinder::Open(Transaction& tx, const event::Subject& subject) {
  if (auto [cached, found] = ledgers_->Get(subject.String()); found) return cached;
  auto ledger = std::make_shared<Ledger>();
  // The hash gives a flat name of 64 hex digits, so the slashes in a subject make no nested
  // directories.
  ledger->directory = fsutils::Join({indexDirectory_, crypto::NewSHA256FromString(subject.String()).Hex()});
  auto chunks = chunking::GetChunks(tx, ledger->directory, ledger::kExtension);
  if (!chunks) {
    return Unexpected(Wrapf(chunks.error(), "failed to get chunks for directory {}: {}", Quote(ledger->directory),
                            chunks.error()));
  }
  // Find takes the front and the last index of the list, so it must never see an empty one.
  if (chunks->empty()) return Unexpected(Errorf("no chunks found for subject {}", Quote(subject.String())));
  ledger->chunks = std::move(*chunks);
  // Not cached yet: Find puts the ledger in after its first successful read, so a failure leaves
  // no new entry.
  return ledger;
}

Error PlacementFinder::Find(Transaction& tx, const event::Subject& subject, int64_t eventID) {
  auto opened = Open(tx, subject);
  if (!opened) return opened.error();
  std::shared_ptr<Ledger> ledger = std::move(*opened);

  // The chunk whose range holds the ID; below the first chunk's range the first one, past the
  // last one's start the last one.
  size_t index = 0;
  if (auto found = chunking::FindChunkContainingEventID(ledger->chunks, eventID)) {
    index = *found;
  } else if (eventID >= ledger->chunks.front().earliestEventID) {
    index = ledger->chunks.size() - 1;
  }
  // The chunk number starts at 0, so only the null file tells that chunk 0 was not read yet. A
  // failed read leaves the old file and number paired.
  if (!ledger->file || ledger->chunk != index) {
    auto file = ReadChunk(tx, ledger->chunks[index].path, texts_);
    if (!file) return file.error();
    ledger->file = std::make_shared<const indexfile::File>(std::move(*file));
    ledger->chunk = index;
    // Put after every read, so that the cache counts the chunk the ledger now holds.
    ledgers_->Put(subject.String(), ledger);
  }

  indexfile::Body body = ledger->file->Body();
  // Finds the first entry whose ID is not below the wanted one, which needs entries in ascending
  // order. For 8 in {3, 7, 9}, low goes to 2 and stops at 9, so 8 is reported as not found.
  size_t low = 0, high = body.EntriesCount();
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (body.Entry(middle).EventID() < eventID) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // The bound comes first: low equals the count when the chunk is empty or all its IDs are
  // smaller.
  if (low == body.EntriesCount() || body.Entry(low).EventID() != eventID) {
    return Errorf("event ID {} not found in index", eventID);
  }
  return Error();
}

}  // namespace korvala::old::storage::modules::indexes::subjectledgers
