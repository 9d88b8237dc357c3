#include "old/storage/modules/journaling/performed_files.hpp"

namespace korvala::old::storage::modules::journaling {

PerformedFiles::PerformedFiles(size_t maxBytes)
    : files_(datastructures::caching::LRUCache<std::string, Content>(
          static_cast<int64_t>(maxBytes),
          [](const std::string&, const Content& content) { return static_cast<int64_t>(content->size()); })) {}

namespace {

std::string CopyWithRoom(const std::string& content) {
  // The writer's room comes along, so that the reader's next append need not move the bytes again.
  std::string copy;
  copy.reserve(content.capacity());
  copy.append(content);
  return copy;
}

}  // namespace

std::optional<std::string> PerformedFiles::Find(const std::string& path) const {
  auto [content, hit] = files_->Get(path);
  if (!hit) return std::nullopt;
  return CopyWithRoom(*content);
}

PerformedFiles::Content PerformedFiles::Share(const std::string& path) const {
  auto [content, hit] = files_->Get(path);
  return hit ? content : nullptr;
}

std::optional<transactions::FileInfo> PerformedFiles::Directory(const std::string& path) const {
  std::lock_guard lock(directoriesMu_);
  auto it = directories_.find(path);
  if (it == directories_.end()) return std::nullopt;
  return it->second;
}

void PerformedFiles::PutDirectory(const std::string& path, const transactions::FileInfo& info) const {
  std::lock_guard lock(directoriesMu_);
  // A bound against a store of very many subjects: forgetting costs only a stat.
  if (directories_.size() >= kMaxDirectories) directories_.clear();
  directories_.insert_or_assign(path, info);
}

void PerformedFiles::ForgetDirectory(const std::string& path) const {
  std::lock_guard lock(directoriesMu_);
  directories_.erase(path);
}

void PerformedFiles::RemoveBelow(std::string_view path, bool heldIsPlainFile) {
  // A plain file the cache holds has nothing below it: a removal of one needs no pass over every
  // kept file and directory, which under a busy writer was most of a commit's time.
  if (heldIsPlainFile && !path.empty() && path != "." && files_->EraseKey(std::string(path))) {
    std::lock_guard lock(directoriesMu_);
    directories_.erase(std::string(path));
    return;
  }
  auto below = [path](const std::string& p) {
    return p == path || path.empty() || path == "." ||
           (p.size() > path.size() && p.starts_with(path) && p[path.size()] == '/');
  };
  files_->EraseIf(below);
  std::lock_guard lock(directoriesMu_);
  std::erase_if(directories_, [&](const auto& entry) { return below(entry.first); });
}

}  // namespace korvala::old::storage::modules::journaling
