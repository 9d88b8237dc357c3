#include "old/storage/modules/journaling/journal.hpp"

#include <dirent.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/wait_profile.hpp"
#include "logging/logging.hpp"
#include "old/fsutils/filepath.hpp"
#include "old/fsutils/fsutils.hpp"
#include "old/storage/modules/journaling/recorder.hpp"
#include "old/transactions/write_through.hpp"

namespace korvala::old::storage::modules::journaling {

using journalfile::TransactionRecord;

const Error ErrJournalFailed =
    Error::New("the journal refuses changes after a failed transaction until the store is restarted");

namespace {

constexpr size_t kMaxOpenPerformed = 256;
constexpr size_t kKeptEncodeRoom = 8 << 20;

template <class Detail>
Error WithDetail(std::string message, const Error& cause) {
  auto detail = std::make_shared<Detail>();
  detail->err = cause;
  return Error::WithDetail(std::move(message), {cause}, std::move(detail));
}

// A random version-4 UUID's text: the transaction's name in logs.
std::string NewTransactionID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::fprintf(stderr, "korvala: random source failed while naming a transaction\n");
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(text, 36);
}

}  // namespace

Error NewRollbackError(Error cause) {
  return WithDetail<RollbackError>(
      fmt::format("failed while running the transactions executor, the transactions was discarded: {}", cause), cause);
}

Error NewFlushError(Error cause) {
  return WithDetail<FlushError>(
      fmt::format("failed to flush the journal, the transaction is lost and the database can't continue to run: {}",
                  cause),
      cause);
}

Error NewWriteError(Error cause) {
  return WithDetail<WriteError>(
      fmt::format("failed to write transactions to disk. THE SYSTEM IS IN AN INVALID STATE! this is most likely caused "
                  "by an issue with the underlying storage. fix the storage issue and attempt to recover: {}",
                  cause),
      cause);
}

bool IsRollbackError(const Error& err) { return DetailOf<RollbackError>(err) != nullptr; }
bool IsFlushError(const Error& err) { return DetailOf<FlushError>(err) != nullptr; }
bool IsWriteError(const Error& err) { return DetailOf<WriteError>(err) != nullptr; }

Journal::Journal(std::shared_ptr<const fsutil::Directory> directory, Options options)
    : directory_(std::move(directory)), root_(directory_->GetAbsolutePath("")), options_(std::move(options)) {}

Journal::~Journal() {
  // The spare is only a store of blocks for the next replacement.
  if (!spare_.empty()) ::unlink(spare_.c_str());
}

void Journal::StartSyncsLocked(Unsynced&& performed) {
  if (performed.startedEarly) syncsOwed_ = true;
  if (performed.files.empty() && performed.directories.empty()) return;
  syncsOwed_ = true;
  syncPool_.Start(std::move(performed.files),
                  std::vector<std::string>(performed.directories.begin(), performed.directories.end()));
}

std::unique_ptr<Journal> NewJournal(std::shared_ptr<const fsutil::Directory> directory, Journal::Options options) {
  return std::make_unique<Journal>(std::move(directory), std::move(options));
}

Error Journal::Atomic(const TransactionExecutor& executor) {
  TransactionRecorder recorder(directory_, &performed_);
  if (Error err = executor(recorder)) return NewRollbackError(err);
  // A transaction that only read costs nothing.
  if (recorder.IsEmpty()) return Error();
  // A directory the executor made is kept whatever happens to the transaction, but the files the
  // record puts in it are only safe once its entry is on disk too.
  Unsynced performed;
  for (const std::string& made : recorder.MadeDirectories()) {
    performed.directories.insert(fsutils::Dir(directory_->GetAbsolutePath(made)));
  }
  TransactionRecord record = recorder.TakeRecord();
  record.id = NewTransactionID();
  const std::string id = record.id;

  uint64_t sequence;
  const TransactionRecord* recorded;
  uint64_t performTicket;
  bool sideBySide;  // another transaction's perform may overlap this one's
  {
    std::unique_lock lock = LockProfiled(transactionsLock_, "journal");
    if (failed_) return Wrapf(ErrJournalFailed, "failed to record transactions: {}", ErrJournalFailed);
    sequence = nextSequence_++;
    auto it = transactions_.emplace(sequence, std::move(record)).first;
    if (Error err = FlushLocked()) {
      transactions_.erase(it);
      Error flush = NewFlushError(err);
      Error failure = Wrapf(flush, "failed to record transactions: {}", flush);
      if (!failed_) return failure;
      lock.unlock();
      return Halted(id, failure);
    }
    // Map nodes stay put while other transactions come and go, and only this call removes this one.
    recorded = &it->second;
    sideBySide = performing_ > 0;
    ++performing_;
    performTicket = ++performsStarted_;
  }

  Error err = Fault(Step::kRecorded, 0);
  if (!err) err = Perform(*recorded, false, performed);
  if (err) {
    Error write = NewWriteError(err);
    {
      // The record stays pending: the next start performs it again.
      auto lock = LockProfiled(transactionsLock_, "journal");
      --performing_;
      performed_.Clear();
      StartSyncsLocked(std::move(performed));
      failed_ = true;
    }
    return Halted(id, write);
  }

  auto lock = LockProfiled(transactionsLock_, "journal");
  figures_.performedFiles += recorded->writeIntents.size();
  sideBySide = sideBySide || performsStarted_ != performTicket;
  --performing_;
  {
    // The record's contents are what the files now hold: they are kept instead of freed.
    auto node = transactions_.extract(sequence);
    TransactionRecord& done = node.mapped();
    for (journalfile::WriteIntent& intent : done.writeIntents) {
      if (sideBySide) {
        performed_.RemoveBelow(intent.path);
      } else {
        performed_.Put(intent.path, std::move(intent.content));
      }
    }
    for (const journalfile::RemoveIntent& intent : done.removeIntents) performed_.RemoveBelow(intent.path);
  }
  StartSyncsLocked(std::move(performed));
  return Error();
}

