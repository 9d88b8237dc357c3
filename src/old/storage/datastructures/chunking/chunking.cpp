/*
 * Turns a directory listing into chunks sorted by the ID in their file names, and searches that
 * list without opening a chunk. The sort is what the rest relies on: the latest chunk is simply
 * the last element, and the binary search takes each chunk's end from its successor's start.
 */
#include "old/storage/datastructures/chunking/chunking.hpp"

#include <algorithm>
#include <charconv>

#include "old/fsutils/filepath.hpp"

namespace korvala::old::storage::datastructures::chunking {

std::optional<int64_t> ParseEarliestID(std::string_view fileName, std::string_view extension) {
  fsutils::PathParts parts = fsutils::SplitExt(fileName);
  if (parts.extension != extension) return std::nullopt;
  std::string_view stem = parts.stem;
  // from_chars takes a leading "-" but not "+"; "+-1" must still fail.
  if (!stem.empty() && stem.front() == '+') {
    stem.remove_prefix(1);
    if (!stem.empty() && stem.front() == '-') return std::nullopt;
  }
  // A lone "+" has become empty by now and is no number.
  if (stem.empty()) return std::nullopt;
  int64_t id = 0;
  auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), id, 10);
  // An ID too large for int64 sets ec, while "12x" parses as 12 but stops before the end; both are
  // refused.
  if (ec != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
  return id;
}

Result<Chunks> GetChunks(transactions::Transaction& tx, std::string_view directory, std::string_view extension) {
  // Names are all a chunk needs: thousands of events files are not each looked at.
  auto entries = tx.ListDir(directory);
  if (!entries) {
    // Only absence counts as empty; other listing failures reach the caller, so they are not
    // mistaken for a directory without events.
    if (IsNotExist(entries.error())) return Chunks{};
    return Unexpected(entries.error());
  }
  Chunks chunks;
  for (const transactions::FileInfo& info : *entries) {
    if (info.isDir) continue;
    std::optional<int64_t> id = ParseEarliestID(info.name, extension);
    if (!id) continue;
    chunks.push_back(Chunk{fsutils::Join({directory, info.name}), *id});
  }
  // Names that parse to the same ID ("7", "+7", "007") fall back to name order, so the result does
  // not depend on the sort.
  std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) {
    return a.earliestEventID != b.earliestEventID ? a.earliestEventID < b.earliestEventID : a.path < b.path;
  });
  return chunks;
}

Result<LatestChunk> FindLatestChunk(transactions::Transaction& tx, std::string_view directory,
                                    std::string_view extension) {
  auto chunks = GetChunks(tx, directory, extension);
  if (!chunks) return Unexpected(chunks.error());
  // Callers must test found, since the ID 0 returned here is also a valid one.
  if (chunks->empty()) return LatestChunk{};
  return LatestChunk{chunks->back().path, chunks->back().earliestEventID, true};
}

std::optional<size_t> FindChunkContainingEventID(const Chunks& chunks, int64_t id) {
  // Signed bounds let high fall to -1 for an empty list or an id before the first chunk, which
  // ends the loop.
  int64_t low = 0;
  int64_t high = static_cast<int64_t>(chunks.size()) - 1;
  while (high >= low) {
    int64_t middle = low + (high - low) / 2;
    int64_t start = chunks[static_cast<size_t>(middle)].earliestEventID;
    int64_t end = middle + 1 < static_cast<int64_t>(chunks.size()) ? chunks[static_cast<size_t>(middle + 1)].earliestEventID
                                                                 : kLastChunkEnd;
    // With starts 1, 5 and 9, id 7 lies between 5 and 9 and gives index 1. The equality also
    // matches a chunk whose successor starts at the same ID: starts 5 and 5 with id 5 give index
    // 0.
    if (id == start || (start < id && id < end)) return static_cast<size_t>(middle);
    if (id < start) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return std::nullopt;
}

}  // namespace korvala::old::storage::datastructures::chunking
