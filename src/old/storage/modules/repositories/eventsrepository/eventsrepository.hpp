// The events repository: every event of the store, in ID order, as NDJSON lines in size-bounded
// events files under "events", each named after the ID of its first event (0.kvla, 212.kvla, ...).
// The indexes store only positions (earliest event ID of the file, byte offset of the line); this
// is the only place where an event's content lives.
//
// All file access goes through the Transaction each call is given, so the same code runs
// write-through and inside a journalled transaction. The one piece of state is a hint: the ID of
// the latest events file, so that a write does not list a directory of possibly 100,000s of files.
// A hint that names a file no longer there (its creating transaction was discarded) is noticed and
// dropped; whoever changes the events directory behind the repository's back (reset, restore
// through another instance) calls Invalidate.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "old/shared/index_entry.hpp"
#include "old/shared/store_item.hpp"
#include "old/storage/datastructures/caching/caching.hpp"
#include "old/storage/datastructures/chunking/chunking.hpp"
#include "old/storage/datastructures/stream/stream.hpp"
#include "old/storage/modules/repositories/eventsrepository/eventsfile/eventsfile.hpp"
#include "old/storage/modules/repositories/eventsrepository/line_cache.hpp"
#include "old/storage/modules/repositories/eventsrepository/stored_line.hpp"
#include "old/transactions/transaction.hpp"
#include "old/verification/verifiers.hpp"

namespace korvala::old::storage::modules::repositories::eventsrepository {

inline constexpr std::string_view kDirectory = "events";
inline constexpr std::string_view kExtension = ".kvla";

// A line (line feed included) longer than eventsfile::kMaxLineSize.
// "event is too large"; the error that refuses an event wraps it, names the event's size and the
// limit, and carries an EventTooLarge detail, by which a caller finds that error in a longer chain.
extern const Error ErrEventIsTooLarge;
struct EventTooLarge : ErrorDetail {};
// Reading a line that has no line feed before the end of its file.
extern const Error ErrEOF;  // "EOF"

// Where one written item landed: the events file (named after earliestEventID) and the byte offset
// of its line, header included. The pair is the event's position, which index entries carry.
struct WriteEventsResult {
  shared::StoreItem item;
  int64_t earliestEventID = 0;
  int64_t offset = 0;

  shared::IndexEntry Entry() const { return {item.event.id.Value(), earliestEventID, offset}; }
};

// What a write chains onto: the latest event's hash and time.
struct ChainEnd {
  event::Hash hash;
  event::Timestamp time;
};

// Whole validated events files by path, for the read road: one per read stream.
using FileCache = datastructures::caching::Cache<std::string, std::shared_ptr<const eventsfile::File>>;
inline constexpr int64_t kReadCacheSize = 1114112;  // sixteen full files
// An LRU cache of kReadCacheSize bytes, each file counted by its length.
datastructures::caching::CachePtr<std::string, std::shared_ptr<const eventsfile::File>> NewReadCache();

// The lines kept for sparse reads: some 70,000 events of 400 bytes.
inline constexpr int64_t kLineCacheBytes = 32 << 20;

// "events/<id>.kvla".
std::string GetEventsFilePath(int64_t earliestEventID);

// Every event of the store in ID order, one events file in memory at a time. For callers that
// already run on a producer thread; it must not outlive tx. Errors come unwrapped and end it.
class AllEventsReader {
 public:
  explicit AllEventsReader(transactions::Transaction& tx) : tx_(tx) {}
  // The next item, nullopt at the end, or the error that ends the reading (also ctx's).
  Result<std::optional<shared::StoreItem>> Next(const Context& ctx);
  // The same walk a file at a time, not mixed with Next: the next file's events appended to out as
  // their stored lines (EventsRepository::AppendStoredLineWithCache), true when a file was read,
  // false at the end. A line that does not decode ends it without the lines of its file.
  Result<bool> AppendNextFileLines(const Context& ctx, std::string& out);

 private:
  Result<std::optional<shared::StoreItem>> Fail(Error err);

  transactions::Transaction& tx_;
  std::optional<datastructures::chunking::Chunks> chunks_;
  size_t nextChunk_ = 0;
  std::vector<shared::StoreItem> items_;
  size_t nextItem_ = 0;
  bool done_ = false;
};

// Sees the events files of one pass of the structural check, in order, as AllEventsReader would
// read them: each file that reads, validates and decodes whole, and then how the pass ended.
class EventsFileVisitor {
 public:
  // bytes: the whole validated file, for the call's time; items: its lines, decoded, which the
  // visitor may keep. False when no more are wanted.
  virtual bool File(int64_t earliestEventID, std::string_view bytes,
                    std::shared_ptr<const std::vector<shared::StoreItem>> items) = 0;
  // The unwrapped error that ended the pass before the last file, or none after it. Not called
  // once File has returned false.
  virtual void End(Error err) = 0;
  virtual ~EventsFileVisitor() = default;
};

class EventsRepository final : public verification::StructuralVerifier {
 public:
  // Makes sure "events" is a directory; the first file is created by the first write.
  Error Initialize(transactions::Transaction& tx);

  // Appends the items, numbered with consecutive IDs after the store's latest event, and tells
  // where each landed, in input order. Every line is checked against the size limit before any
  // file is read or written. A failed write drops the latest-file hint.
  Result<std::vector<WriteEventsResult>> WriteEvents(transactions::Transaction& tx,
                                                     std::vector<shared::StoreItem> items);

