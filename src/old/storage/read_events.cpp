// Reading the events of a subject: the checks, the snapshot (fixed under the lock, which goes at
// once), then one producer thread that owns the snapshot for the stream's life and reads it through
// the pull iterators of the index and the events repository.
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>  // before release.hpp, which uses std::exchange without including it

#include "base/thread_priority.hpp"
#include "old/concurrency/release.hpp"
#include "old/storage/events_scan.hpp"
#include "old/storage/filesystem_store.hpp"

namespace korvala::old::storage {

using shared::ReadEventsResult;

namespace {

constexpr int64_t kMaxID = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinID = std::numeric_limits<int64_t>::min();
constexpr std::string_view kReadNothing = "read-nothing";
// Items a stream may run ahead of its consumer. A hand-over between two threads costs a wake-up,
// several microseconds on a virtual machine: runs of 128 make that a small part of an item's cost
// (runs of 32 had the consumer woken for every 32 items of a sparse read, a third of its time),
// and two runs in flight, some 150 KB, keep memory bounded. Hooks::readRun sets another run.
constexpr size_t kSendRun = 128;
// Stored lines go in elements of about this many bytes, and two of them may wait for the consumer:
// a client that stops reading holds little memory, and one that reads gets full socket writes.
constexpr size_t kLinesBatch = 64 * 1024;
constexpr size_t kLinesCapacity = 2;
constexpr size_t kLineRoom = 4096;  // most lines fit the rest of a batch without moving it

const Error ErrLowerBoundAndFromLatestEvent = Error::New("lowerBound and fromLatestEvent must not both be used");
const Error ErrOrderWithFromLatestEvent = Error::New("order must be chronological when fromLatestEvent is used");
const Error ErrLowerAboveUpper = Error::New("lowerBound ID must be less than or equal to upperBound ID");
const Error ErrFromLatestEventAboveUpper =
    Error::New("fromLatestEvent results in an event ID greater than upperBound ID");

// The inclusive IDs of the bounds. An exclusive bound at the end of the ID space would step past it:
// the ID stays at the end and the range is marked empty, since no ID lies beyond.
struct Range {
  int64_t lower = 0;
  int64_t upper = kMaxID;
  bool empty = false;
};

Range RangeOf(const ReadEventsOptions& options) {
  Range range;
  if (const shared::LowerBound* bound = options.lowerBound.Get()) {
    range.lower = bound->GetAsInclusiveID().Value();
    if (bound->type != shared::BoundTypeInclusive && bound->id.Value() == kMaxID) range.empty = true;
  }
  if (const shared::UpperBound* bound = options.upperBound.Get()) {
    range.upper = bound->GetAsInclusiveID().Value();
    if (bound->type != shared::BoundTypeInclusive && bound->id.Value() == kMinID) range.empty = true;
  }
  return range;
}

// A queue that is closed before anyone looks at it.
template <class T>
Queue<T> ClosedQueue(const Context& ctx) {
  Queue<T> queue(ctx, 1, [](const Context&, Channel<T>&) {});
  queue.Stop();
  return queue;
}

}  // namespace

EventsReader FileSystemStore::readEvents(std::shared_ptr<transactions::Transaction> tx, const event::Subject& subject,
                                         bool recursive, std::string_view order, int64_t lower, int64_t upper) const {
  if (recursive) {
    return EventsReader(std::move(tx), eventsRepository_, [&](transactions::Transaction& tx) {
      return recursiveIndex_.IndexEntriesReader(tx, subject, order, lower, upper);
    });
  }
  return EventsReader(std::move(tx), eventsRepository_, [&](transactions::Transaction& tx) {
    return eventsBySubjectIndex_.IndexEntriesReader(tx, subject, order, lower, upper);
  });
}

struct FileSystemStore::PreparedRead {
  SnapshotTx tx;
  EventsReader reader;
};

Result<std::optional<FileSystemStore::PreparedRead>> FileSystemStore::prepareRead(const Context& ctx,
                                                                                 const event::Subject& subject,
                                                                                 const ReadEventsOptions& options) {
  const ordering::Order order = options.order.GetValueOrDefault(ordering::Order(ordering::Chronological));
  const ReadEventsFromLatestEvent* fromLatest = options.fromLatestEvent.Get();
  if (fromLatest != nullptr) {
    if (options.lowerBound.HasValue()) return Unexpected(NewBadRequestError(ErrLowerBoundAndFromLatestEvent));
    if (order != ordering::Chronological) return Unexpected(NewBadRequestError(ErrOrderWithFromLatestEvent));
  }
  Range range = RangeOf(options);
  if (range.upper < range.lower) return Unexpected(NewBadRequestError(ErrLowerAboveUpper));

  auto tx = acquireSnapshot(ctx);
  if (!tx) return Unexpected(tx.error());

  if (fromLatest != nullptr) {
    auto latest = getLatestEventIDForSubjectByEventType(**tx, fromLatest->subject, fromLatest->type);
    if (latest) {
      range.lower = *latest;
    } else if (!Is(latest.error(), EventIsMissingError)) {
      return Unexpected(NewUnexpectedError(latest.error()));
    } else if (fromLatest->ifEventIsMissing == kReadNothing) {
      return std::optional<PreparedRead>();
    } else {
      range.lower = 0;
    }
    if (range.lower > range.upper) return Unexpected(NewStateConflictsError(ErrFromLatestEventAboveUpper));
  }

  EventsReader reader = range.empty ? EventsReader()
                                    : readEvents(*tx, subject, options.recursive, order, range.lower, range.upper);
  return std::optional<PreparedRead>(PreparedRead{*tx, std::move(reader)});
}

Result<Queue<ReadEventsResult>> FileSystemStore::ReadEvents(const Context& ctx, const event::Subject& subject,
                                                            const ReadEventsOptions& options) {
  auto prepared = prepareRead(ctx, subject, options);
  if (!prepared) return Unexpected(prepared.error());
  if (!*prepared) return ClosedQueue<ReadEventsResult>(ctx);
  // Every event in ID order: the events files hold them in that order, and the index would only
  // point at each line of each file in turn. The scan reads ahead on threads of its own, so the
  // consumer takes its runs itself.
  const Range range = RangeOf(options);
  if (ScanEveryEvent() && options.recursive && subject.String() == "/" && !options.fromLatestEvent.HasValue() &&
      options.order.GetValueOrDefault(ordering::Order(ordering::Chronological)) == ordering::Chronological &&
      !range.empty) {
    using Pulled = Queue<ReadEventsResult>::Pulled;
    return Queue<ReadEventsResult>(
        ctx, [tx = std::move((*prepared)->tx), scan = std::unique_ptr<EventsScan>(), &events = eventsRepository_,
              range](const Context& c, std::vector<ReadEventsResult>& batch, bool wait) mutable -> Pulled {
          // The scan alone holds the snapshot from here on, and lets it go when the stream's
          // context ends.
          if (!scan) {
            scan = std::make_unique<EventsScan>(std::move(tx), events, range.lower, range.upper, MakeScanWork(),
                                                EventsScan::kWorkers, c);
          }
          if (c.Done()) {
            // After the consumer went, nobody waits for the error; one that reads on with a context
            // of its own sees why the stream stopped short.
            batch.push_back(ReadEventsResult{{}, c.Err()});
            return Pulled::kEnd;
          }
          switch (scan->NextEvents(c, batch, wait)) {
            case ChannelStatus::kOk:
              return !batch.empty() && batch.back().err ? Pulled::kEnd : Pulled::kItems;
            case ChannelStatus::kEmpty:
              return Pulled::kNotYet;
            default:
              return Pulled::kEnd;
          }
        });
  }
  const size_t sendRun = hooks_.readRun > 0 ? hooks_.readRun : kSendRun;
  return Queue<ReadEventsResult>(
      ctx, 2 * sendRun,
      [read = std::move(**prepared), sendRun](const Context& c, Channel<ReadEventsResult>& out) mutable {
        LowerThisThreadForReads();
        // Closed when this returns, before the queue closes; also if the thread never ran.
        SnapshotTx snapshot = std::move(read.tx);
        // Ends before the snapshot goes: it may have files being read ahead.
        EventsReader reader = std::move(read.reader);
        // Items go over in runs, so that a consumer waiting for them is woken once a run.
        std::vector<ReadEventsResult> run;
        run.reserve(sendRun);
        while (true) {
          // Decoded in its place in the run, not moved there.
          ReadEventsResult& slot = run.emplace_back();
          auto next = reader.Next(c, slot.item);
          if (!next) {
            slot = ReadEventsResult{{}, next.error()};
          } else if (*next) {
            if (run.size() < sendRun) continue;
          } else {
            run.pop_back();
          }
          bool last = !next || !*next;
          if (!run.empty() && (c.Done() || out.SendAll(c, run) != ChannelStatus::kOk)) {
            // After the consumer went, nobody waits for the error: it is left only if it fits; a
            // consumer that reads on with a context of its own sees why the stream stopped short.
            if (c.Done()) (void)out.TrySend(ReadEventsResult{{}, c.Err()});
            return;
          }
          if (last) return;
        }
      });
}

Result<std::unique_ptr<ScanRuns>> FileSystemStore::ScanEvents(const Context& ctx, int64_t lower, int64_t upper,
                                                              MakeScanWork makeWork, size_t workers) {
  auto tx = acquireSnapshot(ctx);
  if (!tx) return Unexpected(tx.error());
  // The scan alone holds the snapshot, and lets it go when ctx ends.
  struct Runs final : ScanRuns {
    std::unique_ptr<EventsScan> scan;
    Result<bool> Next(const Context& c, ScanRun& run) override { return scan ? scan->NextRun(c, run) : false; }
  };
  auto runs = std::make_unique<Runs>();
  if (lower <= upper) {
    runs->scan =
        std::make_unique<EventsScan>(*tx, eventsRepository_, lower, upper, std::move(makeWork), workers, ctx);
  }
  return std::unique_ptr<ScanRuns>(std::move(runs));
}

Result<Queue<StoredLines>> FileSystemStore::ReadStoredLines(const Context& ctx, const event::Subject& subject,
                                                           const ReadEventsOptions& options) {
  auto prepared = prepareRead(ctx, subject, options);
  if (!prepared) return Unexpected(prepared.error());
  if (!*prepared) return ClosedQueue<StoredLines>(ctx);
  return Queue<StoredLines>(
      ctx, kLinesCapacity, [read = std::move(**prepared)](const Context& c, Channel<StoredLines>& out) mutable {
        LowerThisThreadForReads();
        SnapshotTx snapshot = std::move(read.tx);
        // Ends before the snapshot goes: it may have files being read ahead.
        EventsReader reader = std::move(read.reader);
        std::string lines;
        lines.reserve(kLinesBatch + kLineRoom);
        while (true) {
          auto appended = reader.AppendNextLine(c, lines);
          if (!appended) {
            // The lines before the failure go with it.
            StoredLines last{std::move(lines), appended.error()};
            if (c.Done() || out.Send(c, std::move(last)) != ChannelStatus::kOk) {
              (void)out.TrySend(StoredLines{{}, c.Done() ? c.Err() : appended.error()});
            }
            return;
          }
          if (*appended && lines.size() < kLinesBatch) continue;
          if (lines.empty()) return;
          if (out.Send(c, StoredLines{std::move(lines), Error()}) != ChannelStatus::kOk) {
            (void)out.TrySend(StoredLines{{}, c.Err()});
            return;
          }
          if (!*appended) return;
          lines = std::string();
          lines.reserve(kLinesBatch + kLineRoom);
        }
      });
}

}  // namespace korvala::old::storage
