// The journal makes a change of many files all-or-nothing across crashes and power cuts. An
// executor does its reads and writes against a recording Transaction; when it succeeds, what it
// changed is appended to the write-ahead log as one redo record (byte ranges, new lengths, made
// directories, removals) and synced, and only then are the data files changed in place, through
// the page cache, without a sync of their own. The commit is answered then.
//
// A checkpoint (when the log passes a size, after a few seconds, and at a clean shutdown) syncs
// every file and directory changed since the last one and lets the log start anew. The log is two
// files used in turn: commits append to one while a checkpoint syncs what the records of the other
// changed, so a checkpoint holds no commit up unless the log fills before it ends.
//
// At start-up a journal file of the earlier format (journal.kvlj, the complete new content of every
// file of the transactions it names) is performed first, synced and removed; then every valid
// record of the log is replayed in order, everything is synced, and the log files are removed.
// After a clean shutdown the data directory holds no log.
//
// Threads: Atomic, Checkpoint and Quiesce may be called from any thread; commits are serialised
// by mu_, which also guards the log's state, the open data files and what they owe a sync. The
// checkpointer thread takes mu_ only to switch the log files and take what is owed; it syncs
// outside it. Lock order: checkpointMu_ before mu_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>
#include <span>
#include <string>

#include "base/error.hpp"
#include "old/fsutil/directory.hpp"
#include "old/storage/modules/journaling/journalfile/journalfile.hpp"
#include "old/storage/modules/journaling/log/log.hpp"
#include "old/storage/modules/journaling/performed_files.hpp"
#include "old/storage/modules/journaling/staging.hpp"
#include "old/transactions/transaction.hpp"

namespace korvala::old::storage::modules::journaling {

using TransactionExecutor = std::function<Error(transactions::Transaction&)>;

// The executor failed; nothing was recorded or performed.
struct RollbackError : ErrorDetail {
  Error err;
};
// Writing the journal file failed; the transaction is lost, the data files are untouched.
struct FlushError : ErrorDetail {
  Error err;
};
// Performing recorded intents failed (also during recovery); the data files may hold a mixture
// until the next start performs the journal again.
struct WriteError : ErrorDetail {
  Error err;
};

Error NewRollbackError(Error cause);
Error NewFlushError(Error cause);
Error NewWriteError(Error cause);
bool IsRollbackError(const Error& err);
bool IsFlushError(const Error& err);
bool IsWriteError(const Error& err);

// Every Atomic that changes files is refused after a WriteError, or after a sync failed, until the
// journal recovered: reusing the failed write's IDs, building on its half-written indexes, or
// replacing the only record that can redo unsynced files would corrupt the store.
extern const Error ErrJournalFailed;

// Where a transaction or a checkpoint stands; the fault hook of the crash tests is called at each.
enum class Step {
  kLogAppending,           // the record is about to be appended: failing here loses the transaction alone
  kLogTorn,                // half of the record is written, nothing synced
  kRecorded,               // the record is synced: from here on the transaction survives a crash
  kStaged,                 // n-th data file half written in place: torn, until the rest is written
  kPerformed,              // n-th data file wholly holds its new content
  kRemoved,                // n-th removal done
  kCheckpointFilesSynced,  // a checkpoint synced its files, not yet the directories
  kCheckpointed,           // a checkpoint synced everything; its log file is not reset yet
};

// The commit whose failure halted the journal: its record may be on disk or not, so whether it
// stands is known only after a restart.
struct HaltingError : ErrorDetail {};
bool IsHaltingError(const Error& err);

// A commit that would need more room than the file system has left; nothing of it was written.
struct NoSpaceError : ErrorDetail {};
bool IsNoSpaceError(const Error& err);

struct JournalOptions {
  // Called when the journal starts refusing changes, on the failing caller's thread before its
  // Atomic returns: after a WriteError, or a failed sync that leaves unknown what is on disk. The
  // store closes its write gate for good here (it holds the exclusive lock at that moment). A
  // failing checkpoint calls it on the checkpointer's thread.
  std::function<void(const Error&)> onHalt;
  // For crash and fault tests: called at every step with the step's count (1-based; 0 where
  // there is none). A returned error fails the step as a system error would.
  std::function<Error(Step, size_t)> faultHook;
  // A checkpoint starts once the records since the last one pass this many bytes, or once the
  // oldest of them is this old.
  size_t checkpointBytes = 8 << 20;
  std::chrono::milliseconds checkpointInterval{2000};
  // The log files grow by this much at a time, written full of zeros ahead of the records.
  size_t segmentBytes = 1 << 20;
  // Data files kept open for their checkpoint; past this many, their syncs start early, so that a
  // commit of thousands of files never holds thousands of descriptors.
  size_t maxOpenFiles = 256;
};

class Journal {
 public:
  using Options = JournalOptions;

