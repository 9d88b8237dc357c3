// The journal makes a change of many files all-or-nothing across crashes. An executor does its
// reads and writes against a recording Transaction; when it succeeds, the journal file is replaced
// with every pending transaction's complete intents, and only then are the data files changed. At
// start-up the journal file is performed once more, which completes a change a crash interrupted.
//
// Durability: the journal file is on disk (file and directory synced) before any data file is
// touched. It is replaced by swapping in a staged file, which then keeps the old content and is
// written over at the next replacement. Then the data files are overwritten in place, only the pages that change: a crash can
// tear them, but the record on disk redoes them at the next start. They are synced lazily, each
// file with fdatasync (and every directory whose entries changed with fsync), just before the next
// journal replacement overwrites the record that could redo them. Only the store's own files are
// synced, so another program's writes on the same disk never hold a commit up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>
#include <string>

#include "base/error.hpp"
#include "old/fsutil/directory.hpp"
#include "old/storage/modules/journaling/journalfile/journalfile.hpp"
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

// Where a transaction stands; the fault hook of the crash tests is called at each.
enum class Step {
  kJournalStaged,     // the new journal file is written and synced beside the old one
  kRecorded,          // the journal file was replaced: from here on the transaction survives a crash
  kStaged,            // n-th data file half overwritten: torn, until the rest is written
  kRenamed,           // n-th data file wholly holds its new content
  kRemoved,           // n-th removal done
  kPerformsSynced,    // earlier transactions' data files were synced, before a journal replacement
};

class Journal {
 public:
  struct Options {
    // Called when the journal starts refusing changes, on the failing caller's thread before its
    // Atomic returns: after a WriteError, or a failed sync that leaves unknown what is on disk. The
    // store closes its write gate for good here (it holds the exclusive lock at that moment).
    std::function<void(const Error&)> onHalt;
    // For crash and fault tests: called at every step with the step's count (1-based; 0 where
    // there is none). A returned error fails the step as a system error would.
    std::function<Error(Step, size_t)> faultHook;
  };

  explicit Journal(std::shared_ptr<const fsutil::Directory> directory, Options options = {});
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // Runs the executor against a recorder, then records, performs and commits its intents. An
  // executor that changes nothing touches no file. Errors: a RollbackError; "failed to record
  // transactions: %w" with a FlushError (or ErrJournalFailed); a WriteError. May be called from
  // several threads at once.
  Error Atomic(const TransactionExecutor& executor);

  // Performs every transaction of the journal file again, oldest first, and removes the temporary
  // files an interrupted replacement of those files left behind. The journal file stays as it is.
  // Must not run alongside Atomic.
  Error Recover();

  // The journal file's size; 0 when there is none.
  Result<int64_t> Size() const;

  // fsync and fdatasync calls made so far.
  uint64_t SyncCalls() const { return syncs_.Calls(); }

  // What the commits so far cost: journal files written, their bytes, and data files performed.
  struct CommitFigures {
    uint64_t journalFiles = 0;
    uint64_t journalBytes = 0;
    uint64_t performedFiles = 0;
  };
  CommitFigures Figures() const;

  // Forgets what was performed: for whoever writes the data directory without the journal.
  void ForgetPerformed() { performed_.Clear(); }

  std::string FilePath() const { return directory_->GetAbsolutePath(journalfile::kFileName); }

 private:
  Error Fault(Step step, size_t n) const { return options_.faultHook ? options_.faultHook(step, n) : Error(); }
  Error FlushLocked();
  // Logs and reports that changes are refused from now on; returns err.
  Error Halted(const std::string& id, const Error& err);
  // Files performed and not yet synced, with the directories whose entries changed.
  struct Unsynced {
    std::vector<std::pair<std::string, int>> files;  // path, open descriptor
    std::set<std::string> directories;
    bool startedEarly = false;  // some files were handed to the sync pool already
  };
  // Performs the record's intents in place; what must be synced is added to unsynced, also when it
  // fails. A recovery also owes the syncs of every directory above the files it writes: the
  // process that wrote them last may have died before their entries were synced.
  Error Perform(const journalfile::TransactionRecord& record, bool recovering, Unsynced& unsynced);
  // Starts the syncs of what a perform wrote; the next journal replacement waits for them. The
  // caller holds transactionsLock_.
  void StartSyncsLocked(Unsynced&& performed);
  Error RemoveLeftovers(const std::vector<journalfile::TransactionRecord>& records);

  std::shared_ptr<const fsutil::Directory> directory_;
  std::string root_;
  Options options_;
  SyncCounter syncs_;

  mutable std::mutex transactionsLock_;
  // Recorded and not yet committed, in recording order, so that a replay applies the newest last.
  std::map<uint64_t, journalfile::TransactionRecord> transactions_;
  uint64_t nextSequence_ = 0;
  // Committed transactions' data files and directories whose syncs were started; the next journal
  // replacement waits for them first.
  bool syncsOwed_ = false;
  // Wide: a commit over many subjects syncs hundreds of files, and syncs side by side share the
  // device's flushes.
  SyncPool syncPool_{64, syncs_};
  bool failed_ = false;
  CommitFigures figures_;  // guarded by transactionsLock_
  // What the last commits wrote, for the next transactions' reads: the latest chunks of a few
  // hundred subjects. Two transactions performed side by side may write the same file in either
  // order, so neither keeps what it wrote then.
  PerformedFiles performed_{16 << 20};
  uint64_t performsStarted_ = 0;  // guarded by transactionsLock_
  int performing_ = 0;            // guarded by transactionsLock_
  // The journal file before the current one, under a leftover's name ("journal.kvlj<digits>"):
  // the next replacement writes over it and swaps it in. Empty when there is none.
  std::string spare_;
  // The room the last journal file was encoded in, kept for the next one (see EncodeFile).
  std::string encodeBuffer_;  // guarded by transactionsLock_
};

std::unique_ptr<Journal> NewJournal(std::shared_ptr<const fsutil::Directory> directory, Journal::Options options = {});

}  // namespace korvala::old::storage::modules::journaling