  // The hash and time of the last event the last write appended, when the entry (ID and position)
  // names it: the next write chains onto it without reading and decoding its line again. Dropped
  // with the hint, so a write that failed, or a reset, leaves nothing to find.
  std::optional<ChainEnd> LastAppended(const shared::IndexEntry& entry) const;

  // The event at the entry's position (only EarliestEventID and Offset are used).
  Result<shared::StoreItem> ReadEvent(transactions::Transaction& tx, const shared::IndexEntry& entry) const;
  // The same, through a cache of whole validated files; a cached file is used as it is.
  Result<shared::StoreItem> ReadEventWithCache(transactions::Transaction& tx, const shared::IndexEntry& entry,
                                               FileCache& cache) const;
  // The line of the same event appended to out as stored, {"event":...,"hash":...} and a line
  // feed, without decoding it: the file's checksum vouches for what the store wrote. A line of
  // another shape is decoded and encoded again in that shape. On an error out is as it was.
  Error AppendStoredLineWithCache(transactions::Transaction& tx, const shared::IndexEntry& entry, FileCache& cache,
                                  std::string& out) const;

  // The two steps of the calls above, for a reader that keeps the file of consecutive events at
  // hand: the validated events file that begins with earliestEventID, through the cache; then the
  // entry's event in it (the file the cache gave for the entry's EarliestEventID), decoded into a
  // default item, or appended to out as its stored line.
  Result<std::shared_ptr<const eventsfile::File>> CachedEventsFile(transactions::Transaction& tx,
                                                                   int64_t earliestEventID, FileCache& cache) const;
  // A reader's memo (stored_line.hpp) carries what one line's decoding may spare the next's.
  Error ReadEventInFile(const eventsfile::File& file, const shared::IndexEntry& entry, shared::StoreItem& item,
                        LineMemo* memo = nullptr) const;
  Error AppendStoredLineInFile(const eventsfile::File& file, const shared::IndexEntry& entry,
                               std::string& out) const;
  // The same two from the entry's line itself, line feed included, as a validated file held it.
  Error DecodeLine(std::string_view line, const shared::IndexEntry& entry, shared::StoreItem& item,
                   LineMemo* memo = nullptr) const;
  Error AppendStoredLine(std::string_view line, const shared::IndexEntry& entry, std::string& out) const;
  // The entry's line in a validated file, line feed included, or the error of a file too short.
  static Result<std::string_view> LineIn(const eventsfile::File& file, const shared::IndexEntry& entry);

  // Lines that readers took from validated files, for later reads of sparse subjects.
  LineCache& Lines() const { return lines_; }

  // Every event in ID order on a producer thread of its own (channel of one item). The stream must
  // not outlive tx; destroying it, or ending ctx, stops the producer.
  datastructures::stream::Stream<shared::ReadEventsResult> IterateAllEvents(const Context& ctx,
                                                                            transactions::Transaction& tx) const;

  // The earliest event ID of the last events file, or nullopt when there is none. Lists the
  // directory (the hint is only for writes).
  Result<std::optional<int64_t>> FindLatestEventsFileID(transactions::Transaction& tx) const;

  // The whole hash chain from event 0 on. Never gives warnings; an empty store passes.
  verification::Findings VerifyStructuralIntegrity(const Context& ctx, transactions::Transaction& tx) override;
  // The same check, whose single read of every file also feeds the visitor; the files are read on
  // past a broken chain for as long as the visitor wants them.
  verification::Findings VerifyStructuralIntegrity(const Context& ctx, transactions::Transaction& tx,
                                                   EventsFileVisitor& visitor);

  // Forgets the latest-file hint; the next write lists the directory.
  void Invalidate();
  // The events behind the repository are gone (a reset): forgets the hint and the kept lines. A
  // failed write needs only Invalidate, as its events never reached a file a reader could take.
  void Reset();

 private:
  struct OpenFile {
    int64_t earliestEventID = 0;
    std::string path;
    eventsfile::File file;
    // An existing file as the transaction holds it, extended without a copy read; file is unused.
    std::shared_ptr<const std::string> shared;

    size_t Size() const { return shared != nullptr ? shared->size() : file.Size(); }
  };
  Result<OpenFile> CreateEventsFile(transactions::Transaction& tx, int64_t earliestEventID);
  Result<OpenFile> OpenLatestFile(transactions::Transaction& tx, int64_t firstID);
  Result<std::vector<WriteEventsResult>> Append(transactions::Transaction& tx, std::vector<shared::StoreItem>& items,
                                                const std::string& lines, std::span<const size_t> lineEnds);

  verification::Findings VerifyStructuralIntegrity(const Context& ctx, transactions::Transaction& tx,
                                                   EventsFileVisitor* visitor);

  std::optional<int64_t> Hint() const;
  void SetHint(std::optional<int64_t> id);

  mutable std::mutex hintLock_;
  std::optional<int64_t> latestFileID_;
  struct Appended {
    shared::IndexEntry entry;
    ChainEnd end;
  };
  std::optional<Appended> lastAppended_;  // guarded by hintLock_, dropped with the hint
  mutable LineCache lines_{kLineCacheBytes};
};

}  // namespace korvala::old::storage::modules::repositories::eventsrepository
