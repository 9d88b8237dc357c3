/*
 * Buffers file writes in memory and moves the least recently used files to the underlying
 * transaction once their total size passes the budget. files_ holds the contents, byUse_ the same
 * names in order of use and size_ the sum of the content sizes, so the three must change together
 * under mu_. Reads look in files_ first and fall back to disk_. Eviction and Flush share one path,
 * which notes the name in onDisk_ so that a later Remove knows there is a disk copy to delete.
 */
#include "old/storage/datastructures/btree/scratch.hpp"

#include <algorithm>
#include <sys/stat.h>

#include "old/fsutils/filepath.hpp"

namespace korvala::old::storage::datastructures::btree {

using transactions::FileInfo;

Result<std::vector<FileInfo>> ScratchTransaction::ReadDir(std::string_view path) {
  std::lock_guard lock(mu_);
  auto entries = disk_.ReadDir(path);
  if (!entries) return entries;
  std::string directory = fsutils::Clean(path);
  for (const auto& [name, file] : files_) {
    auto [dir, base] = fsutils::Split(name);
    if (fsutils::Clean(dir) != directory) continue;
    auto same = [&](const FileInfo& info) { return info.name == base; };
    // A file evicted and then written again is both on the disk and in memory, but is listed once.
    if (std::find_if(entries->begin(), entries->end(), same) != entries->end()) continue;
    entries->push_back(FileInfo{.name = std::string(base),
                                .size = static_cast<int64_t>(file.content.size()),
                                .mode = S_IFREG | 0644});
  }
  std::sort(entries->begin(), entries->end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return entries;
}

Result<std::string> ScratchTransaction::ReadFile(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = files_.find(std::string(path));
  if (it == files_.end()) return disk_.ReadFile(path);
  // Moves the list entry to the most recent end; splice keeps the iterator in use valid, so the
  // record needs no update.
  byUse_.splice(byUse_.end(), byUse_, it->second.use);
  return it->second.content;
}

Error ScratchTransaction::Remove(std::string_view path) {
  std::lock_guard lock(mu_);
  std::string key(path);
  auto it = files_.find(key);
  if (it != files_.end()) {
    size_ -= static_cast<int64_t>(it->second.content.size());
    // The list entry goes first, because its iterator lives in the record erased next.
    byUse_.erase(it->second.use);
    files_.erase(it);
    // A file that never went to the disk is gone with its buffer.
    if (!onDisk_.contains(key)) return Error();
  }
  onDisk_.erase(key);
  return disk_.Remove(path);
}

Error ScratchTransaction::RemoveAll(std::string_view path) {
  std::lock_guard lock(mu_);
  // The slash keeps siblings out: removing d/a takes d/a/x along but leaves d/ab.
  std::string prefix = fsutils::Clean(path) + "/";
  for (auto it = files_.begin(); it != files_.end();) {
    if (it->first == path || it->first.starts_with(prefix)) {
      size_ -= static_cast<int64_t>(it->second.content.size());
      byUse_.erase(it->second.use);
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(onDisk_, [&](const std::string& name) { return name == path || name.starts_with(prefix); });
  return disk_.RemoveAll(path);
}

Result<FileInfo> ScratchTransaction::Stat(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = files_.find(std::string(path));
  if (it == files_.end()) return disk_.Stat(path);
  return FileInfo{.name = std::string(fsutils::Split(path).file),
                  .size = static_cast<int64_t>(it->second.content.size()),
                  .mode = S_IFREG | 0644};
}

Error ScratchTransaction::WriteFile(std::string_view path, std::string content) {
  std::lock_guard lock(mu_);
  std::string key(path);
  auto it = files_.find(key);
  if (it == files_.end()) {
    // The name is listed before the record is made, since the record stores the iterator to it.
    byUse_.push_back(key);
    it = files_.emplace(std::move(key), File{std::string(), std::prev(byUse_.end())}).first;
  } else {
    size_ -= static_cast<int64_t>(it->second.content.size());
    byUse_.splice(byUse_.end(), byUse_, it->second.use);
  }
  // With a budget of 10, a third file of 4 bytes makes 12, so one eviction brings the total back
  // to 8.
  size_ += static_cast<int64_t>(content.size());
  it->second.content = std::move(content);
  // The file just written is the most recent use, so the least recent is always another one,
  // unless it alone is over the budget.
  while (size_ > budget_ && !files_.empty()) {
    if (Error err = Evict(files_.find(byUse_.front()))) return err;
  }
  return Error();
}

// The caller must hold mu_, and the iterator must point at a held file. The disk write comes
// first, so a failure leaves the buffer, the order of use and size_ unchanged.
Error ScratchTransaction::Evict(std::unordered_map<std::string, File>::iterator it) {
  // A copy: after a failed write the file is still held, and still the latest content.
  if (Error err = disk_.WriteFile(it->first, it->second.content)) return err;
  onDisk_.insert(it->first);
  size_ -= static_cast<int64_t>(it->second.content.size());
  byUse_.erase(it->second.use);
  files_.erase(it);
  return Error();
}

Error ScratchTransaction::Flush() {
  std::lock_guard lock(mu_);
  while (!files_.empty()) {
    // Stops at the first failed write; that file and those after it stay in memory, so Flush can
    // be called again.
    if (Error err = Evict(files_.find(byUse_.front()))) return err;
  }
  return Error();
}

void ScratchTransaction::Discard() {
  std::lock_guard lock(mu_);
  // onDisk_ is kept, because files evicted earlier are still on the disk.
  files_.clear();
  byUse_.clear();
  size_ = 0;
}

}  // namespace korvala::old::storage::datastructures::btree
