#include "old/storage/modules/journaling/performed_files.hpp"

namespace korvala::old::storage::modules::journaling {

std::optional<std::string> PerformedFiles::Find(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  ages_.splice(ages_.begin(), ages_, it->second.age);
  return it->second.content;
}

void PerformedFiles::Put(const std::string& path, std::string content) {
  std::lock_guard lock(mu_);
  if (auto it = files_.find(path); it != files_.end()) EraseLocked(it);
  if (content.size() > maxBytes_) return;
  while (bytes_ + content.size() > maxBytes_ && !ages_.empty()) EraseLocked(files_.find(ages_.back()));
  bytes_ += content.size();
  ages_.push_front(path);
  files_.emplace(path, Entry{std::move(content), ages_.begin()});
}

void PerformedFiles::RemoveBelow(std::string_view path) {
  std::lock_guard lock(mu_);
  for (auto it = files_.begin(); it != files_.end();) {
    const std::string& p = it->first;
    const bool below = p == path || path.empty() || path == "." ||
                       (p.size() > path.size() && p.starts_with(path) && p[path.size()] == '/');
    auto next = std::next(it);
    if (below) EraseLocked(it);
    it = next;
  }
}

void PerformedFiles::Clear() {
  std::lock_guard lock(mu_);
  files_.clear();
  ages_.clear();
  bytes_ = 0;
}

size_t PerformedFiles::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void PerformedFiles::EraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  bytes_ -= it->second.content.size();
  ages_.erase(it->second.age);
  files_.erase(it);
}

}  // namespace korvala::old::storage::modules::journaling
