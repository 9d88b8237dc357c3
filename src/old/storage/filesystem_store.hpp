// The Store kept in plain files below one data directory: the journal, the events repository, the
// schema repository, six indexes, the gatekeeper of operation modes, the ID distributor and the
// store metrics.
//
// Opening creates whatever part of the layout is missing, performs the journal again (so that files
// an interrupted transaction left half-changed are whole before anything reads them), and only then
// opens the repositories and indexes and takes the next ID from the latest event.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "old/fsutil/directory.hpp"
#include "old/shared/store_item.hpp"
#include "old/storage/configuration.hpp"
#include "old/storage/datastructures/observer/observer.hpp"
#include "old/storage/events_reader.hpp"
#include "old/storage/modules/iddistributor/iddistributor.hpp"
#include "old/storage/modules/indexes/eventsbysubject/eventsbysubject.hpp"
#include "old/storage/modules/indexes/eventsrecursive/eventsrecursive.hpp"
#include "old/storage/modules/indexes/eventtypes/eventtypes.hpp"
#include "old/storage/modules/indexes/latestevent/latestevent.hpp"
#include "old/storage/modules/indexes/latesteventoftype/latesteventoftype.hpp"
#include "old/storage/modules/indexes/subjects/subjects.hpp"
#include "old/storage/modules/journaling/journal.hpp"
#include "old/storage/modules/operationmode/gatekeeper.hpp"
#include "old/storage/modules/snapshots/snapshots.hpp"
#include "old/storage/modules/repositories/eventsrepository/eventsrepository.hpp"
#include "old/storage/modules/repositories/schemarepository/schemarepository.hpp"
#include "old/storage/modules/spacewatcher/watcher.hpp"
#include "old/storage/store.hpp"
#include "old/storage/storagemetrics/storagemetrics.hpp"
#include "old/transactions/transaction.hpp"

namespace korvala::old::storage {

// The digest of a candidate's data, made before its write queues (write_events.cpp).
struct DataDigest;

// A writer copies each stored item once for all the observers it feeds.
using ObservedItem = std::shared_ptr<const shared::StoreItem>;
using StoreObserver = datastructures::observer::Observer<ObservedItem>;

class FileSystemStore final : public Store {
 public:
  FileSystemStore(const FileSystemStore&) = delete;
  FileSystemStore& operator=(const FileSystemStore&) = delete;

  Result<LatestEventSignature> AuditHistory(const Context& ctx, const LatestEventSignature& signature) override;
  Queue<BackupItem> BackupEverything(const Context& ctx) override;
  storagemetrics::Manager& MetricsManager() override { return *metricsManager_; }
  Result<Queue<shared::ReadEventsResult>> ObserveEvents(const Context& ctx, const event::Subject& subject,
                                                        const ObserveEventsOptions& options) override;
  void PutIntoReadOnlyMode() override;
  Result<Queue<ReadEventTypesResult>> ReadEventTypes(const Context& ctx) override;
  Result<Queue<shared::ReadEventsResult>> ReadEvents(const Context& ctx, const event::Subject& subject,
                                                     const ReadEventsOptions& options) override;
  bool ServesStoredLines() const override { return true; }
  Queue<BackupLines> BackupEverythingAsLines(const Context& ctx) override;
  Result<Queue<StoredLines>> ReadStoredLines(const Context& ctx, const event::Subject& subject,
                                             const ReadEventsOptions& options) override;
  bool ScansEvents() const override { return true; }
  Result<std::unique_ptr<ScanRuns>> ScanEvents(const Context& ctx, int64_t lower, int64_t upper, MakeScanWork makeWork,
                                               size_t workers) override;
  Result<Queue<ReadSubjectsResult>> ReadSubjects(const Context& ctx, const event::Subject& base) override;
  Result<std::shared_ptr<void>> PinSnapshot(const Context& ctx) override;
  Result<std::optional<int64_t>> LatestEventID(const Context& ctx) override;
  Error RegisterEventSchema(const event::Type& type, std::string schema) override;
  Error RestoreEverything(const Context& ctx, Channel<BackupItem>& items) override;
  Error VerifyEventChain(const Context& ctx) override;
  IntegrityReport VerifyIntegrity(const Context& ctx) override;
  Result<std::vector<shared::StoreItem>> WriteEvents(std::vector<event::Candidate> candidates,
                                                     const Preconditions& preconditions) override;

