// A query's snapshot of the store: the latest event ID, the event types and the subjects, fixed
// when the query starts and shared by all its subqueries. Every events read of the query stops at
// that latest ID, whatever is written meanwhile.
//
// All reads of one query run under the query's one Context, a child of the caller's, to which the
// store pins one snapshot for as long as this lives: the lists and every pass read the same state,
// and no read holds a writer off. A pass ends by dropping its stream.
//
// The event types are read whole at the start. The subjects stream from the pinned snapshot as the
// passes reach them and are kept for later passes: a query that takes the first few of 100,000
// subjects reads only those, and every pass sees the same list (and, where the store's read failed,
// the same failure at the same place).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "old/event/subject.hpp"
#include "old/storage/store.hpp"

namespace korvala::old::ostrel::object {

// The lists a query reads, through the "subjects" and "eventtypes" sources: the others are not
// read from the store at all.
struct SnapshotLists {
  bool eventTypes = true;
  bool subjects = true;
};

// A list read from one store stream as far as its readers have got, kept for those that come later.
// Thread-safe; a reader waits while another takes the next items from the stream.
class StreamedList {
 public:
  // An empty list.
  StreamedList() = default;
  StreamedList(storage::Queue<storage::ReadSubjectsResult> stream, Context ctx)
      : stream_(std::move(stream)), ctx_(std::move(ctx)) {}

  // The item at index; nullopt past the end; the stream's error where it failed, or the context's
  // when it ended before the item came (nothing is kept for that: the query is over).
  Result<std::optional<std::string>> At(size_t index);

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
  std::optional<storage::Queue<storage::ReadSubjectsResult>> stream_;  // until it ends
  korvala::Error failure_;  // the stream's last item, after items_
  Context ctx_ = Context::Background();
};

class EventStore {
 public:
  EventStore(storage::Store& store, Context ctx, int64_t latestEventID, std::vector<std::string> eventTypes,
             std::unique_ptr<StreamedList> subjects, std::shared_ptr<void> pin = {})
      : store_(&store),
        pin_(std::move(pin)),
        ctx_(std::move(ctx)),
        latestEventID_(latestEventID),
        eventTypes_(std::move(eventTypes)),
        subjects_(subjects ? std::move(subjects) : std::make_unique<StreamedList>()) {}

  // The store's read with the upper bound limited to the snapshot's latest event ID.
  Result<storage::Queue<shared::ReadEventsResult>> GetEvents(const event::Subject& subject,
                                                             storage::ReadEventsOptions options) const;
  // Whether ScanEvents reads; else the events come only through GetEvents.
  bool ScansEvents() const { return store_->ScansEvents(); }
  // The snapshot's events with lower <= ID <= upper (at most its latest), ascending, scanned file
  // by file on up to workers threads of the scan's own (storage::Store::ScanEvents).
  Result<std::unique_ptr<storage::ScanRuns>> ScanEvents(int64_t lower, int64_t upper, storage::MakeScanWork makeWork,
                                                        size_t workers) const;
  // Every event type the store reported at the start (phantoms after the others), in its order;
  // empty when the snapshot was taken without it.
  const std::vector<std::string>& EventTypes() const { return eventTypes_; }
  // The subject at index in the store's order (StreamedList::At); none when taken without them.
  Result<std::optional<std::string>> Subject(size_t index) const { return subjects_->At(index); }
  // 0 for an empty store.
  int64_t LatestEventID() const { return latestEventID_; }
  // Ends when the query's request ends; every read of the query runs under it.
  const Context& GetContext() const { return ctx_; }

 private:
  storage::Store* store_;
  std::shared_ptr<void> pin_;  // the store's snapshot for ctx_, until ctx_ ends
  Context ctx_;
  int64_t latestEventID_;
  std::vector<std::string> eventTypes_;
  std::unique_ptr<StreamedList> subjects_;  // its stream reads under ctx_, so it goes first
};

// Reads the latest event ID, then the event types, then starts the read of the subjects, each list
// only when asked for; the first failure is the result (a failure among the subjects is the
// pass's that reaches it). store must outlive the snapshot.
Result<std::shared_ptr<const EventStore>> NewEventStore(storage::Store& store, const Context& ctx,
                                                       SnapshotLists lists = {});

}  // namespace korvala::old::ostrel::object
