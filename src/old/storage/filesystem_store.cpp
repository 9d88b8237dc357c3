#include "old/storage/filesystem_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <set>

#include "base/file_calls.hpp"
#include "base/io.hpp"
#include "logging/logging.hpp"
#include "old/fsutils/atomic/atomic.hpp"
#include "old/fsutils/filepath.hpp"
#include "old/storage/modules/journaling/staging.hpp"
#include "old/transactions/utils/utils.hpp"
#include "old/transactions/write_through.hpp"

namespace korvala::old::storage {

using transactions::Transaction;
using transactions::WriteThrough;

namespace {

constexpr std::string_view kIndexesDirectory = "indexes";
constexpr std::string_view kJournalFileName = "journal.kvlj";
constexpr std::string_view kTemporaryDirectoryPrefix = "korvala-";
constexpr std::string_view kRestoreMarkFileName = "restore-in-progress";

// The disk as the start-up sees it, remembering what it changed: the directories and first files of
// the indexes are made there, outside the journal, whose checkpoints sync only what the journal
// wrote. Without their own syncs a power cut could take a made directory back with every file
// that the journal synced in it since.
class RememberingWriteThrough final : public Transaction {
 public:
  explicit RememberingWriteThrough(std::shared_ptr<const fsutil::Directory> directory)
      : directory_(directory), disk_(std::move(directory)) {}

  Error Mkdir(std::string_view path) override { return Changed(disk_.Mkdir(path), path, false); }
  Result<std::vector<transactions::FileInfo>> ReadDir(std::string_view path) override { return disk_.ReadDir(path); }
  Result<std::string> ReadFile(std::string_view path) override { return disk_.ReadFile(path); }
  Error Remove(std::string_view path) override { return Changed(disk_.Remove(path), path, false); }
  Error RemoveAll(std::string_view path) override { return Changed(disk_.RemoveAll(path), path, false); }
  Result<transactions::FileInfo> Stat(std::string_view path) override { return disk_.Stat(path); }
  Error WriteFile(std::string_view path, std::string content) override {
    return Changed(disk_.WriteFile(path, std::move(content)), path, true);
  }

  // Syncs every file written and every directory whose entries changed.
  Error Sync() {
    modules::journaling::SyncCounter uncounted;
    for (const std::string& file : files_) {
      int fd = Sys().Open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Error::FromErrno(errno, "open", file);
      if (Error err = modules::journaling::SyncAndClose(fd, file, uncounted)) return err;
    }
    for (const std::string& dir : directories_) {
      if (Error err = modules::journaling::SyncDirectory(dir, uncounted)) return err;
    }
    files_.clear();
    directories_.clear();
    return Error();
  }

 private:
  Error Changed(Error err, std::string_view path, bool file) {
    if (err) return err;
    std::string abs = directory_->GetAbsolutePath(path);
    directories_.insert(fsutils::Dir(abs));
    if (file) files_.insert(std::move(abs));
    return err;
  }

