// Snapshot reads: every read operation (read-events, the listings, a query's sources, the audit,
// verification, backup) fixes one state of the store when it starts and reads that state to its
// end, while writers go on changing the files under it.
//
// How a state is fixed. Commits change the data files in place (the journal performs them through
// the page cache once their record is synced), one at a time under the gatekeeper's exclusive
// side. A snapshot is opened under the shared side, held only for that moment: no commit is half
// performed then, and the snapshot's version is the number of commits performed so far. It then
// reads through a SnapshotTransaction, never the disk directly.
//
// What keeps it fixed. Before a commit changes, creates or removes a path (the store's executor
// wrapper calls Before* while it builds the commit, well ahead of the perform), the path's
// content as it is now is kept as a pre-image, tagged with the commit's number, if any open
// snapshot still needs it: one whose version is not older than the path's last change. A
// snapshot of version v reads path p from the first pre-image of p with a number above v; without
// one, p has not changed since v and is read from the disk. A change that overlaps that read kept
// its pre-image before it wrote a byte, so the read looks for a pre-image again afterwards and,
// finding one, uses it instead of what it read: a reader never uses bytes a writer was changing.
// The tails (the last events file, the ledgers' last chunks) are kept the same way; their content
// mostly comes shared from the journal's cache of performed files, so keeping costs no copy.
// Listings are the disk's, less what was made after v, plus what was removed after v.
//
// What it costs. Pre-images live only while an older snapshot is open: closing the oldest drops
// every pre-image numbered at or below the new oldest version. Past maxBytes of pre-images the
// oldest snapshots are ended (their next read fails with ErrSnapshotEnded, which their streams send
// as their last element); a writer never waits for a reader. A lockdown (restore, reset) ends every
// snapshot the same way and waits for the disk reads in progress.
//
// Threads and locks. Before*, Committed and EndAll run on the writer's thread (the gatekeeper's
// exclusive side, or a lockdown); Open under the shared side; reads on any thread, a snapshot on
// several at once (its stream and the read-ahead pool). mu_ guards everything of the registry and
// every snapshot's end; a snapshot's memos have a lock of their own. Lock order: the gatekeeper,
// then a memo lock (a memo is made by reading the snapshot), then mu_; no file is read under mu_,
// nor a kept image copied out (its handle is taken under it). The reads run on threads below the
// writers' priority (base/thread_priority.hpp): a reader preempted while it holds mu_ holds up a
// writer's Before*, one more reason to keep what is done under it short.
// Who frees what: the registry is shared by the store and every snapshot handle; the last handle
// of a snapshot (its stream, a query's pin) closes it, and the close frees the pre-images only it
// needed. Pre-images share their bytes with the journal's performed files where they can.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "old/fsutil/directory.hpp"
#include "old/transactions/transaction.hpp"
#include "old/transactions/write_through.hpp"

namespace korvala::old::storage::modules::snapshots {

using Content = std::shared_ptr<const std::string>;

// A snapshot that was ended before its read finished: "the read was ended: <why>". IsEnded finds it.
bool IsEnded(const Error& err);
// Why the oldest snapshots end when pre-images pass their budget.
extern const Error ErrTooFarBehind;  // "it fell too far behind the writes; read again"

class Snapshots;

class Snapshot final : public transactions::SnapshotMemo {
 public:
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() override;

  // Commits performed before it was opened.
  uint64_t Version() const { return version_; }
  std::shared_ptr<void> Memo(const std::string& key, const std::function<std::shared_ptr<void>()>& make) override;

 private:
  friend class Snapshots;
  Snapshot(std::shared_ptr<Snapshots> registry, uint64_t version) : registry_(std::move(registry)), version_(version) {}

  std::shared_ptr<Snapshots> registry_;
  const uint64_t version_;
  Error ended_;  // guarded by the registry's mu_
  std::multimap<uint64_t, Snapshot*>::iterator open_;  // its place among the open ones, while open

  std::mutex memoMu_;
  std::unordered_map<std::string, std::shared_ptr<void>> memos_;
};

class Snapshots final : public std::enable_shared_from_this<Snapshots> {
 public:
  static constexpr size_t kDefaultMaxBytes = 256 << 20;

  static std::shared_ptr<Snapshots> New(std::shared_ptr<const fsutil::Directory> directory,
                                        size_t maxBytes = kDefaultMaxBytes);

  // Only while no commit is being built or performed.
  std::shared_ptr<Snapshot> Open();

  // The writer's side, for the commit being built (numbered one past the performed ones). current
  // gives the path's content now, null when it does not exist; it is asked only when a snapshot
  // needs it.
  void BeforeWrite(std::string_view path, const std::function<Result<Content>()>& current);
  void BeforeMkdir(std::string_view path);
  // A file, or a directory with everything below it.
  void BeforeRemove(std::string_view path);
  // The commit was performed, or failed: snapshots opened from now on see what it did.
  void Committed();
  // Every open snapshot ends with err; returns once no read of theirs is at the disk any more.
  void EndAll(const Error& err);

  // The reads of a snapshot.
  Result<std::string> ReadFile(Snapshot& snapshot, std::string_view path);
  Result<transactions::FileInfo> Stat(Snapshot& snapshot, std::string_view path);
  Result<std::vector<transactions::FileInfo>> ReadDir(Snapshot& snapshot, std::string_view path);
  // The same entries with their names and kinds alone (Transaction::ListDir).
  Result<std::vector<transactions::FileInfo>> ListDir(Snapshot& snapshot, std::string_view path);

  struct Figures {
    size_t open = 0;
    size_t preImages = 0;
    size_t preImageBytes = 0;
    uint64_t ended = 0;  // snapshots ended for the budget so far
  };
  Figures Stats() const;