Journal::CommitFigures Journal::Figures() const {
  std::lock_guard lock(transactionsLock_);
  return figures_;
}

Error Journal::Halted(const std::string& id, const Error& err) {
  logging::Error("the journal refuses changes until the store is restarted", "transaction", id, "error", err);
  if (options_.onHalt) options_.onHalt(err);
  return err;
}

Error Journal::FlushLocked() {
  std::vector<const TransactionRecord*> records;
  records.reserve(transactions_.size());
  for (const auto& [sequence, record] : transactions_) records.push_back(&record);
  journalfile::File file = journalfile::EncodeFile(records, std::move(encodeBuffer_));
  // The room goes back for the next flush, however this one ends; a restore's or a reset's
  // record of many megabytes is not kept.
  struct KeepRoom {
    journalfile::File& file;
    std::string& buffer;
    ~KeepRoom() {
      if (file.Bytes().capacity() <= kKeptEncodeRoom) buffer = std::move(file).Bytes();
    }
  } keepRoom{file, encodeBuffer_};
  std::string path = FilePath();
  auto fail = [&](const Error& err) { return Wrapf(err, "failed to write journal file {}: {}", Quote(path), err); };

  // The journal file before the last is written over when it is still there (a reset may have
  // removed it); a torn one is a leftover like any other, the journal file is not touched.
  auto stage = [&]() -> Result<StagedFile> {
    if (std::string spare = std::exchange(spare_, std::string()); !spare.empty()) {
      if (auto reused = StagedFile::Reuse(spare, path, file.Bytes(), true, syncs_)) return reused;
    }
    return StagedFile::Create(path, file.Bytes(), true, syncs_);
  };
  auto staged = stage();
  if (!staged) return fail(staged.error());
  // The record about to be overwritten is all that could redo the last commits, so their files
  // must be on disk first.
  if (syncsOwed_) {
    Error err = syncPool_.Wait();
    syncsOwed_ = false;
    if (!err) err = Fault(Step::kPerformsSynced, 0);
    // A failed sync may have dropped data that a retry would then report as synced: the record
    // on disk must stay the one that can redo them, so no later flush may replace it.
    if (err) {
      failed_ = true;
      return fail(err);
    }
  }
  if (Error err = Fault(Step::kJournalStaged, 0)) return fail(err);
  auto replaced = staged->ExchangeWithTarget();
  if (!replaced) return fail(replaced.error());
  figures_.journalFiles++;
  figures_.journalBytes += file.Bytes().size();
  if (*replaced) spare_ = std::move(**replaced);
  // Performing may begin only once the new record is sure to be found after a power cut. When
  // that is unknown, the new record may or may not come back at the next start; nothing may build
  // on either outcome before then.
  if (Error err = SyncDirectory(root_, syncs_)) {
    failed_ = true;
    return fail(err);
  }
  return Error();
}

