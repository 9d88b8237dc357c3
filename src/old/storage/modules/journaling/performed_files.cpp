#include "old/storage/modules/journaling/performed_files.hpp"

namespace korvala::old::storage::modules::journaling {

PerformedFiles::PerformedFiles(size_t maxBytes)
    : files_(datastructures::caching::LRUCache<std::string, Content>(
          static_cast<int64_t>(maxBytes),
          [](const std::string&, const Content& content) { return static_cast<int64_t>(content->size()); })) {}

std::optional<std::string> PerformedFiles::Find(const std::string& path) const {
  auto [content, hit] = files_->Get(path);
  if (!hit) return std::nullopt;
  return *content;
}

PerformedFiles::Content PerformedFiles::Share(const std::string& path) const {
  auto [content, hit] = files_->Get(path);
  return hit ? content : nullptr;
}

void PerformedFiles::RemoveBelow(std::string_view path) {
  files_->EraseIf([path](const std::string& p) {
    return p == path || path.empty() || path == "." ||
           (p.size() > path.size() && p.starts_with(path) && p[path.size()] == '/');
  });
}

}  // namespace korvala::old::storage::modules::journaling
