/*
 * Stores and reads a ledger as a run of index files. Writing finds the latest chunk, validates it,
 * tops it up and carries the rest into new chunks. Reading lists the chunks once and lets a range
 * reader open them through ReadIndexFile, which turns one validated file into an iterator of
 * entries. The first ID in each chunk's name ties the two sides together.
 */
#include "old/storage/datastructures/ledger/ledger.hpp"

#include <algorithm>
#include <memory>

#include "old/fsutils/filepath.hpp"

namespace korvala::old::storage::datastructures::ledger {

namespace {

using Entry = chunking::Entry<IndexEntry>;

// The given flag makes the error come out once; the next call returns nullopt, which ends the
// iteration.
chunking::EntryIterator<IndexEntry> Only(Error err) {
  return [err = std::move(err), given = false]() mutable -> std::optional<Entry> {
    if (given) return std::nullopt;
    given = true;
    return Entry::WithError(err);
  };
}

std::string ChunkPath(std::string_view directory, int64_t firstEventID) {
  return fsutils::Join({directory, std::to_string(firstEventID) + std::string(kExtension)});
}

}  // namespace

chunking::EntryIterator<IndexEntry> ReadIndexFile(transactions::Transaction& tx, const std::string& path) {
  auto bytes = tx.ReadFile(path);
  if (!bytes) return Only(bytes.error());
  // The returned iterator keeps the file alive through this pointer, since Body is only a view
  // into its bytes and is used after this function has returned.
  auto file = std::make_shared<const indexfile::File>(std::move(*bytes));
  if (Error err = file->Validate(indexfile::CurrentVersion)) return Only(err);
  return [file, i = size_t{0}]() mutable -> std::optional<Entry> {
    indexfile::Body body = file->Body();
    if (i >= body.EntriesCount()) return std::nullopt;
    IndexEntry entry = body.Entry(i++);
    return Entry::WithData(entry.EventID(), entry);
  };
}

IndexEntriesReader::IndexEntriesReader(transactions::Transaction& tx, std::string directory, std::string_view order,
                                       int64_t from, int64_t to)
    : tx_(tx), directory_(std::move(directory)), order_(order), from_(from), to_(to) {}

Result<std::optional<IndexEntry>> IndexEntriesReader::Next(const Context& ctx) {
  if (done_) return std::optional<IndexEntry>();
  if (!range_) {
    auto chunks = chunking::GetChunks(tx_, directory_, kExtension);
    if (!chunks) {
      done_ = true;
      return Unexpected(chunks.error());
    }
    range_.emplace(tx_, std::move(*chunks), &ReadIndexFile, order_, from_, to_);
  }
  auto next = range_->Next(ctx);
  // An error or the end latches done_, so later calls return empty without using the range reader
  // again.
  if (!next || !next->has_value()) done_ = true;
  return next;
}

stream::Stream<ReadIndexEntriesResult> ReadIndexEntries(const Context& ctx, transactions::Transaction& tx,
                                                        std::string_view directory, std::string_view order,
                                                        int64_t from, int64_t to) {
  return chunking::StreamOf<IndexEntry>(ctx, IndexEntriesReader(tx, std::string(directory), order, from, to));
}

Error WriteIndexEntries(transactions::Transaction& tx, std::string_view directory,
                        std::span<const IndexEntry> entries) {
  if (entries.empty()) return Error();

  auto latest = chunking::FindLatestChunk(tx, directory, kExtension);
  if (!latest) return Wrapf(latest.error(), "failed to find latest chunk: {}", latest.error());

  std::string path;
  indexfile::File file;
  if (latest->found) {
    path = latest->path;
    auto bytes = tx.ReadFile(path);
    if (!bytes) return Wrapf(bytes.error(), "failed to read index file: {}", bytes.error());
    file = indexfile::File(std::move(*bytes));
    // Appending rewrites the checksum, so a damaged chunk must be caught here or it would look
    // valid afterwards.
    if (Error err = file.Validate(indexfile::CurrentVersion)) {
      return Wrapf(err, "failed to validate index file: {}", err);
    }
  } else {
    path = ChunkPath(directory, entries.front().EventID());
  }

  size_t next = 0;
  // With 2000 entries stored the file has 48090 bytes and room is (69632 - 48090) / 24 = 897: of
  // 1000 new entries 897 go in and 103 open the next chunk. A full chunk takes 0 and is written
  // back as it was. A fresh file has room for 2897, so every later round makes progress.
  while (true) {
    // A chunk already over the limit (written by hand, or by another build) has no room, not a
    // negative amount of it.
    int64_t room = (static_cast<int64_t>(kChunkSizeLimit) - static_cast<int64_t>(file.Size())) /
                   static_cast<int64_t>(indexfile::kEntrySize);
    size_t take = std::min(static_cast<size_t>(std::max<int64_t>(room, 0)), entries.size() - next);
    file.AppendEntries(entries.subspan(next, take));
    next += take;
    if (Error err = tx.WriteFile(path, std::move(file).Bytes())) {
      return Wrapf(err, "failed to write index file: {}", err);
    }
    if (next == entries.size()) return Error();
    // The write moved the bytes out of file, so it is replaced with a fresh one before its next
    // use.
    path = ChunkPath(directory, entries[next].EventID());
    file = indexfile::File();
  }
}

}  // namespace korvala::old::storage::datastructures::ledger