  explicit Journal(std::shared_ptr<const fsutil::Directory> directory, Options options = {});
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // A clean shutdown: checkpoints and removes the log (unless the journal failed, when the log is
  // what the next start needs).
  ~Journal();

  // Called once a commit's record is written to the log and before its sync, when the commit only
  // rewrites files that exist (no new file, directory or removal). Returning true means the
  // caller lets the next commit be built now, beside this one's sync and perform: the next
  // executor then reads this commit's files as it writes them (PendingFiles). Runs under the
  // journal's lock, so it must be quick. Any failure of the commit after this point halts the
  // journal, so the next commit can never record on top of one that did not stand.
  using RecordedHook = std::function<bool(const log::Record&)>;
  // Called once that record is synced, before the perform, when RecordedHook said true: the commit
  // stands from here on, and a next commit may start to be built on it with whoever came by then.
  // True when a next commit is let in beside this one, at the record or now.
  using SyncedHook = std::function<bool()>;
  // Called once the commit's files are performed, or once its perform failed and halted the
  // journal, from whichever thread performed it. When given, Atomic returns as soon as the record
  // is synced (the commit stands then) and the perform follows on the journal's performer thread,
  // or on the next caller that takes the journal's lock first; the caller keeps readers out until
  // this is called. Called exactly once whatever Atomic returns, before it returns when nothing
  // was left to perform.
  using PerformedHook = std::function<void()>;
  // Asked once the record is synced, when onPerformed is given: true lets the perform follow after
  // Atomic returns. A caller whose next commit is already waiting performs at once instead, as the
  // next record would wait for the perform either way.
  using DeferHook = std::function<bool()>;

  // Runs the executor against a recorder, then logs, performs and answers. An executor that
  // changes nothing touches no file. Errors: a RollbackError; "failed to record transactions: %w"
  // with a FlushError (or ErrJournalFailed, or a NoSpaceError when the commit would not fit); a
  // WriteError. May be called from several threads at once; commits are performed in log order,
  // and a commit records only once the one before it is performed.
  Error Atomic(const TransactionExecutor& executor, const RecordedHook& onRecorded = {},
               const SyncedHook& onSynced = {}, const PerformedHook& onPerformed = {},
               const DeferHook& mayDefer = {});

  // Returns once the last commit recorded is performed; performs it here when its performer has
  // not begun.
  void Settle();

  // At start-up, before anything reads the data files: performs a journal file of the earlier
  // format, replays the log, syncs everything and removes both. Must not run alongside Atomic.
  Error Recover();

  // Syncs every file the commits so far changed and lets the log start anew.
  Error Checkpoint();

  // For whoever writes the data directory past the journal (a restore, a reset): everything is
  // synced, the log removed, the open files closed and what was performed forgotten. Must not run
  // alongside Atomic.
  Error Quiesce();

  // A clean shutdown while the process goes on: commits are refused from now on, everything is
  // synced and the log removed.
  Error Close();

  // The bytes of the log files (and of a journal file of the earlier format); 0 when there are none.
  Result<int64_t> Size() const;

  // fsync and fdatasync calls made so far.
  uint64_t SyncCalls() const { return syncs_.Calls(); }

  // What the commits so far cost: records appended, their bytes, data files performed and
  // checkpoints.
  struct CommitFigures {
    uint64_t journalFiles = 0;  // records appended
    uint64_t journalBytes = 0;
    uint64_t performedFiles = 0;
    uint64_t checkpoints = 0;
    // Where the commits that appended a record spent their time, in nanoseconds: the executor,
    // the ranges and checks before the append, the append with its sync, the perform.
    uint64_t buildNs = 0;
    uint64_t recordNs = 0;
    uint64_t syncNs = 0;
    uint64_t performNs = 0;
    uint64_t builtBeside = 0;  // commits the next one was let in beside (RecordedHook, or SyncedHook, said so)
  };
  CommitFigures Figures() const;

  // What the last commits performed at path (as the records name it), shared; null when not kept.
  // A recorded commit that is not yet performed counts as performed here: the commit built beside
  // it reads what it writes.
  PerformedFiles::Content Performed(const std::string& path) const;

  // Forgets what was performed: for whoever writes the data directory without the journal.
  void ForgetPerformed() { performed_.Clear(); }

  // The path of the earlier format's journal file.
  std::string FilePath() const { return directory_->GetAbsolutePath(journalfile::kFileName); }

 private:
  // A data file kept open from its perform to its checkpoint: a writeback error is reported to an
  // open descriptor, and is lost when it closes.
  struct OpenFile {
    int fd = -1;
    uint64_t size = 0;
    std::string path;
    ~OpenFile();
  };
  using FileRef = std::shared_ptr<OpenFile>;
  struct LogFile {
    int fd = -1;
    uint64_t epoch = 0;
    size_t tail = 0;      // where the next record goes
    size_t capacity = 0;  // bytes written (zeros ahead of the records)
    uint64_t records = 0;
  };

