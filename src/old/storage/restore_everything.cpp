// The restore: a backup stream read into a pristine store under lockdown, without the journal.
// The chain and the schemas are checked item by item; the events are buffered and written in runs
// through the same list functions as the write road, so the files come out as if written one by
// one, at a cost that grows with the size of the backup and not with its square. Any failure
// empties the store again.
#include <algorithm>
#include <future>
#include <utility>  // before release.hpp, which uses std::exchange without including it
#include <variant>

#include "old/concurrency/release.hpp"
#include "old/jsonutil/jsonschema.hpp"
#include "old/storage/filesystem_store.hpp"
#include "old/storage/modules/journaling/staging.hpp"
#include "old/transactions/write_through.hpp"
#include "old/verification/event_chain_verifier.hpp"

namespace korvala::old::storage {

using shared::StoreItem;
namespace schemarepository = modules::repositories::schemarepository;

namespace {

// Each run rewrites every file it touches once: the latest events file, and the latest chunk of
// the ledgers and the latest-of-type file of every subject it names. Long runs keep that from being
// a few files per event in a store of many subjects; the byte limit keeps a run of large events
// from holding more than a few tens of megabytes.
constexpr size_t kDefaultRestoreBatchSize = 32768;
constexpr size_t kRestoreBatchBytes = 8 << 20;  // of canonical event data

// The backup holds an event that its type's schema refuses: the backup is wrong, not the store.
const Error ErrRestoredEventDoesNotMatchSchema = Error::New("restored event does not match schema");

}  // namespace

Error FileSystemStore::RestoreEverything(const Context& ctx, Channel<BackupItem>& items) {
  concurrency::ScopedRelease lockdown(gatekeeper_->EnterTemporaryLockdownMode());
  Error err = restoreStoreItems(ctx, items);
  if (!err) return Error();
  if (Is(err, StoreIsNotPristineError)) return NewStateConflictsError(err);
  if (Is(err, SchemasMustBeSentBeforeEventsError) || Is(err, UnexpectedBackupItemError) ||
      Is(err, DataIsManipulatedError) || Is(err, ErrRestoredEventDoesNotMatchSchema)) {
    return NewBadRequestError(err);
  }
  return NewUnexpectedError(err);
}

Error FileSystemStore::restoreStoreItems(const Context& ctx, Channel<BackupItem>& items) {
  transactions::WriteThrough tx(directory_);
  auto pristine = isStorePristine(Context::Background(), tx);
  if (!pristine) return Wrapf(pristine.error(), "failed to determine if store is pristine: {}", pristine.error());
  if (!*pristine) return StoreIsNotPristineError;
  // A restore cut short by a crash may have written events files before any index knew of them;
  // restoring on top would number a second chain from 0 in the same files.
  auto eventsFile = eventsRepository_.FindLatestEventsFileID(tx);
  if (!eventsFile) {
    return Wrapf(eventsFile.error(), "failed to determine if store is pristine: {}", eventsFile.error());
  }
  if (*eventsFile) return StoreIsNotPristineError;

  // Reads that are still streaming an earlier snapshot (of an empty store) end here: the files
  // under them are rewritten without pre-images.
  snapshots_->EndAll(Error::New("the store is being restored"));
  // A restore writes past the journal: the log is emptied first, so that no record of it is ever
  // replayed over restored files, and whatever the journal remembers of the files is forgotten.
  if (Error err = journal_->Quiesce()) return Wrapf(err, "failed to prepare the store for a restore: {}", err);
  struct Forget {
    modules::journaling::Journal& journal;
    ~Forget() { (void)journal.Quiesce(); }
  } forget{*journal_};
  // From here on the files may be neither the backup nor empty until the restore has succeeded or
  // been undone: a start that finds the mark undoes what a crash left.
  if (Error err = markRestoreStarted()) return Wrapf(err, "failed to mark the restore as started: {}", err);

  {
    std::lock_guard lock(observersLock_);
    for (const std::shared_ptr<StoreObserver>& observer : observers_) observer->Cancel();
    observers_.clear();
  }

  const size_t batchSize = hooks_.restoreBatchSize > 0 ? hooks_.restoreBatchSize : kDefaultRestoreBatchSize;
  verification::EventChainVerifier verifier = verification::NewEventChainVerifier();
  std::vector<StoreItem> pending;
  pending.reserve(batchSize);
  size_t pendingBytes = 0;
  std::string canonical;
  int64_t lastID = -1;
  int64_t restored = 0;
  bool eventSeen = false;

  auto fault = [&](RestoreStep step) {
    return hooks_.restoreFaultHook ? hooks_.restoreFaultHook(step, restored) : Error();
  };
  // Writes a run: the events files first, then the six indexes with the run's results. Runs are
  // written one at a time, in order, on a thread of their own, while the next run is received and
  // checked; only the schema repository is read on the receiving side, and a run never touches it.
  auto write = [&](std::vector<StoreItem> run) -> Error {
    const auto n = static_cast<int64_t>(run.size());
    auto written = eventsRepository_.WriteEvents(tx, std::move(run));
    if (!written) return Wrapf(written.error(), "failed to restore engine item: {}", written.error());
    restored += n;
    if (Error err = fault(RestoreStep::kEventsWritten)) return err;
    if (Error err = updateIndexes(tx, *written, true)) return err;
    // Written through: the trees' staged nodes are what the files hold now.
    eventTypesIndex_.Commit();
    subjectsIndex_.Commit();
    return fault(RestoreStep::kIndexed);
  };
  std::future<Error> writing;  // the run being written, if any
  auto finishWriting = [&]() -> Error { return writing.valid() ? writing.get() : Error(); };
  // Hands the buffered run to the writer once the one before it is written.
  auto flush = [&]() -> Error {
    if (pending.empty()) return Error();
    if (Error err = finishWriting()) return err;
    writing = std::async(std::launch::async, write, std::exchange(pending, {}));
    pending.reserve(batchSize);
    pendingBytes = 0;
    return Error();
  };

  // Items are taken a run at a time: checking an item is quicker than making one, and a wake-up an
  // item would cost more than both.
  std::vector<BackupItem> received;
  size_t nextReceived = 0;
  auto receive = [&](BackupItem& item) -> ChannelStatus {
    if (nextReceived == received.size()) {
      received.clear();
      nextReceived = 0;
      ChannelStatus status = items.ReceiveAll(ctx, received, items.Capacity());
      if (status != ChannelStatus::kOk) return status;
    }
    item = std::move(received[nextReceived++]);
    return ChannelStatus::kOk;
  };
  auto run = [&]() -> Error {
    BackupItem item;
    while (true) {
      ChannelStatus status = receive(item);
      // A queue closed because its request ended is a cut-off backup, not a complete one.
      if (status == ChannelStatus::kCancelled || ctx.Done()) return ctx.Err();
      if (status == ChannelStatus::kClosed) break;

      if (item.type == BackupItemTypeEvent && std::holds_alternative<StoreItem>(item.payload)) {
        StoreItem& storeItem = std::get<StoreItem>(item.payload);
        if (Error err = verifier.VerifyNextStoreItem(storeItem)) {
          return Error::Wrapping(fmt::format("{}: {}", DataIsManipulatedError, err), {DataIsManipulatedError, err});
        }
        schemarepository::SchemaLookup schema = schemaRepository_.GetSchema(tx, storeItem.event.type);
        if (schema.Err) {
          return Wrapf(schema.Err, "failed to get schema for event type {}: {}", Quote(storeItem.event.type.String()),
                       schema.Err);
        }
        if (schema.Found) {
          if (Error invalid = schemarepository::ValidateEventData(schema.Schema, storeItem.event.data)) {
            return Error::Wrapping(fmt::format("event with ID {} does not match schema: {}", storeItem.event.id.Value(),
                                               jsonutil::GetValidationErrorMessage(invalid)),
                                   {ErrRestoredEventDoesNotMatchSchema, invalid});
          }
        }
        lastID = storeItem.event.id.Value();
        eventSeen = true;
        canonical.clear();
        if (Error err = storeItem.event.data.AppendCanonical(canonical)) return err;
        pendingBytes += canonical.size();
        pending.push_back(std::move(storeItem));
        if (pending.size() >= batchSize || pendingBytes >= kRestoreBatchBytes) {
          if (Error err = flush()) return err;
        }
        continue;
      }
      if (item.type == BackupItemTypeSchema && std::holds_alternative<EventSchema>(item.payload)) {
        if (eventSeen) return SchemasMustBeSentBeforeEventsError;
        EventSchema& schema = std::get<EventSchema>(item.payload);
        if (Error err = schemaRepository_.InsertSchema(tx, schema.eventType, std::move(schema.schema))) {
          return Wrapf(err, "failed to restore schema for event type {}: {}", Quote(schema.eventType.String()), err);
        }
        schemaRepository_.Commit();
        continue;
      }
      // The answer names only the refusal; what the item was, or the failure the restore's reader
      // turned into an "error" item (a line that is no JSON, an unknown type, a client that fell
      // silent), goes to the log.
      if (auto* text = std::get_if<std::string>(&item.payload); text && item.type == BackupItemTypeError) {
        return WithLoggedCause(UnexpectedBackupItemError, *text);
      }
      return WithLoggedCause(UnexpectedBackupItemError,
                             fmt::format("an item of type {} with a payload of another kind", Quote(item.type)));
    }
    if (Error err = flush()) return err;
    if (Error err = finishWriting()) return err;
    // Written through without syncs: the restore is only done once it has reached the disk.
    modules::journaling::SyncCounter syncs;
    if (Error err = modules::journaling::SyncFileSystem(directory_->GetAbsolutePath(""), syncs)) {
      return Wrapf(err, "failed to sync the restored store: {}", err);
    }
    if (Error err = markRestoreEnded()) return Wrapf(err, "failed to mark the restore as finished: {}", err);
    return Error();
  };

  Error err = run();
  // A run still being written ends before anything is rolled back; a failed run failed first.
  if (Error written = finishWriting()) err = written;
  if (err) {
    eventTypesIndex_.Rollback();
    subjectsIndex_.Rollback();
    schemaRepository_.Rollback();
    // A store that failed to reset keeps its mark, so the next start tries again. A mark that
    // outlives a good reset only costs that start another reset of an empty store.
    if (Error resetErr = reset()) return Join({err, StoreFailedToResetError, resetErr});
    (void)markRestoreEnded();
    return err;
  }
  idDistributor_ = modules::iddistributor::StartingFrom(lastID + 1);
  // Only now: a restore that failed leaves the count of the empty store it reset to.
  metricsManager_->IncrementEventCount(restored);
  return Error();
}

}  // namespace korvala::old::storage