Error Journal::Perform(const TransactionRecord& record, bool recovering, Unsynced& unsynced) {
  // In place: a rename over an existing file would cost a new inode, the eviction of the old one
  // and the release (and discard) of its blocks, for every file of every commit.
  for (size_t i = 0; i < record.writeIntents.size(); ++i) {
    const journalfile::WriteIntent& intent = record.writeIntents[i];
    std::string abs = directory_->GetAbsolutePath(intent.path);
    auto file = OverwriteInPlace(abs, intent.content, [&] { return Fault(Step::kStaged, i + 1); });
    if (!file) return file.error();
    unsynced.files.emplace_back(abs, file->fd);
    // A record of thousands of files must not hold thousands of descriptors open at once.
    if (unsynced.files.size() >= kMaxOpenPerformed) {
      syncPool_.Start(std::move(unsynced.files), {});
      unsynced.files.clear();
      unsynced.startedEarly = true;
    }
    for (std::string& dir : file->changedDirectories) unsynced.directories.insert(std::move(dir));
    if (recovering) {
      for (std::string dir = fsutils::Dir(abs); dir.starts_with(root_); dir = fsutils::Dir(dir)) {
        if (!unsynced.directories.insert(dir).second || dir.size() == root_.size()) break;
      }
    }
    if (Error err = Fault(Step::kRenamed, i + 1)) return err;
  }
  for (size_t i = 0; i < record.removeIntents.size(); ++i) {
    std::string abs = directory_->GetAbsolutePath(record.removeIntents[i].path);
    if (Error err = fsutils::RemoveAll(abs)) return Wrapf(err, "failed to remove {}: {}", Quote(abs), err);
    unsynced.directories.insert(fsutils::Dir(abs));
    if (Error err = Fault(Step::kRemoved, i + 1)) return err;
  }
  return Error();
}

Error Journal::RemoveLeftovers(const std::vector<TransactionRecord>& records) {
  // Leftovers are named after their target, so only the directories the records write to can hold
  // any, besides the root with the journal file's own.
  std::map<std::string, std::set<std::string>> targetsByDirectory;
  targetsByDirectory[root_].insert(std::string(journalfile::kFileName));
  for (const TransactionRecord& record : records) {
    for (const journalfile::WriteIntent& intent : record.writeIntents) {
      std::string abs = directory_->GetAbsolutePath(intent.path);
      targetsByDirectory[fsutils::Dir(abs)].insert(std::string(fsutils::Split(abs).file));
    }
  }
  for (const auto& [dir, targets] : targetsByDirectory) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return Error::FromErrno(errno, "open", dir);
    }
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(listing)) {
      std::string_view name = entry->d_name;
      if (targets.contains(std::string(name))) continue;
      for (const std::string& target : targets) {
        if (IsLeftoverOf(name, target)) {
          stale.emplace_back(name);
          break;
        }
      }
    }
    ::closedir(listing);
    for (const std::string& name : stale) {
      std::string path = fsutils::Join({dir, name});
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno(errno, "remove", path);
    }
  }
  return Error();
}

Error Journal::Recover() {
  std::lock_guard lock(transactionsLock_);
  performed_.Clear();
  std::string path = FilePath();
  transactions::WriteThrough disk(directory_);
  auto bytes = disk.ReadFile(journalfile::kFileName);
  if (!bytes) {
    if (!IsNotExist(bytes.error())) {
      return Wrapf(bytes.error(), "failed to read journal file: {}", bytes.error());
    }
    transactions_.clear();
    failed_ = false;
    // A first transaction that died before its journal file was in place may have left one behind.
    return RemoveLeftovers({});
  }
  journalfile::File file(std::move(*bytes));
  if (Error err = file.Validate(journalfile::kCurrentVersion)) {
    return Wrapf(err, "journal file {} is invalid: {}", Quote(path), err);
  }
  auto records = journalfile::DecodeTransactions(file.Body());
  if (!records) return Wrapf(records.error(), "failed to decode stored transactions: {}", records.error());

  auto fail = [&](const Error& cause) {
    failed_ = true;
    Error err = Wrapf(cause, "failed to recover: failed to write files: {}", cause);
    return NewWriteError(err);
  };
  if (Error err = RemoveLeftovers(*records)) return fail(err);
  // What recovery wrote is synced before the next journal replacement, like any perform.
  Unsynced performed;
  for (const TransactionRecord& record : *records) {
    if (Error err = Perform(record, true, performed)) {
      StartSyncsLocked(std::move(performed));
      return fail(err);
    }
  }
  StartSyncsLocked(std::move(performed));
  transactions_.clear();
  failed_ = false;
  return Error();
}

Result<int64_t> Journal::Size() const {
  std::string path = FilePath();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return Unexpected(Error::FromErrno(errno, "stat", path));
  }
  return static_cast<int64_t>(st.st_size);
}

}  // namespace korvala::old::storage::modules::journaling
