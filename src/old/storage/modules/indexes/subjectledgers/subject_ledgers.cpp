/*
 * Appends index entries to ledgers split into chunk files and reads a ledger's last entry. Append
 * runs AppendOnce, which asks Latest for the newest chunk, fills its remaining room, puts the rest
 * into new chunks and leaves a hint for the next call. Latest returns a hinted chunk without
 * looking at the disk, so AppendOnce and LatestEntry treat a missing hinted file as a stale hint,
 * clear it and have the ledger looked up again. The remembered directories and the pointer to the
 * hint cache have a mutex each, and neither is held while files are read or written.
 */
#include "old/storage/modules/indexes/subjectledgers/subject_ledgers.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "old/crypto/sha256.hpp"
#include "old/fsutils/filepath.hpp"

namespace korvala::old::storage::modules::indexes::subjectledgers {

namespace {

namespace chunking = datastructures::chunking;
namespace indexfile = ledger::indexfile;
namespace fileheader = datastructures::fileheader;
using transactions::Transaction;

// Read into a buffer that can take the chunk up to its limit without moving.
indexfile::File Reserved(std::string bytes) {
  bytes.reserve(ledger::kChunkSizeLimit);
  return indexfile::File(std::move(bytes));
}

}  // namespace

std::string ChunkPath(std::string_view directory, int64_t earliestEventID) {
  // Every append names its chunk; formatting the name through fmt cost more than the rest.
  char name[32];
  // The result's error code can be ignored: 32 bytes less the five of ".kvlx" leave 27, and an
  // int64_t takes at most 20 characters, sign included.
  char* end = std::to_chars(std::begin(name), std::end(name) - ledger::kExtension.size(), earliestEventID).ptr;
  end = std::copy(ledger::kExtension.begin(), ledger::kExtension.end(), end);
  return fsutils::Join({directory, std::string_view(name, static_cast<size_t>(end - name))});
}

SubjectLedgers::SubjectLedgers(std::string indexDirectory, int64_t hintCapacity)
    : indexDirectory_(std::move(indexDirectory)), hintCapacity_(hintCapacity) {
  // Creates the first cache; the other methods use hints_ without a null check.
  Invalidate();
}

std::string SubjectLedgers::SubjectDirectory(const event::Subject& subject) const {
  {
    std::lock_guard lock(directoriesLock_);
    if (auto it = directories_.find(subject.String()); it != directories_.end()) return it->second;
  }
  // Hashed with the lock released, so that a digest does not hold up other subjects. Two threads
  // may compute the same directory at once; both store the same text, so the order does not
  // matter.
  std::string directory = fsutils::Join({indexDirectory_, crypto::NewSHA256FromString(subject.String()).Hex()});
  std::lock_guard lock(directoriesLock_);
  // A bound against a store of very many subjects: forgetting one costs a digest.
  if (directories_.size() >= kMaxRememberedDirectories) directories_.clear();
  directories_.insert_or_assign(subject.String(), directory);
  return directory;
}

void SubjectLedgers::Invalidate() {
  // Each hint weighs 1, which makes the capacity a number of ledgers. The old cache is replaced,
  // not emptied: a thread that already took it through CurrentHints finishes on the old one, and a
  // hint it stores there is not seen by later calls.
  auto fresh = datastructures::caching::LRUCache<std::string, std::optional<int64_t>>(
      hintCapacity_, [](const std::string&, const std::optional<int64_t>&) { return int64_t{1}; });
  std::lock_guard lock(hintsLock_);
  hints_ = std::move(fresh);
}

std::shared_ptr<SubjectLedgers::Hints> SubjectLedgers::CurrentHints() const {
  // Copying the pointer under the lock keeps the cache alive for the caller even if Invalidate
  // swaps it meanwhile.
  std::lock_guard lock(hintsLock_);
  return hints_;
}

std::optional<int64_t> SubjectLedgers::Hint(const std::string& directory) const {
  return CurrentHints()->Get(directory).first;
}

void SubjectLedgers::SetHint(const std::string& directory, std::optional<int64_t> earliestEventID) {
  // An empty hint is stored rather than erased: the cache has no erase, and empty means "list".
  CurrentHints()->Put(directory, earliestEventID);
}

Result<chunking::LatestChunk> SubjectLedgers::Latest(Transaction& tx, const std::string& directory,
                                                     bool& fromHint) const {
  if (std::optional<int64_t> hint = Hint(directory)) {
    fromHint = true;
    // Reported as found although nothing was read: the caller learns from its own read whether the
    // chunk still exists, and needs fromHint to tell a stale hint from a real loss.
    return chunking::LatestChunk{ChunkPath(directory, *hint), *hint, true};
  }
  fromHint = false;
  return chunking::FindLatestChunk(tx, directory, ledger::kExtension);
}

Error SubjectLedgers::Append(Transaction& tx, const std::string& directory,
                             std::span<const shared::IndexEntry> entries) {
  // AppendOnce relies on this check, since it takes the front entry when the ledger has no chunk.
  if (entries.empty()) return Error();
  bool retry = false;
  Error err = AppendOnce(tx, directory, entries, retry);
  // One repeat is enough: the first run emptied the hint, so this one lists the directory. Its
  // result replaces the first error, so a stale hint that was overcome does not cost the other
  // ledgers their hints.
  if (retry) err = AppendOnce(tx, directory, entries, retry);
  if (err) Invalidate();
  return err;
}

Error SubjectLedgers::AppendOnce(Transaction& tx, const std::string& directory,
                                 std::span<const shared::IndexEntry> entries, bool& retry) {
  retry = false;
  bool fromHint = false;
  auto latest = Latest(tx, directory, fromHint);
  if (!latest) return Wrapf(latest.error(), "failed to find latest chunk: {}", latest.error());

  std::string path;
  int64_t earliest = 0;
  size_t next = 0;
  if (latest->found) {
    path = latest->path;
    earliest = latest->earliestEventID;
    // The latest chunk is extended without a copy of it being read, compared or hashed again, and
    // the transaction learns that only its checksum and its new end changed.
    auto shared = tx.ReadFileShared(path);
    if (!shared) {
      // Only a missing file that a hint named is worth another try. Missing after a listing, or
      // failing in another way, it is an error to report.
      if (fromHint && IsNotExist(shared.error())) {
        SetHint(directory, std::nullopt);
        retry = true;
      }
      return Wrapf(shared.error(), "failed to read index file: {}", shared.error());
    }
    if (Error err = indexfile::File::ValidateShared(*shared, indexfile::CurrentVersion)) {
      return Wrapf(err, "failed to validate index file: {}", err);
    }
    const size_t size = (*shared)->size();
    // A chunk already over the limit (written by hand) has no room, not a negative amount of it.
    const size_t room = size < ledger::kChunkSizeLimit ? (ledger::kChunkSizeLimit - size) / indexfile::kEntrySize : 0;
    const size_t take = std::min(room, entries.size());
    // A full chunk that takes nothing is not written back: it would be the same bytes.
    if (take > 0) {
      auto extended = indexfile::File::AppendShared(*shared, entries.first(take), ledger::kChunkSizeLimit);
      std::vector<transactions::ByteRange> changed{{indexfile::File::kChecksumOffset, fileheader::kChecksumSize}};
      if (Error err = tx.WriteFileShared(path, std::move(extended), std::move(*shared), std::move(changed))) {
        return Wrapf(err, "failed to write index file: {}", err);
      }
      next = take;
    }
    // If all entries fitted, path and earliest keep naming the extended chunk and the loop below
    // is skipped. Otherwise they move on to the first entry left over, which is entries[0] when
    // the chunk was full.
    if (next < entries.size()) {
      earliest = entries[next].EventID();
      path = ChunkPath(directory, earliest);
    }
  } else {
    earliest = entries.front().EventID();
    path = ChunkPath(directory, earliest);
  }

  // On entry, path and earliest belong to the chunk about to be written, named after
  // entries[next]. An empty chunk has room for 2,897 entries, so each round makes progress.
  while (next < entries.size()) {
    indexfile::File file = Reserved(indexfile::NewFileHeader());
    const size_t room = (ledger::kChunkSizeLimit - file.Size()) / indexfile::kEntrySize;
    const size_t take = std::min(room, entries.size() - next);
    file.AppendEntries(entries.subspan(next, take));
    next += take;
    if (Error err = tx.WriteFile(path, std::move(file).Bytes())) {
      return Wrapf(err, "failed to write index file: {}", err);
    }
    // Leaves before entries[next] would read past the end, and keeps earliest on the chunk just
    // written.
    if (next == entries.size()) break;
    earliest = entries[next].EventID();
    path = ChunkPath(directory, earliest);
  }
  // Reached only when every write succeeded, so the hint names the last chunk, the one the next
  // append has to extend.
  SetHint(directory, earliest);
  return Error();
}

Result<std::optional<shared::IndexEntry>> SubjectLedgers::LatestEntry(Transaction& tx, const std::string& directory) {
  // The second round is for a stale hint alone; other outcomes return in the first. A chunk found
  // by listing is not remembered here: hints come from appends.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool fromHint = false;
    auto latest = Latest(tx, directory, fromHint);
    if (!latest) return Unexpected(latest.error());
    if (!latest->found) return std::optional<shared::IndexEntry>();
    auto bytes = tx.ReadFile(latest->path);
    if (!bytes) {
      if (fromHint && IsNotExist(bytes.error())) {
        SetHint(directory, std::nullopt);
        continue;
      }
      return Unexpected(bytes.error());
    }
    indexfile::File file(std::move(*bytes));
    if (Error err = file.Validate(indexfile::CurrentVersion)) return Unexpected(err);
    indexfile::Body body = file.Body();
    // Without this check the index below would be zero minus one, which wraps around to a huge
    // number.
    if (body.EntriesCount() == 0) {
      return Unexpected(Errorf("latest index file {} holds no entry", Quote(latest->path)));
    }
    return std::optional<shared::IndexEntry>(body.Entry(body.EntriesCount() - 1));
  }
  return std::optional<shared::IndexEntry>();  // unreachable: the second attempt lists
}

}  // namespace korvala::old::storage::modules::indexes::subjectledgers
