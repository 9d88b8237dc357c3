// Observing: the stored events are replayed under the shared lock, the observer is registered while
// that lock is still held, and only then is the lock given back. Writers need the exclusive side,
// so no batch can fall between the last replayed event and the registration: no gap, and since
// every live event was written after the replay, no repetition. All of it runs on the stream's one
// producer thread.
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

// Waits until the consumer takes the item; false once the context ended, leaving the reason if
// there is room for it.
bool Deliver(const Context& ctx, Channel<ReadEventsResult>& out, ReadEventsResult result) {
  if (out.Send(ctx, std::move(result)) == ChannelStatus::kOk) return true;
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
  // The catch-up reads the snapshot fixed now, under the shared side.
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

  return Queue<ReadEventsResult>(ctx, 1, [this, held = std::move(held), snapshot, selection = std::move(selection)](
                                             const Context& c, Channel<ReadEventsResult>& out) mutable {
    // Given back at registration, or on whatever way this ends before it.
    concurrency::ScopedRelease release(held->Dismiss());

    if (!selection.none) {
      EventsReader replay = readEvents(snapshot, selection.subject, selection.recursive, ordering::Chronological,
                                       selection.start, kMaxID);
      while (true) {
        auto next = replay.Next(c);
        if (c.Done()) return (void)out.TrySend(ReadEventsResult{{}, c.Err()});
        if (!next) {
          // A failed replay is reported; the live phase still follows.
          if (!Deliver(c, out, ReadEventsResult{{}, next.error()})) return;
          break;
        }
        if (!*next) break;
        if (!selection.PassesFilter(**next)) continue;
        if (!Deliver(c, out, ReadEventsResult{std::move(**next), Error()})) return;
      }
    }

    // The live phase keeps no snapshot: its pre-images would grow for the stream's whole life.
    snapshot.reset();
    // A child of the stream's context: the observer ends with the stream, however it ends.
    auto observer = datastructures::observer::New<StoreItem>(c);
    {
      std::lock_guard lock(observersLock_);
      observers_.push_back(observer);
    }
    release.Dismiss()();

    StoreItem item;
    while (observer->Receive(item)) {
      if (!selection.SelectsLive(item)) continue;
      if (!Deliver(c, out, ReadEventsResult{std::move(item), Error()})) return;
    }
    // A restore cancelled the observer: the stream simply ends.
    if (c.Done()) (void)out.TrySend(ReadEventsResult{{}, c.Err()});
  });
}

}  // namespace korvala::old::storage