  const Configuration& GetConfiguration() const { return configuration_; }
  // At a graceful shutdown of a process that ends without destroying the store: writes are refused
  // from now on, and the journal syncs everything and removes its log.
  Error CloseJournal() { return journal_->Close(); }
  // fsync and syncfs calls of the journal so far: the durability cost of the writes.
  uint64_t SyncCalls() const { return journal_->SyncCalls(); }
  modules::journaling::Journal::CommitFigures CommitFigures() const { return journal_->Figures(); }
  // How the write requests formed groups: their sizes, how often the next group was built beside
  // a group's sync and why not, and what a group and a writer waited for.
  struct GroupFigures {
    static constexpr size_t kSizes = 16;  // the last count holds the groups of kSizes writers or more
    uint64_t groups = 0;
    uint64_t writers = 0;
    uint64_t sizes[kSizes] = {};  // sizes[n - 1]: groups of n writers
    uint64_t handedOver = 0;      // groups that handed the lead on to the next one at their record
    uint64_t handedOverSynced = 0;  // groups that kept it there and handed it on once synced
    // Records that kept the lead: nobody queued, fewer queued than the group held, the chain was
    // at its end, or the record changed the name sets or schemas. (A record that makes or removes
    // files is asked nothing and counted in none.)
    uint64_t keptEmptyQueue = 0, keptShortQueue = 0, keptChainEnd = 0, keptNames = 0;
    uint64_t wakes = 0;     // leaders woken to lead
    uint64_t wakeNs = 0;    // from their wake-up call to their running
    uint64_t lockNs = 0;    // taking the write lock, over the groups that took it themselves
    uint64_t writerNs = 0;  // from a writer's queueing to its answer, over the writers
  };
  GroupFigures WriteGroupFigures() const {
    std::lock_guard lock(writeQueueLock_);
    return groupFigures_;
  }
  // The snapshots open now and the pre-images they keep.
  modules::snapshots::Snapshots::Figures SnapshotFigures() const { return snapshots_->Stats(); }

 private:
  friend Result<std::unique_ptr<FileSystemStore>> NewStore(const Context& shutdown, Configuration configuration,
                                                           Hooks hooks);
  friend class FileSystemStoreTestPeer;

  FileSystemStore(const Context& shutdown, Configuration configuration, Hooks hooks);

  Error initialize();
  Error reset();
  // What reset removes (everything the store made but the restore mark), without initialising.
  Error removeStoreEntries();
  // The restore mark: a file that exists, on disk, from the moment a restore may have written
  // anything until it has succeeded or been undone. Found at the next start, it means the restore
  // was cut short (the process died), and the store is reset to pristine before it opens.
  Result<bool> restoreMarked() const;
  Error markRestoreStarted() const;
  Error markRestoreEnded() const;
  // The latest stored event read through tx, nullopt for an empty store.
  Result<std::optional<shared::StoreItem>> getLatestEvent(transactions::Transaction& tx);
  // Its hash and time, what a write chains onto: mostly as the write before appended it.
  Result<std::optional<modules::repositories::eventsrepository::ChainEnd>> getChainEnd(
      transactions::Transaction& tx);
  Result<int64_t> getEventCount();
  // EventIsMissingError when the subject has no event of the type.
  Result<int64_t> getLatestEventIDForSubjectByEventType(transactions::Transaction& tx, const event::Subject& subject,
                                                        const event::Type& type);
  // No event and no event type (a registered schema counts as one).
  Result<bool> isStorePristine(const Context& ctx, transactions::Transaction& tx);
  // Every stored event in ID order through the recursive index of "/", with one events-file
  // cache for the walk, handed to visit. A read error ends it as onReadError makes it, an error of
  // visit ends it unchanged; tx is the caller's snapshot.
  Error walkAllEvents(const Context& ctx, transactions::Transaction& tx,
                      const std::function<Error(const shared::StoreItem&)>& visit,
                      const std::function<Error(Error)>& onReadError);

