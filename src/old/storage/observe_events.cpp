// Observing: a catch-up from the stored events, then the live items the writers hand over. The
// catch-up reads runs of events under the shared lock and hands each run on without it, so a
// consumer that reads slowly never holds writers off. The run that reaches the last stored event
// lets the observer rejoin the writers' feed before the lock goes: writers need the exclusive
// side, so no batch falls between that run and the feed (no gap), and every fed item was written
// after it (no repetition). An observation that falls so far behind that its observer's buffer
// would overflow goes back to catching up from the event after the last one it took, and rejoins
// the same way. All of it runs on the stream's one producer thread.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>  // before release.hpp, which uses std::exchange without including it

#include "old/concurrency/release.hpp"
#include "old/storage/filesystem_store.hpp"

namespace korvala::old::storage {

using shared::ReadEventsResult;
using shared::StoreItem;

namespace {

constexpr int64_t kMaxID = std::numeric_limits<int64_t>::max();
constexpr std::string_view kWaitForEvent = "wait-for-event";
// Events one run of the catch-up reads under the lock; also what the stream may hold ahead of its
// consumer. Each run opens the index afresh, so runs much shorter spend their time on that.
constexpr size_t kCatchUpRun = 256;
// Items a live observation may fall behind the writers before it catches up from the files. The
// items are shared by every observer, so this bounds what one stalled observation keeps alive.
constexpr size_t kObserverBuffer = 1024;

const Error ErrLowerBoundAndFromLatestEvent = Error::New("lowerBound and fromLatestEvent must not both be set");

// Which events the observation streams.
struct Selection {
  event::Subject subject;
  bool recursive = false;
  int64_t start = 0;
  bool none = false;  // an exclusive lower bound at the largest ID: nothing lies above it
  // wait-for-event: only this subject and type, for the whole life of the stream.
  std::optional<ObserveEventsFromLatestEvent> only;

