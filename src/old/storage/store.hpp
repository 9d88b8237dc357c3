// The event store as its callers see it. Streams are one producer thread each, filling a bounded
// queue that it alone closes; dropping the stream, or ending the context it was given, stops the
// producer and gives back whatever it holds (a snapshot, an observer).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "old/event/event.hpp"
#include "old/ordering/order.hpp"
#include "old/serializationutils/jsonutils/optional.hpp"
#include "old/shared/bounds.hpp"
#include "old/shared/store_item.hpp"
#include "old/storage/datastructures/stream/stream.hpp"
#include "old/storage/errors.hpp"
#include "old/storage/modules/repositories/eventsrepository/stored_line.hpp"
#include "old/storage/preconditions.hpp"
#include "old/storage/storagemetrics/storagemetrics.hpp"

namespace korvala::old::storage {

template <class T>
using Queue = datastructures::stream::Stream<T>;
template <class T>
using Optional = serializationutils::jsonutils::Optional<T>;

// An event type with its JSON Schema text as stored; the text is empty when the type has none.
struct EventSchema {
  event::Type eventType;
  std::string schema;

  bool HasJSONSchema() const { return !schema.empty(); }
  friend bool operator==(const EventSchema&, const EventSchema&) = default;
};

// What a client knows of the chain, and what an audit answers.
struct LatestEventSignature {
  int64_t latestEventID = 0;
  event::Hash latestEventHash;
  bool isStorePristine = false;
};

struct ReadEventsFromLatestEvent {
  event::Subject subject;
  event::Type type;
  std::string ifEventIsMissing;  // "read-nothing" or "read-everything"
};

struct ReadEventsOptions {
  bool recursive = false;
  Optional<ordering::Order> order;
  Optional<shared::LowerBound> lowerBound;
  Optional<shared::UpperBound> upperBound;
  Optional<ReadEventsFromLatestEvent> fromLatestEvent;
};

struct ObserveEventsFromLatestEvent {
  event::Subject subject;
  event::Type type;
  std::string ifEventIsMissing;  // "read-everything" or "wait-for-event"
};

struct ObserveEventsOptions {
  bool recursive = false;
  Optional<shared::LowerBound> lowerBound;
  Optional<ObserveEventsFromLatestEvent> fromLatestEvent;
};

struct ReadSubjectsResult {
  event::Subject subject;
  Error err;
};

struct ReadEventTypesResult {
  EventSchema eventSchema;
  bool isPhantom = false;  // a registered schema without any stored event
  Error err;
};

// The unit of backup and restore: a schema, an event, or the message of the error that ended a
// backup.
using BackupItemType = std::string;
inline constexpr std::string_view BackupItemTypeSchema = "schema";
inline constexpr std::string_view BackupItemTypeEvent = "event";
inline constexpr std::string_view BackupItemTypeError = "error";

struct BackupItem {
  BackupItemType type;
  std::variant<std::monostate, EventSchema, shared::StoreItem, std::string> payload;
};

// Events of a read as the store keeps them, {"event":...,"hash":...} and a line feed each, many to
// an element so that a long read is handed over in few steps. An element with err ends the stream,
// after the lines it still carries.
struct StoredLines {
  std::string lines;
  Error err;
};

// A backup as stores that serve stored lines give it: one element a schema item or the error item
// that ends the stream, or, without an item, a run of events as their stored lines.
struct BackupLines {
  std::optional<BackupItem> item;
  std::string lines;
};

// What integrity verification gathered: the latest event (if any), the damage found, the oddities
// found, and the error that kept it from running to the end.
struct IntegrityReport {
  std::optional<shared::StoreItem> latest;
  std::vector<Error> errors;
  std::vector<std::string> findings;
  Error err;
};

// One event of a scan: its line's fields where the line has the shape the store writes (views of
// the events file, valid only during the work's call), else the item the line decodes to. Of a
// line in a file a scan has read whole before, with every line of that shape and the same checksum
// (checked on every read), only the line and its ID are there until ReadScanned reads the rest.
struct ScannedEvent {
  enum class Read : uint8_t { kWhole, kHead, kLine };  // the fields read so far
  modules::repositories::eventsrepository::StoredLineFields fields;
  std::unique_ptr<shared::StoreItem> item;
  Read read = Read::kWhole;
};
// Every field of the event's line read, where they were not yet.
void ReadScanned(ScannedEvent& scanned, modules::repositories::eventsrepository::LineMemo* memo);
// At least its source, subject and type (ReadStoredLineHead).
void ReadScannedHead(ScannedEvent& scanned, modules::repositories::eventsrepository::LineMemo* memo);
// The event's item, decoded from its line where the scan did not decode it.
shared::StoreItem ScannedItem(ScannedEvent& scanned);

// What a scan thread makes of the events of a run of consecutive events files (in ID order, which
// it may move from): called on that thread, and what it gives is handed to the reader in the run's
// place.
using ScanWork = std::function<std::shared_ptr<void>(std::vector<ScannedEvent>& events)>;
// Called once on each scan thread as it starts; the work it gives lives and ends on that thread.
using MakeScanWork = std::function<ScanWork()>;

// One run's part of a scan (a few consecutive events files): what the work made of its events
// (null for a run without events in the range), then the error that ends the reading after them,
// if any.
struct ScanRun {
  std::shared_ptr<void> made;
  Error err;
};

// The runs of a scan in ID order, pulled on the reader's thread; dropping it stops the threads.
class ScanRuns {
 public:
  virtual ~ScanRuns() = default;
  // The next run: true when there was one, false at the end, or the error that ends the reading
  // (ctx's own among them). Nothing comes after a run with an error.
  virtual Result<bool> Next(const Context& ctx, ScanRun& run) = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  virtual Result<LatestEventSignature> AuditHistory(const Context& ctx, const LatestEventSignature& signature) = 0;
  // Failures arrive as the stream's last item, of type "error".
  virtual Queue<BackupItem> BackupEverything(const Context& ctx) = 0;
  virtual storagemetrics::Manager& MetricsManager() = 0;
  virtual Result<Queue<shared::ReadEventsResult>> ObserveEvents(const Context& ctx, const event::Subject& subject,
                                                                const ObserveEventsOptions& options) = 0;
  virtual void PutIntoReadOnlyMode() = 0;
  virtual Result<Queue<ReadEventTypesResult>> ReadEventTypes(const Context& ctx) = 0;
  virtual Result<Queue<shared::ReadEventsResult>> ReadEvents(const Context& ctx, const event::Subject& subject,
                                                             const ReadEventsOptions& options) = 0;
  // The read of ReadEvents (same checks, order, lock and errors) as the stored lines, for a caller
  // that passes them on without looking into them; only where ServesStoredLines says so.
  virtual bool ServesStoredLines() const { return false; }
  virtual Result<Queue<StoredLines>> ReadStoredLines(const Context&, const event::Subject&, const ReadEventsOptions&) {
    return Unexpected(NewUnexpectedError(Error::New("stored lines are not served")));
  }
  // The backup of BackupEverything (same items, order and modes) with its events as stored lines;
  // only where ServesStoredLines says so.
  virtual Queue<BackupLines> BackupEverythingAsLines(const Context& ctx) {
    return Queue<BackupLines>(ctx, 1, [](const Context& c, Channel<BackupLines>& out) {
      (void)out.Send(c, BackupLines{BackupItem{std::string(BackupItemTypeError), "stored lines are not served"}, {}});
    });
  }
  // The events of "/" and below with lower <= ID <= upper in ascending ID order, from the same
  // snapshot and with the same errors as ReadEvents, read file by file on up to workers threads of
  // the scan's own, each file's events given to the work of the thread that read it; only where
  // ScansEvents says so.
  virtual bool ScansEvents() const { return false; }
  virtual Result<std::unique_ptr<ScanRuns>> ScanEvents(const Context&, int64_t /*lower*/, int64_t /*upper*/,
                                                       MakeScanWork, size_t /*workers*/) {
    return Unexpected(NewUnexpectedError(Error::New("events are not scanned")));
  }
  virtual Result<Queue<ReadSubjectsResult>> ReadSubjects(const Context& ctx, const event::Subject& base) = 0;
  // Every read within ctx (ctx itself, or a context derived from it) reads one snapshot of the
  // store, fixed now, for as long as the returned handle lives: the sources of one query. A store
  // without snapshots gives a null handle, and its reads fix their own states.
  virtual Result<std::shared_ptr<void>> PinSnapshot(const Context&) { return std::shared_ptr<void>(); }
  // The highest event ID of what a read within ctx reads (0 without events), looked up without
  // reading any event; nullopt where the store cannot, and a read of the latest event must tell.
  virtual Result<std::optional<int64_t>> LatestEventID(const Context&) { return std::optional<int64_t>(); }
  virtual Error RegisterEventSchema(const event::Type& type, std::string schema) = 0;
  // Reads items until the caller closes the channel or the first failure.
  virtual Error RestoreEverything(const Context& ctx, Channel<BackupItem>& items) = 0;
  virtual Error VerifyEventChain(const Context& ctx) = 0;
  virtual IntegrityReport VerifyIntegrity(const Context& ctx) = 0;
  // Stores the whole batch, chained to the latest event, or nothing. The items come in candidate
  // order.
  virtual Result<std::vector<shared::StoreItem>> WriteEvents(std::vector<event::Candidate> candidates,
                                                             const Preconditions& preconditions) = 0;
};

}  // namespace korvala::old::storage