  // The exclusive lock and the write gate; refusals come as the store's categorised errors.
  Result<concurrency::Release> acquireWriteLock();

  // The listings of a snapshot; the stream keeps it until it ends.
  using SnapshotTx = std::shared_ptr<modules::snapshots::SnapshotTransaction>;
  Queue<ReadSubjectsResult> readSubjects(const Context& ctx, const event::Subject& base, SnapshotTx tx);
  Queue<ReadEventTypesResult> readEventTypes(const Context& ctx, SnapshotTx tx);
  // The registration's check of the stored events of tx (a snapshot) without the lock: the ID to
  // go on from under it (0 when it could not tell), or the conflict, uncategorised.
  Result<int64_t> checkStoredEvents(transactions::Transaction& tx, const event::Type& type, const std::string& schema);
  // The registration's journalled transaction, checking the events from the ID from on; errors
  // come uncategorised.
  Error registerEventSchema(const event::Type& type, std::string schema, int64_t from);
  // The shared lock and the read gate for one read on behalf of ctx; refusals come categorised. A
  // read of a request that still has another read open (ctx related to that read's by parentage)
  // joins the open one instead of queueing behind a waiting writer, which the open read would keep
  // waiting for ever. The Release ends the read.
  Result<concurrency::Release> acquireReadLock(const Context& ctx);
  // A snapshot for one read on behalf of ctx, opened under the read gate and the shared lock, held
  // only while it opens; refusals come categorised. A read within a context that pinned a snapshot
  // (PinSnapshot) reads that one instead.
  Result<SnapshotTx> acquireSnapshot(const Context& ctx);
  // The events of subject, with those of every subject below it when recursive, with
  // lower <= ID <= upper in the order ("chronological" or "antichronological"; any other reads
  // nothing), as a pull iterator for the caller's producer thread. It takes no lock: the caller
  // holds one for as long as it reads.
  // The checks and the lock of ReadEvents: the reader, and the read lock for its producer to own;
  // nullopt when the read gives nothing at all (fromLatestEvent with "read-nothing").
  // The backup's producer over its snapshot; events(reader, send, fail) sends the events.
  template <class Element, class Events>
  void backup(const Context& c, Channel<Element>& out, Result<SnapshotTx> snapshot, Events events);
  struct PreparedRead;
  Result<std::optional<PreparedRead>> prepareRead(const Context& ctx, const event::Subject& subject,
                                                  const ReadEventsOptions& options);
  EventsReader readEvents(std::shared_ptr<transactions::Transaction> tx, const event::Subject& subject,
                          bool recursive, std::string_view order, int64_t lower, int64_t upper) const;
  // digests: one per candidate; lead: the write group's leader, when one runs it.
  struct Leadership;
  Result<std::vector<shared::StoreItem>> writeEvents(std::vector<event::Candidate> candidates,
                                                     const Preconditions& preconditions,
                                                     std::span<const DataDigest> digests, Leadership* lead);
  // Hands the lead and the lock over to the first queued writer once lead's record is written, when
  // the record allows building on it before it is performed; true when it did.
  bool handOver(Leadership& lead, const modules::journaling::log::Record& record);
  // lead's record is synced: a lead the record kept for want of company goes to the first writer
  // queued by now, whose group is built beside the perform. True when lead handed the lead over,
  // now or at the record.
  bool handOverSynced(Leadership& lead);
  // Under writeQueueLock_, with a writer queued: commits what the next group builds on and hands it
  // the lead; false when the IDs could not be committed.
  bool passLead(Leadership& lead);
  static bool mayHandOver(const Leadership& lead);
  static bool handedOver(const Leadership& lead);
  // Lets the group's exclusive side go, once its commit is performed, when the group ends.
  static modules::journaling::Journal::PerformedHook performedHook(Leadership& lead);
  // lead's record is synced: its writers may be answered before the perform when no writer waits
  // for the next commit, which would wait for the perform anyway.
  bool mayDeferPerform(const Leadership& lead);
  // One journalled transaction; afterwards the caches of the B-tree indexes and the schema
  // repository are published when it reached the disk and dropped when it did not, and the
  // position hints of the events files and the ledgers are forgotten after a failure.
  // lead: the write group's leader, which may hand the lead over once the record is written, and
  // whose writers are answered once it is synced, while it is performed.
  Error atomically(const modules::journaling::TransactionExecutor& executor, Leadership* lead = nullptr);
  // The six index updates of a stored run of events, in the write road's order and words. Side by
  // side, each index is updated on a thread of its own (each keeps files of its own): only for a
  // Transaction that several threads may use at once, such as the restore's write-through one.
  Error updateIndexes(transactions::Transaction& tx,
                      std::span<const modules::repositories::eventsrepository::WriteEventsResult> results,
                      bool sideBySide = false);
  // The restore's work; its errors are uncategorised.
  Error restoreStoreItems(const Context& ctx, Channel<BackupItem>& items);
  void feedObservers(const std::vector<shared::StoreItem>& items);

