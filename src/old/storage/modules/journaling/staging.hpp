// The file operations the journal performs with: files staged beside their targets and renamed over
// them in a group, directories made on demand, and counted syncs. Nothing here syncs on its own;
// the journal decides when data must be on disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvala::old::storage::modules::journaling {

// Counts every fsync and syncfs call, the cost that matters for a write.
class SyncCounter {
 public:
  void Add() { calls_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t Calls() const { return calls_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> calls_ = 0;
};

// A new file "<target's name><random decimal>" beside its target, written in full, awaiting its
// rename. Removed when dropped unless it was renamed; the naming is the one atomic::WriteFile uses,
// so a crash leaves the same kind of leftovers everywhere.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Writes content to a new temporary file beside target. A missing directory of the target is
  // made first (with its missing parents), so a write whose directory was lost in a crash can be
  // performed again. With sync the file is flushed to disk before it is closed.
  static Result<StagedFile> Create(const std::string& target, std::string_view content, bool sync,
                                   SyncCounter& counter);

  // Writes content over spare, a temporary file of target's kept from an earlier exchange, and
  // cuts it to length; with sync it is flushed (fdatasync) before it is closed. Writing over a
  // file's blocks costs less than a new file's, and the exchange below then frees nothing. Fails
  // with the open's error when spare is gone (or is not a plain file).
  static Result<StagedFile> Reuse(const std::string& spare, const std::string& target, std::string_view content,
                                  bool sync, SyncCounter& counter);

  // Gives the file the permission bits of an existing target (when they are not the 0600 it was
  // made with) and renames it over the target. The rename is not synced.
  Error RenameOverTarget();

  // Swaps the file with an existing target in one step, after giving it the target's permission
  // bits: the target's name then holds the new content and the temporary name the old, which is
  // returned for the caller to keep (see Reuse) or remove. A rename over a target would free the
  // old file's blocks while the caller waits. Without a target, or on a file system that cannot
  // swap, the file is renamed over the target instead and nothing is returned. Not synced.
  Result<std::optional<std::string>> ExchangeWithTarget();

  const std::string& TemporaryPath() const { return temporary_; }
  const std::string& Target() const { return target_; }

 private:
  std::string target_;
  std::string temporary_;  // empty once renamed or dropped
};

// Makes path and every missing directory above it (mode 0755); the ones it made are added to made
// when given, uppermost first.
Error MakeDirectories(const std::string& path, std::vector<std::string>* made = nullptr);

// A data file brought to a record's content in place: open for its sync, which the journal owes it
// before the next journal replacement.
struct OverwrittenFile {
  int fd = -1;
  // The directories whose entries changed (the file's own when it was created, and the parent of
  // every directory made for it): their syncs are owed too.
  std::vector<std::string> changedDirectories;
};

// Gives target the content by writing only the 4 KiB pages that differ from what it holds (and
// cutting it to length), or by creating it (mode 0600, missing directories made) when it is not
// there. midway runs after about half of the bytes are written: the file is torn then, which only
// a journal record that redoes it makes safe. A target that is not a plain file (a symbolic link,
// say) is replaced through a temporary file and a rename instead, as it always was. Nothing is
// synced.
Result<OverwrittenFile> OverwriteInPlace(const std::string& target, std::string_view content,
                                         const std::function<Error()>& midway);

// Writes all of bytes at offset, through short writes and interruptions.
Error PWriteAll(int fd, std::string_view bytes, uint64_t offset, const std::string& path);

// fsync of a directory, so that renames and removals in it survive a power cut.
Error SyncDirectory(const std::string& path, SyncCounter& counter);

// syncfs of the file system holding path: everything written to it so far reaches the disk.
Error SyncFileSystem(const std::string& path, SyncCounter& counter);

// fdatasync of an open file; the file is closed either way.
Error SyncAndClose(int fd, const std::string& path, SyncCounter& counter);

// Syncs files and directories on worker threads of its own, side by side: a device flush each
// would cost one after another what they cost together, and started early they run while the
// answer of the commit that wrote them goes out.
class SyncPool {
 public:
  // At most threads syncs run at once; the threads are made when first needed.
  explicit SyncPool(size_t threads, SyncCounter& counter);
  SyncPool(const SyncPool&) = delete;
  SyncPool& operator=(const SyncPool&) = delete;
  ~SyncPool();

  // Starts an fdatasync of each file (closed afterwards) and an fsync of each directory. Waits
  // first while kMaxQueued jobs are queued: each file's job holds a descriptor, and a commit of
  // thousands of files must not run the process out of them while the disk catches up.
  static constexpr size_t kMaxQueued = 512;
  void Start(std::vector<std::pair<std::string, int>> files, std::vector<std::string> directories);
  // Waits until everything started is synced; the first failure since the last Wait. A directory
  // that is gone is not a failure: it has no entries left to lose.
  Error Wait();

 private:
  struct Job {
    std::string path;
    int fd;  // -1 for a directory
  };
  void Work();

  SyncCounter& counter_;
  const size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable work_, idle_, room_;
  std::deque<Job> jobs_;
  size_t running_ = 0;
  Error first_;
  bool stop_ = false;
  std::vector<std::thread> threads_;  // guarded by mu_
};

// Whether name is target followed by one or more decimal digits: a temporary file left behind by
// a replacement of target that did not finish.
bool IsLeftoverOf(std::string_view name, std::string_view target);

}  // namespace korvala::old::storage::modules::journaling