  // A synced record whose perform follows after its Atomic returned.
  struct Deferred {
    log::Record record;
    std::vector<std::string> paths;  // every write's, with its content in news
    std::vector<PerformedFiles::Content> news;
    std::vector<const std::string*> contents;  // into news
    std::vector<journalfile::RemoveIntent> removals;
    bool unpend = false;  // pending_ holds its files until it is performed
    PerformedHook onPerformed;
  };

  Error Fault(Step step, size_t n) const { return options_.faultHook ? options_.faultHook(step, n) : Error(); }
  // Logs and reports that changes are refused from now on; returns err.
  Error Halted(const std::string& id, const Error& err);
  // The file's content before this commit: what was performed last, else the disk's; null when it
  // does not exist (or is not a plain file, which a perform replaces whole).
  Result<PerformedFiles::Content> BaseLocked(const std::string& path);
  // The open data file, opened (and made, with missing directories, when create) on first use;
  // null when it is missing and !create, or not a plain file.
  Result<FileRef> OpenLocked(const std::string& abs, bool create, bool recovering);
  // Applies one record to the data files; what it changed is owed a sync at the next checkpoint.
  // contents, when given, holds each write's whole new content (a live commit's), which lets nearby
  // ranges go out as one write.
  Error PerformLocked(const log::Record& record, bool recovering, std::span<const std::string* const> contents = {});
  // Performs a synced record and keeps what it wrote; on failure the journal has failed.
  Error FinishLocked(Deferred& job);
  // Performs the deferred record, if any, and calls its hook; releases the lock meanwhile.
  void PerformDeferred(std::unique_lock<std::mutex>& lock);
  void RunPerformer();
  Error PerformWriteLocked(const log::FileWrite& write, size_t n, bool recovering, const std::string* content);
  // Appends a framed record to the active log file, making or growing it as needed, and syncs it.
  // written runs once the record is written, before its sync.
  Error AppendLocked(const log::Record& record, std::unique_lock<std::mutex>& lock,
                     const std::function<void()>& written = {});
  std::shared_ptr<const PendingFiles> Pending() const;
  Error CreateLogLocked(int which, uint64_t epoch);
  Error ResetLog(int which, uint64_t epoch);
  // Syncs what is owed and resets or removes the log. closing: the log files are removed and no
  // commit may run meanwhile.
  Error CheckpointWith(bool closing);
  Error RemoveLogsLocked();
  void StartCheckpointerLocked();
  void RunCheckpointer();
  Error RemoveLeftovers(const std::vector<journalfile::TransactionRecord>& records);
  Error SyncOwed(std::unordered_map<std::string, FileRef> files, std::set<std::string> directories);

  std::shared_ptr<const fsutil::Directory> directory_;
  std::string root_;
  Options options_;
  SyncCounter syncs_;

  std::mutex checkpointMu_;  // one checkpoint at a time
  mutable std::mutex mu_;
  std::condition_variable standbyReady_, wake_;
  bool failed_ = false;
  bool closed_ = false;
  CommitFigures figures_;
  uint64_t nextSequence_ = 0;
  uint64_t maxEpoch_ = 0;
  LogFile logs_[2];
  int active_ = -1;       // -1: no log file yet
  bool standby_ = false;  // the other file is reset and may take records
  int switchedFrom_ = -1;  // a file a commit moved on from, whose records no checkpoint covers yet
  size_t recordBytes_ = 0;  // appended to the active file since it became active
  std::chrono::steady_clock::time_point firstUnchecked_{};
  bool writebackOwed_ = false;  // files were performed since the last writeback pass
  std::unordered_map<std::string, FileRef> openFiles_;   // by absolute path
  std::unordered_map<std::string, FileRef> owedFiles_;   // performed since the last checkpoint
  std::set<std::string> owedDirectories_;                // whose entries changed since then
  std::string frame_;
  // Wide: a checkpoint syncs hundreds of files, and syncs side by side share the device's flushes.
  SyncPool syncPool_{64, syncs_};
  std::thread checkpointer_;
  // At most one: a commit records only once the one before it is performed.
  std::unique_ptr<Deferred> deferred_;
  std::condition_variable performWake_;
  std::thread performer_;
  bool stop_ = false;
  bool checkpointWanted_ = false;
  // What the last commits wrote, for the next transactions' reads and the next record's ranges.
  PerformedFiles performed_{16 << 20};
  // The files of the commit recorded and not yet performed, while the next one is built beside it.
  mutable std::mutex pendingMu_;
  std::shared_ptr<const PendingFiles> pending_;
};

std::unique_ptr<Journal> NewJournal(std::shared_ptr<const fsutil::Directory> directory, Journal::Options options = {});

}  // namespace korvala::old::storage::modules::journaling