  Context shutdownContext_;
  Configuration configuration_;
  Hooks hooks_;
  std::unique_ptr<modules::operationmode::Gatekeeper> gatekeeper_;
  std::unique_ptr<storagemetrics::Manager> metricsManager_;
  std::shared_ptr<const fsutil::Directory> directory_;
  std::unique_ptr<modules::iddistributor::IDDistributor> idDistributor_;
  std::unique_ptr<modules::journaling::Journal> journal_;

  modules::indexes::eventtypes::Index eventTypesIndex_;
  modules::indexes::latestevent::Index latestEventIndex_;
  modules::indexes::latesteventoftype::Index latestEventOfTypeIndex_;
  modules::indexes::eventsrecursive::Index recursiveIndex_;
  modules::indexes::eventsbysubject::Index eventsBySubjectIndex_;
  modules::indexes::subjects::Index subjectsIndex_;
  modules::repositories::eventsrepository::EventsRepository eventsRepository_;
  modules::repositories::schemarepository::SchemaRepository schemaRepository_;

  // Write requests that wait for the write lock. The first of them that finds no group running, or
  // the first queued when a group ends, takes the lock, and with it every request queued by then,
  // and commits them as one group.
  struct QueuedWrite;
  // Commits the requests as one journalled transaction, each built on the ones before it; a
  // request that is refused (no events, a precondition, a schema) fails alone. When the group
  // cannot be written for another reason, each request takes the single road instead. The caller
  // holds the write lock.
  void writeGroup(std::span<QueuedWrite* const> group, Leadership& lead);
  mutable std::mutex writeQueueLock_;
  std::vector<QueuedWrite*> writeQueue_;
  bool groupRunning_ = false;
  GroupFigures groupFigures_;  // under writeQueueLock_

  std::mutex observersLock_;
  std::vector<std::shared_ptr<StoreObserver>> observers_;

  // The reads that hold the shared lock now, for reads nested in them.
  struct OpenRead {
    uint64_t id = 0;
    Context ctx;
    modules::operationmode::ReadToken token;
  };
  std::mutex openReadsLock_;
  std::vector<OpenRead> openReads_;
  uint64_t nextOpenReadID_ = 0;

  // Every read reads a snapshot; commits announce their changes to it first (atomically).
  std::shared_ptr<modules::snapshots::Snapshots> snapshots_;
  // Snapshots pinned to a context, for the reads within it: the sources of one query.
  struct Pin {
    Context ctx;
    std::weak_ptr<modules::snapshots::SnapshotTransaction> tx;
  };
  std::mutex pinsLock_;
  std::vector<Pin> pins_;

  // Last, so that it stops before the gatekeeper it holds a mode of goes.
  std::unique_ptr<modules::spacewatcher::Watcher> spaceWatcher_;
};

// Opens the store on configuration.DirectoryPath and starts its space watcher on shutdown: "failed
// to initialize the store: %w" or "failed to determine event count: %w".
Result<std::unique_ptr<FileSystemStore>> NewStore(const Context& shutdown, Configuration configuration,
                                                  Hooks hooks = {});

// The entries of a data directory that belong to the store; reset removes these and nothing else.
bool IsStoreEntry(std::string_view name);

}  // namespace korvala::old::storage