  bool PassesFilter(const StoreItem& item) const {
    return !only || (item.event.subject == only->subject && item.event.type == only->type);
  }
  // Live items come from every subject; the replay has read only the selected ones.
  bool SelectsLive(const StoreItem& item) const {
    if (none || item.event.id.Value() < start) return false;
    if (recursive ? !item.event.subject.IsContainedIn(subject) : item.event.subject != subject) return false;
    return PassesFilter(item);
  }
};

// Waits until the consumer has taken or queued them all; false once the context ended, leaving
// the reason if there is room for it.
bool Deliver(const Context& ctx, Channel<ReadEventsResult>& out, std::vector<ReadEventsResult>& results) {
  if (results.empty() || (!ctx.Done() && out.SendAll(ctx, results) == ChannelStatus::kOk)) return true;
  (void)out.TrySend(ReadEventsResult{{}, ctx.Err()});
  return false;
}

}  // namespace

Result<Queue<ReadEventsResult>> FileSystemStore::ObserveEvents(const Context& ctx, const event::Subject& subject,
                                                               const ObserveEventsOptions& options) {
  const ObserveEventsFromLatestEvent* fromLatest = options.fromLatestEvent.Get();
  if (fromLatest != nullptr && options.lowerBound.HasValue()) {
    return Unexpected(NewBadRequestError(ErrLowerBoundAndFromLatestEvent));
  }
  Selection selection{.subject = subject, .recursive = options.recursive};
  if (const shared::LowerBound* bound = options.lowerBound.Get()) {
    selection.start = bound->GetAsInclusiveID().Value();
    selection.none = bound->type != shared::BoundTypeInclusive && bound->id.Value() == kMaxID;
  }

  auto lock = acquireReadLock(ctx);
  if (!lock) return Unexpected(lock.error());
  auto held = std::make_unique<concurrency::ScopedRelease>(std::move(*lock));
  // The starting point is looked up in a snapshot fixed now, under the shared side.
  auto snapshot = std::make_shared<modules::snapshots::SnapshotTransaction>(snapshots_->Open(), snapshots_);

  if (fromLatest != nullptr) {
    auto latest = getLatestEventIDForSubjectByEventType(*snapshot, fromLatest->subject, fromLatest->type);
    if (latest) {
      selection.start = *latest;
    } else if (!Is(latest.error(), EventIsMissingError)) {
      return Unexpected(NewUnexpectedError(latest.error()));
    } else if (fromLatest->ifEventIsMissing == kWaitForEvent) {
      // From the ID the next written event gets.
      auto count = getEventCount();
      if (!count) return Unexpected(NewUnexpectedError(count.error()));
      selection.start = *count;
      selection.only = *fromLatest;
    } else {
      selection.start = 0;
    }
  }

  const size_t buffer = hooks_.observerBuffer > 0 ? hooks_.observerBuffer : kObserverBuffer;
  return Queue<ReadEventsResult>(ctx, kCatchUpRun, [this, held = std::move(held), selection = std::move(selection),
                                                    buffer](const Context& c, Channel<ReadEventsResult>& out) mutable {
    // The lock of the call serves the first run; every way out gives back the one held.
    concurrency::Release lock = held->Dismiss();
    struct GiveBack {
      concurrency::Release& lock;
      ~GiveBack() { lock(); }
    } giveBack{lock};
    // A child of the stream's context: the observer ends with the stream, however it ends. It is
    // in the list from the start, so that a restore ends it in any phase; writers feed it only once
    // it has caught up.
    auto observer = datastructures::observer::New<ObservedItem>(c, buffer);
    {
      std::lock_guard guard(observersLock_);
      observers_.push_back(observer);
    }
    // Every selected event below next has been handed on, or was not there to hand on.
    int64_t next = selection.start;
    std::vector<ReadEventsResult> results;
    results.reserve(kCatchUpRun);
    std::vector<ObservedItem> live;
    // A restore cancelled the observer, or the stream's context ended: the stream simply ends.
    auto end = [&] {
      if (c.Done()) (void)out.TrySend(ReadEventsResult{{}, c.Err()});
    };

    // One run of the catch-up, under the lock: true when it reached the end of the stored events or
    // failed, false when there may be more.
    auto catchUpRun = [&]() -> bool {
      if (selection.none) return true;
      // A snapshot of the run alone, fixed under the lock: a snapshot kept for the stream's life
      // would keep pre-images for as long. The reader ends before the lock goes: it may have
      // files being read ahead.
      auto runSnapshot = std::make_shared<modules::snapshots::SnapshotTransaction>(snapshots_->Open(), snapshots_);
      EventsReader reader = readEvents(runSnapshot, selection.subject, selection.recursive, ordering::Chronological,
                                       std::max(next, selection.start), kMaxID);
      for (size_t read = 0; read < kCatchUpRun; ++read) {
        ReadEventsResult& slot = results.emplace_back();
        auto got = reader.Next(c, slot.item);
        if (!got) {
          slot = ReadEventsResult{{}, got.error()};
          return true;
        }
        if (!*got) {
          results.pop_back();
          return true;
        }
        next = slot.item.event.id.Value() + 1;
        if (!selection.PassesFilter(slot.item)) results.pop_back();
      }
      return false;
    };

    while (true) {
      // Catching up, one run under the lock at a time, until a run reaches the end.
      for (bool caughtUp = false; !caughtUp;) {
        if (!lock) {
          auto acquired = acquireReadLock(c);
          if (observer->IsCanceled()) return end();
          if (!acquired) {
            results.push_back(ReadEventsResult{{}, acquired.error()});
            return (void)Deliver(c, out, results);
          }
          lock = std::move(*acquired);
        }
        if (observer->IsCanceled()) return end();
        caughtUp = catchUpRun();
        // A failed read is reported, and the observation goes on live from the end.
        if (caughtUp) observer->Rejoin();
        std::exchange(lock, concurrency::Release())();
        if (!Deliver(c, out, results)) return;
      }

      auto taken = datastructures::observer::Taken::kEnded;
      while ((taken = observer->Receive(live)) == datastructures::observer::Taken::kItems) {
        for (const ObservedItem& item : live) {
          next = std::max(next, item->event.id.Value() + 1);
          if (selection.SelectsLive(*item)) results.push_back(ReadEventsResult{*item, Error()});
        }
        live.clear();  // the items go back to the writers' side before the consumer is waited for
        if (!Deliver(c, out, results)) return;
      }
      if (taken == datastructures::observer::Taken::kEnded) return end();
    }
  });
}

}  // namespace korvala::old::storage
