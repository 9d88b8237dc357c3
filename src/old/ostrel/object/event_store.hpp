// A query's snapshot of the store: the latest event ID, the event types and the subjects, read once
// when the query starts and shared by all its subqueries. Every events read of the query stops at
// that latest ID, whatever is written meanwhile.
//
// All reads of one query run under the query's one Context, a child of the caller's, to which the
// store pins one snapshot for as long as this lives: the lists and every pass read the same state,
// and no read holds a writer off. A pass ends by dropping its stream.
#pragma once

#include <cstdint>
#include <memory>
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

class EventStore {
 public:
  EventStore(storage::Store& store, Context ctx, int64_t latestEventID, std::vector<std::string> eventTypes,
             std::vector<std::string> subjects, std::shared_ptr<void> pin = {})
      : store_(&store),
        pin_(std::move(pin)),
        ctx_(std::move(ctx)),
        latestEventID_(latestEventID),
        eventTypes_(std::move(eventTypes)),
        subjects_(std::move(subjects)) {}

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
  // Every subject the store reported at the start, in its order; empty when taken without it.
  const std::vector<std::string>& Subjects() const { return subjects_; }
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
  std::vector<std::string> subjects_;
};

// Reads the latest event ID, then the event types, then the subjects, each list only when asked
// for; the first failure is the result. store must outlive the snapshot.
Result<std::shared_ptr<const EventStore>> NewEventStore(storage::Store& store, const Context& ctx,
                                                       SnapshotLists lists = {});

}  // namespace korvala::old::ostrel::object
