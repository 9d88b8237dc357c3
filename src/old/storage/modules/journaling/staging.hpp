// The file operations the journal performs with: files staged beside their targets and renamed over
// them in a group, directories made on demand, and counted syncs. Nothing here syncs on its own;
// the journal decides when data must be on disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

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

  // Gives the file the permission bits of an existing target and renames it over the target. The
  // rename is not synced.
  Error RenameOverTarget();

  const std::string& TemporaryPath() const { return temporary_; }
  const std::string& Target() const { return target_; }

 private:
  std::string target_;
  std::string temporary_;  // empty once renamed or dropped
};

// Makes path and every missing directory above it (mode 0755).
Error MakeDirectories(const std::string& path);

// fsync of a directory, so that renames and removals in it survive a power cut.
Error SyncDirectory(const std::string& path, SyncCounter& counter);

// syncfs of the file system holding path: everything written to it so far reaches the disk.
Error SyncFileSystem(const std::string& path, SyncCounter& counter);

// Whether name is target followed by one or more decimal digits: a temporary file left behind by
// a replacement of target that did not finish.
bool IsLeftoverOf(std::string_view name, std::string_view target);

}  // namespace korvala::old::storage::modules::journaling