  std::shared_ptr<const fsutil::Directory> directory_;
  WriteThrough disk_;
  std::set<std::string> files_;
  std::set<std::string> directories_;
};

}  // namespace

bool IsStoreEntry(std::string_view name) {
  // The mark itself is not: it goes only once what it guards is whole again. A leftover of its
  // write (a crash between the create and the rename) is.
  return name == modules::repositories::eventsrepository::kDirectory || name == kIndexesDirectory ||
         name == modules::repositories::schemarepository::kDirectory || name == kJournalFileName ||
         modules::journaling::IsLeftoverOf(name, kJournalFileName) || name == modules::journaling::log::kFileNames[0] ||
         name == modules::journaling::log::kFileNames[1] ||
         modules::journaling::IsLeftoverOf(name, kRestoreMarkFileName) || name.starts_with(kTemporaryDirectoryPrefix);
}

FileSystemStore::FileSystemStore(const Context& shutdown, Configuration configuration, Hooks hooks)
    : shutdownContext_(shutdown),
      configuration_(std::move(configuration)),
      hooks_(std::move(hooks)),
      gatekeeper_(modules::operationmode::NewGatekeeper()),
      directory_(fsutil::NewDirectory(configuration_.DirectoryPath)),
      idDistributor_(modules::iddistributor::StartingFrom(0)),
      snapshots_(modules::snapshots::Snapshots::New(
          directory_, hooks_.snapshotBytes > 0 ? hooks_.snapshotBytes : modules::snapshots::Snapshots::kDefaultMaxBytes)) {
  if (!hooks_.now) hooks_.now = event::Timestamp::Now;
  metricsManager_ = std::make_unique<storagemetrics::Manager>(directory_->GetAbsolutePath(""), *gatekeeper_);
  modules::journaling::Journal::Options options;
  // The journal calls this on the writer's thread, which holds the exclusive side: the files may
  // now be half-written, and only a restart (which performs the journal again) may build on them.
  options.onHalt = [gatekeeper = gatekeeper_.get()](const Error&) { gatekeeper->BlockWritingForGood(); };
  options.faultHook = hooks_.journalFaultHook;
  if (hooks_.journalCheckpointBytes > 0) options.checkpointBytes = hooks_.journalCheckpointBytes;
  if (hooks_.journalCheckpointInterval.count() > 0) options.checkpointInterval = hooks_.journalCheckpointInterval;
  if (hooks_.journalSegmentBytes > 0) options.segmentBytes = hooks_.journalSegmentBytes;
  journal_ = modules::journaling::NewJournal(directory_, std::move(options));
}

Result<std::unique_ptr<FileSystemStore>> NewStore(const Context& shutdown, Configuration configuration, Hooks hooks) {
  std::unique_ptr<FileSystemStore> store(new FileSystemStore(shutdown, std::move(configuration), std::move(hooks)));
  auto initializeErr = [](Error err) { return Unexpected(Wrapf(err, "failed to initialize the store: {}", err)); };
  // A restore that did not finish left a store that is neither its backup nor empty: it goes
  // before anything opens it, and the mark only once the store is whole and empty again, so a
  // crash meanwhile starts the undo over.
  auto unfinishedRestore = store->restoreMarked();
  if (!unfinishedRestore) return initializeErr(unfinishedRestore.error());
  if (*unfinishedRestore) {
    if (Error err = store->removeStoreEntries()) return initializeErr(err);
  }
  if (Error err = store->initialize()) return initializeErr(err);
  if (*unfinishedRestore) {
    if (Error err = store->markRestoreEnded()) return initializeErr(err);
    logging::Warn("a restore did not finish: the store was reset to pristine, restore it again", "directory",
                  store->directory_->GetAbsolutePath(""));
  }
  auto count = store->getEventCount();
  if (!count) return Unexpected(Wrapf(count.error(), "failed to determine event count: {}", count.error()));
  store->metricsManager_->IncrementEventCount(*count);
  store->spaceWatcher_ = modules::spacewatcher::NewWatcher(
      *store->gatekeeper_, store->directory_, modules::spacewatcher::kWatchInterval,
      modules::spacewatcher::kLowDiskSpaceThreshold, store->hooks_.spaceWatcher);
  store->spaceWatcher_->Watch(store->shutdownContext_);
  return store;
}

Error FileSystemStore::initialize() {
  RememberingWriteThrough tx(directory_);
  auto step = [](Error err, std::string_view words) { return Wrapf(err, "{}: {}", words, err); };

  if (Error err = transactions::utils::EnsureDirectoryExists(tx, kIndexesDirectory)) {
    return step(err, "failed to ensure that the storage directory exists");
  }
  // Before anything below is opened: what an interrupted transaction left half-changed is made
  // whole first.
  if (Error err = journal_->Recover()) return step(err, "failed to recover from journal");
  if (Error err = eventsRepository_.Initialize(tx)) return step(err, "failed to initialize the event repository");
  if (Error err = schemaRepository_.Initialize(tx)) return step(err, "failed to initialize schema repository");
  if (Error err = eventTypesIndex_.Initialize(tx)) return step(err, "failed to initialize the 'event types' index");
  if (Error err = latestEventIndex_.Initialize(tx)) return step(err, "failed to initialize the 'latest event' index");
  if (Error err = latestEventOfTypeIndex_.Initialize(tx)) {
    return step(err, "failed to initialize the 'latest event of type' index");
  }
  if (Error err = recursiveIndex_.Initialize(tx)) {
    return step(err, "failed to initialize the 'events by subject recursive' index");
  }
  if (Error err = eventsBySubjectIndex_.Initialize(tx)) {
    return step(err, "failed to initialize the 'events by subject' index");
  }
  if (Error err = subjectsIndex_.Initialize(tx)) return step(err, "failed to intialize 'subjects' index");
  if (Error err = tx.Sync()) return step(err, "failed to sync the store's new files");

  auto latest = latestEventIndex_.GetLatestEvent(tx);
  if (!latest && !IsNotExist(latest.error())) return step(latest.error(), "failed to recover latest event ID");
  int64_t nextID = latest && *latest ? (*latest)->EventID() + 1 : 0;
  idDistributor_ = modules::iddistributor::StartingFrom(nextID);
  return Error();
}

Error FileSystemStore::reset() {
  if (Error err = removeStoreEntries()) return err;
  return initialize();
}

Error FileSystemStore::removeStoreEntries() {
  WriteThrough tx(directory_);
  // Nothing of the log may be replayed over what comes after: everything is synced and it goes.
  if (Error err = journal_->Quiesce()) return Wrapf(err, "failed to remove store: {}", err);
  auto entries = tx.ReadDir("");
  if (!entries) return Wrapf(entries.error(), "failed to list engine contents: {}", entries.error());
  // Only what the store made: an operator may have pointed it at a directory holding other files,
  // and an entry that is a symbolic link is removed as the link, never followed.
  for (const transactions::FileInfo& entry : *entries) {
    if (!IsStoreEntry(entry.name)) continue;
    if (Error err = tx.RemoveAll(entry.name)) return Wrapf(err, "failed to remove store: {}", err);
  }
  schemaRepository_.ClearCaches();
  eventsRepository_.Reset();
  eventsBySubjectIndex_.Invalidate();
  recursiveIndex_.Invalidate();
  return Error();
}

Result<bool> FileSystemStore::restoreMarked() const {
  std::string path = directory_->GetAbsolutePath(kRestoreMarkFileName);
  struct stat st;
  if (Sys().Lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Unexpected(Error::FromErrno(errno, "stat", path));
}

Error FileSystemStore::markRestoreStarted() const {
  // Written, synced and its directory synced before the restore writes anything.
  io::StringReader empty("");
  return fsutils::atomic::WriteFile(directory_->GetAbsolutePath(kRestoreMarkFileName), empty);
}

Error FileSystemStore::markRestoreEnded() const {
  std::string path = directory_->GetAbsolutePath(kRestoreMarkFileName);
  if (Sys().Unlink(path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno(errno, "remove", path);
  return fsutils::atomic::SyncDirectory(directory_->GetAbsolutePath(""));
}

Result<std::optional<shared::StoreItem>> FileSystemStore::getLatestEvent(Transaction& tx) {
  auto entry = latestEventIndex_.GetLatestEvent(tx);
  if (!entry) return Unexpected(entry.error());
  if (!*entry) return std::optional<shared::StoreItem>();
  auto item = eventsRepository_.ReadEvent(tx, **entry);
  if (!item) return Unexpected(item.error());
  return std::optional<shared::StoreItem>(std::move(*item));
}

Result<std::optional<modules::repositories::eventsrepository::ChainEnd>> FileSystemStore::getChainEnd(
    Transaction& tx) {
  using modules::repositories::eventsrepository::ChainEnd;
  auto entry = latestEventIndex_.GetLatestEvent(tx);
  if (!entry) return Unexpected(entry.error());
  if (!*entry) return std::optional<ChainEnd>();
  // Mostly the event the write before appended: its line is neither read nor decoded again.
  if (std::optional<ChainEnd> known = eventsRepository_.LastAppended(**entry)) return known;
  auto item = eventsRepository_.ReadEvent(tx, **entry);
  if (!item) return Unexpected(item.error());
  return std::optional<ChainEnd>(ChainEnd{item->hash, item->event.time});
}

Result<int64_t> FileSystemStore::getEventCount() {
  WriteThrough tx(directory_);
  auto entry = latestEventIndex_.GetLatestEvent(tx);
  if (!entry) return Unexpected(entry.error());
  return *entry ? (*entry)->EventID() + 1 : 0;
}

Result<int64_t> FileSystemStore::getLatestEventIDForSubjectByEventType(Transaction& tx, const event::Subject& subject,
                                                                        const event::Type& type) {
  auto entry = latestEventOfTypeIndex_.GetLatestEvent(tx, subject, type);
  if (!entry) return Unexpected(entry.error());
  if (!*entry) return Unexpected(EventIsMissingError);
  return (*entry)->EventID();
}

Result<bool> FileSystemStore::isStorePristine(const Context& ctx, Transaction& tx) {
  // Each read stops at its first answer.
  auto events = recursiveIndex_.IndexEntriesReader(tx, event::Subject::Root(), ordering::Chronological, 0,
                                                   std::numeric_limits<int64_t>::max());
  auto firstEvent = events.Next(ctx);
  if (!firstEvent) return Unexpected(firstEvent.error());
  if (*firstEvent) return false;

  auto types = eventTypesIndex_.EventTypesReader(tx);
  if (!types) return Unexpected(types.error());
  auto firstType = types->Next(ctx);
  if (!firstType) return Unexpected(firstType.error());
  if (*firstType) return false;

  auto schemas = schemaRepository_.SchemaFiles(tx);
  auto firstSchema = schemas.Next(ctx);
  if (!firstSchema) return Unexpected(firstSchema.error());
  return !firstSchema->has_value();
}

Result<concurrency::Release> FileSystemStore::acquireWriteLock() {
  auto lock = gatekeeper_->AcquireWriteLock();
  if (!lock) {
    if (Is(lock.error(), modules::operationmode::ErrWritingNotPermitted)) {
      return Unexpected(NewOperationModeConflictsError(lock.error()));
    }
    return Unexpected(NewUnexpectedError(lock.error()));
  }
  return std::move(*lock);
}

Error FileSystemStore::atomically(const modules::journaling::TransactionExecutor& executor, Leadership* lead) {
  // Every change is announced to the open snapshots before the journal performs it, so that they
  // keep what they still need; the snapshots opened after this see the commit.
  WriteThrough disk(directory_);
  auto performed = [this](const std::string& path) { return journal_->Performed(path); };
  modules::journaling::Journal::RecordedHook onRecorded;
  modules::journaling::Journal::SyncedHook onSynced;
  modules::journaling::Journal::PerformedHook onPerformed;
  modules::journaling::Journal::DeferHook mayDefer;
  if (lead != nullptr && configuration_.AnswerOnceSynced) {
    onPerformed = performedHook(*lead);
    mayDefer = [this, lead] { return mayDeferPerform(*lead); };
  }
  if (lead != nullptr && mayHandOver(*lead)) {
    onRecorded = [this, lead](const modules::journaling::log::Record& record) { return handOver(*lead, record); };
    onSynced = [this, lead] { return handOverSynced(*lead); };
  }
  Error err = journal_->Atomic(
      [&](Transaction& tx) {
        modules::snapshots::AnnouncingTransaction announcing(tx, *snapshots_, performed, disk);
        return executor(announcing);
      },
      onRecorded, onSynced, onPerformed, mayDefer);
  // A commit that handed the lead over published its caches and its snapshot version then; should
  // it fail after that, the journal has halted, and the next group's failure rolls back.
  if (lead != nullptr && handedOver(*lead)) return err;
  snapshots_->Committed();
  if (err) {
    // The trees and caches ran ahead of the files while the executor staged its changes: they go
    // back to what the files hold, and the hints that may name files never written are dropped.
    eventTypesIndex_.Rollback();
    subjectsIndex_.Rollback();
    schemaRepository_.Rollback();
    eventsRepository_.Invalidate();
    eventsBySubjectIndex_.Invalidate();
    recursiveIndex_.Invalidate();
    return err;
  }
  eventTypesIndex_.Commit();
  subjectsIndex_.Commit();
  schemaRepository_.Commit();
  return Error();
}

void FileSystemStore::PutIntoReadOnlyMode() { gatekeeper_->EnterPermanentReadOnlyMode(); }

}  // namespace korvala::old::storage
