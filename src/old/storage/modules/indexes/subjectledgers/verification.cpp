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
  while (true) {
    auto present = ids.Find(tx, std::to_string(missing));
    if (!present) return present.error();
    if (!*present) break;
    ++missing;
  }
  auto count = ids.Len(tx);
  if (!count) return count.error();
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
    : indexDirectory_(std::move(indexDirectory)), texts_(texts), budget_(budget) {}

Result<PlacementFinder::Ledger*> PlacementFinder::Open(Transaction& tx, const event::Subject& subject) {
  if (auto found = bySubject_.find(subject.String()); found != bySubject_.end()) {
    ledgers_.splice(ledgers_.begin(), ledgers_, found->second);
    return &ledgers_.front();
  }
  Ledger ledger;
  ledger.subject = subject.String();
  ledger.directory = fsutils::Join({indexDirectory_, crypto::NewSHA256FromString(subject.String()).Hex()});
  auto chunks = chunking::GetChunks(tx, ledger.directory, ledger::kExtension);
  if (!chunks) {
    return Unexpected(Wrapf(chunks.error(), "failed to get chunks for directory {}: {}", Quote(ledger.directory),
                            chunks.error()));
  }
  if (chunks->empty()) return Unexpected(Errorf("no chunks found for subject {}", Quote(subject.String())));
  ledger.chunks = std::move(*chunks);
  ledger.size = static_cast<int64_t>(sizeof(Ledger) + 2 * ledger.subject.size() + ledger.directory.size()) + 64;
  for (const chunking::Chunk& chunk : ledger.chunks) ledger.size += static_cast<int64_t>(chunk.path.size()) + 40;
  used_ += ledger.size;
  ledgers_.push_front(std::move(ledger));
  bySubject_.emplace(ledgers_.front().subject, ledgers_.begin());
  return &ledgers_.front();
}

void PlacementFinder::Trim() {
  while (used_ > budget_ && ledgers_.size() > 1) {
    Ledger& last = ledgers_.back();
    used_ -= last.size;
    bySubject_.erase(last.subject);
    ledgers_.pop_back();
  }
}

Error PlacementFinder::Find(Transaction& tx, const event::Subject& subject, int64_t eventID) {
  auto opened = Open(tx, subject);
  if (!opened) return opened.error();
  Ledger& ledger = **opened;

  // The chunk whose range holds the ID; below the first chunk's range the first one, past the
  // last one's start the last one.
  size_t index = 0;
  if (auto found = chunking::FindChunkContainingEventID(ledger.chunks, eventID)) {
    index = *found;
  } else if (eventID >= ledger.chunks.front().earliestEventID) {
    index = ledger.chunks.size() - 1;
  }
  if (!ledger.file || ledger.chunk != index) {
    auto file = ReadChunk(tx, ledger.chunks[index].path, texts_);
    if (!file) return file.error();
    int64_t before = ledger.file ? static_cast<int64_t>(ledger.file->Size()) : 0;
    ledger.file.emplace(std::move(*file));
    ledger.chunk = index;
    ledger.size += static_cast<int64_t>(ledger.file->Size()) - before;
    used_ += static_cast<int64_t>(ledger.file->Size()) - before;
    Trim();
  }

  indexfile::Body body = ledger.file->Body();
  size_t low = 0, high = body.EntriesCount();
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (body.Entry(middle).EventID() < eventID) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == body.EntriesCount() || body.Entry(low).EventID() != eventID) {
    return Errorf("event ID {} not found in index", eventID);
  }
  return Error();
}

}  // namespace korvala::old::storage::modules::indexes::subjectledgers