  explicit Snapshots(std::shared_ptr<const fsutil::Directory> directory, size_t maxBytes)
      : directory_(std::move(directory)), disk_(directory_), maxBytes_(maxBytes) {}

 private:
  friend class Snapshot;
  friend class SnapshotTransaction;
  struct Image {
    uint64_t commit = 0;
    uint64_t from = 0;  // the path's change before: the image is the path at versions [from, commit)
    Content content;  // of a file that existed
    bool exists = false;
    bool isDir = false;
  };
  struct PathState {
    uint64_t lastChange = 0;    // the last commit that changed it while a snapshot was open
    std::vector<Image> images;  // ascending commits
  };

  void Close(Snapshot& snapshot);
  // The commit being built changes key: fetch gives its image when a snapshot needs one.
  void Note(const std::string& key, const std::function<Result<Image>()>& fetch);
  void EndLocked(Snapshot& snapshot, const Error& err);
  // After a snapshot of version gone closed or ended: drops what no open snapshot needs.
  void PruneLocked(uint64_t gone);
  void EnforceBudgetLocked();
  // The path's state at the snapshot when a change after it was kept, else null: read the disk.
  const Image* FindLocked(const Snapshot& snapshot, const std::string& path) const;
  transactions::FileInfo InfoOf(const std::string& path, const Image& image) const;
  // A read of key at the snapshot: from its image, else from the disk and then checked again.
  template <class T>
  Result<T> ReadThrough(Snapshot& snapshot, const std::string& key, const std::function<Result<T>(const Image&)>& fromImage,
                        const std::function<Result<T>()>& fromDisk);
  Result<std::vector<transactions::FileInfo>> List(Snapshot& snapshot, std::string_view path, bool stat);
  Error NotExist(const std::string& path) const;
  Result<Image> ImageFromDisk(const std::string& path);

  std::shared_ptr<const fsutil::Directory> directory_;
  transactions::WriteThrough disk_;
  const size_t maxBytes_;

  mutable std::mutex mu_;
  std::condition_variable idle_;  // atDisk_ reached 0
  std::atomic<size_t> openCount_{0};
  uint64_t version_ = 0;
  std::multimap<uint64_t, Snapshot*> open_;  // by version
  std::map<std::string, PathState, std::less<>> paths_;
  std::map<uint64_t, std::vector<std::string>> touched_;  // commit -> paths it changed
  size_t bytes_ = 0;
  size_t images_ = 0;
  size_t atDisk_ = 0;  // reads of the disk in progress
  uint64_t endedForBudget_ = 0;
};

// The Transaction of one snapshot's reads; every write is refused, but for the scratch directories
// of a read ("korvala-" and random letters at the top), which no commit touches and which go to
// the disk. Any number of threads may use one at once.
class SnapshotTransaction final : public transactions::Transaction {
 public:
  SnapshotTransaction(std::shared_ptr<snapshots::Snapshot> snapshot, std::shared_ptr<Snapshots> registry)
      : snapshot_(std::move(snapshot)), registry_(std::move(registry)) {}

  Error Mkdir(std::string_view path) override;
  Result<std::vector<transactions::FileInfo>> ReadDir(std::string_view path) override;
  Result<std::vector<transactions::FileInfo>> ListDir(std::string_view path) override;
  Result<std::string> ReadFile(std::string_view path) override;
  Error Remove(std::string_view path) override;
  Error RemoveAll(std::string_view path) override;
  Result<transactions::FileInfo> Stat(std::string_view path) override;
  Error WriteFile(std::string_view path, std::string content) override;
  transactions::SnapshotMemo* Snapshot() override { return snapshot_.get(); }

  const std::shared_ptr<snapshots::Snapshot>& Handle() const { return snapshot_; }

 private:
  std::shared_ptr<snapshots::Snapshot> snapshot_;
  std::shared_ptr<Snapshots> registry_;
  transactions::WriteThrough& Disk() const { return registry_->disk_; }
};

// The wrapper of a commit's transaction: every change is announced to the registry before it goes
// on to next. current(path) gives what the path holds now (the journal's performed content when it
// has it), null when nothing is kept, in which case the disk is read.
class AnnouncingTransaction final : public transactions::Transaction {
 public:
  AnnouncingTransaction(transactions::Transaction& next, Snapshots& registry,
                        std::function<Content(const std::string&)> performed, transactions::Transaction& disk)
      : next_(next), registry_(registry), performed_(std::move(performed)), disk_(disk) {}

  Error Mkdir(std::string_view path) override;
  Result<std::vector<transactions::FileInfo>> ReadDir(std::string_view path) override { return next_.ReadDir(path); }
  Result<std::string> ReadFile(std::string_view path) override { return next_.ReadFile(path); }
  Error Remove(std::string_view path) override;
  Error RemoveAll(std::string_view path) override;
  Result<transactions::FileInfo> Stat(std::string_view path) override { return next_.Stat(path); }
  Error WriteFile(std::string_view path, std::string content) override;
  Result<std::shared_ptr<const std::string>> ReadFileShared(std::string_view path) override {
    return next_.ReadFileShared(path);
  }
  Error WriteFileShared(std::string_view path, std::shared_ptr<const std::string> content,
                        std::shared_ptr<const std::string> base, std::vector<transactions::ByteRange> changed) override;

 private:
  void BeforeWrite(std::string_view path);

  transactions::Transaction& next_;
  Snapshots& registry_;
  std::function<Content(const std::string&)> performed_;
  transactions::Transaction& disk_;
};

}  // namespace korvala::old::storage::modules::snapshots
