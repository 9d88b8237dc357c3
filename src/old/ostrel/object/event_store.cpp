#include "old/ostrel/object/event_store.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace korvala::old::ostrel::object {

namespace {

// The stream's end: closed, or cut short because the query ended.
korvala::Error EndOf(ChannelStatus status, const Context& ctx) {
  if (status == ChannelStatus::kClosed) return korvala::Error();
  return ctx.Err() ? ctx.Err() : ErrCanceled;
}

Result<int64_t> getLatestEventID(storage::Store& store, const Context& ctx) {
  // The store's index, where it has one: a read of the newest event costs a stream's thread, the
  // index of "/" and the last events file read and checked.
  auto known = store.LatestEventID(ctx);
  if (!known) return Unexpected(known.error());
  if (*known) return **known;
  // Its own context ends the read as soon as the one event has arrived, before the next read.
  Context read = Context::WithCancel(ctx);
  storage::ReadEventsOptions options;
  options.recursive = true;
  options.order = storage::Optional<ordering::Order>(ordering::Order(ordering::Antichronological));
  int64_t latest = 0;
  {
    auto queue = store.ReadEvents(read, event::Subject::Root(), options);
    if (!queue) return Unexpected(queue.error());
    shared::ReadEventsResult first;
    ChannelStatus status = queue->Receive(ctx, first);
    if (status == ChannelStatus::kOk) {
      if (first.err) return Unexpected(first.err);
      latest = first.item.event.id.Value();
    } else if (korvala::Error err = EndOf(status, ctx)) {
      return Unexpected(err);
    }
    read.Cancel();
  }
  return latest;
}

Result<std::vector<std::string>> readEventTypes(storage::Store& store, const Context& ctx) {
  auto queue = store.ReadEventTypes(ctx);
  if (!queue) return Unexpected(queue.error());
  std::vector<std::string> types;
  for (;;) {
    storage::ReadEventTypesResult item;
    ChannelStatus status = queue->Receive(ctx, item);
    if (status != ChannelStatus::kOk) {
      if (korvala::Error err = EndOf(status, ctx)) return Unexpected(err);
      return types;
    }
    if (item.err) return Unexpected(item.err);
    types.push_back(item.eventSchema.eventType.String());
  }
}

}  // namespace

Result<std::optional<std::string>> StreamedList::At(size_t index) {
  std::lock_guard lock(mu_);
  while (index >= items_.size() && stream_) {
    storage::ReadSubjectsResult item;
    ChannelStatus status = stream_->Receive(ctx_, item);
    if (status == ChannelStatus::kOk && !item.err) {
      items_.push_back(item.subject.String());
      continue;
    }
    if (status == ChannelStatus::kOk) {
      failure_ = item.err;  // the read's last item
    } else if (korvala::Error err = EndOf(status, ctx_)) {
      return Unexpected(err);
    }
    stream_.reset();
  }
  if (index < items_.size()) return std::optional<std::string>(items_[index]);
  if (failure_) return Unexpected(failure_);
  return std::optional<std::string>();
}

Result<storage::Queue<shared::ReadEventsResult>> EventStore::GetEvents(const event::Subject& subject,
                                                                       storage::ReadEventsOptions options) const {
  const shared::UpperBound latest{event::ID(latestEventID_), std::string(shared::BoundTypeInclusive)};
  const shared::UpperBound* given = options.upperBound.Get();
  if (given == nullptr || given->GetAsInclusiveID().Value() > latestEventID_) {
    options.upperBound = storage::Optional<shared::UpperBound>(latest);
  }
  return store_->ReadEvents(ctx_, subject, options);
}

Result<std::unique_ptr<storage::ScanRuns>> EventStore::ScanEvents(int64_t lower, int64_t upper,
                                                                storage::MakeScanWork makeWork, size_t workers) const {
  return store_->ScanEvents(ctx_, lower, std::min(upper, latestEventID_), std::move(makeWork), workers);
}

Result<std::shared_ptr<const EventStore>> NewEventStore(storage::Store& store, const Context& caller,
                                                       SnapshotLists lists) {
  // A context of the query's own: reads of the caller's outside the query do not join its pin.
  Context ctx = Context::WithCancel(caller);
  auto pinned = store.PinSnapshot(ctx);
  if (!pinned) return Unexpected(pinned.error());
  // The snapshot goes when the query ends, even while its result stream is still held.
  struct Pin {
    std::mutex mu;
    std::shared_ptr<void> handle;
  };
  auto pin = std::make_shared<Pin>();
  pin->handle = std::move(*pinned);
  ctx.OnDone([weak = std::weak_ptr<Pin>(pin)] {
    if (auto held = weak.lock()) {
      std::lock_guard lock(held->mu);
      held->handle.reset();
    }
  });
  auto latest = getLatestEventID(store, ctx);
  if (!latest) return Unexpected(latest.error());
  std::vector<std::string> types;
  if (lists.eventTypes) {
    auto read = readEventTypes(store, ctx);
    if (!read) return Unexpected(read.error());
    types = std::move(*read);
  }
  std::unique_ptr<StreamedList> subjects;
  if (lists.subjects) {
    // Only a refusal of the read itself fails the snapshot; the items come as passes take them.
    auto read = store.ReadSubjects(ctx, event::Subject::Root());
    if (!read) return Unexpected(read.error());
    subjects = std::make_unique<StreamedList>(std::move(*read), ctx);
  }
  return std::make_shared<const EventStore>(store, ctx, *latest, std::move(types), std::move(subjects),
                                            std::move(pin));
}

}  // namespace korvala::old::ostrel::object
