/*
 * Reads below the chosen directories are answered from two maps, one of file contents and one of
 * directory listings, keyed by the cleaned path so that different spellings share an entry. A miss
 * goes to the wrapped transaction without the lock held, and a successful result is kept if the
 * budget still has room for it. The changing methods first forget what the path touches, then pass
 * the call on. One mutex guards both maps and used_, which must equal the summed sizes of the
 * entries held.
 */
#include "old/transactions/read_cache.hpp"

#include "old/fsutils/filepath.hpp"

namespace korvala::old::transactions {

namespace {

constexpr int64_t kEntryBytes = 96;  // a map node and its key, roughly

int64_t ListingBytes(const std::shared_ptr<const std::vector<FileInfo>>& entries) {
  int64_t bytes = kEntryBytes;
  for (const FileInfo& entry : *entries) bytes += static_cast<int64_t>(sizeof(FileInfo) + entry.name.size());
  return bytes;
}

// Drops the key and every key below it ("a" takes "a/b" along, not "ab" or "a-b").
template <class Map>
int64_t EraseTree(Map& map, const std::string& key, int64_t (*size)(const typename Map::mapped_type&)) {
  // Counts each entry as it was counted when added, its size plus its key's length, so that the
  // caller can take the sum off used_.
  int64_t freed = 0;
  if (auto it = map.find(key); it != map.end()) {
    freed += size(it->second) + static_cast<int64_t>(it->first.size());
    map.erase(it);
  }
  // The children need a search of their own because '-' sorts before '/': "a-b" stands between "a"
  // and "a/b", so a scan running on from "a" would stop short of them.
  std::string prefix = key + "/";
  for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix);) {
    freed += size(it->second) + static_cast<int64_t>(it->first.size());
    it = map.erase(it);
  }
  return freed;
}

int64_t FileBytes(const std::shared_ptr<const std::string>& content) {
  return kEntryBytes + static_cast<int64_t>(content->size());
}

}  // namespace

ReadCache::ReadCache(Transaction& next, std::vector<std::string> below, int64_t budget)
    : next_(next), budget_(budget) {
  for (const std::string& directory : below) below_.push_back(fsutils::Clean(directory));
}

bool ReadCache::Wanted(const std::string& cleaned) const {
  for (const std::string& directory : below_) {
    // The character after the prefix must be a slash, so "indexes" covers "indexes/a" but not
    // "indexes-old".
    if (cleaned.starts_with(directory) && (cleaned.size() == directory.size() || cleaned[directory.size()] == '/')) {
      return true;
    }
  }
  return false;
}

void ReadCache::Forget(const std::string& cleaned) {
  std::lock_guard lock(mu_);
  // Cleaned relative keys carry no "./" in front, so the prefix search would miss them; the root
  // drops everything instead.
  if (cleaned == ".") {
    files_.clear();
    listings_.clear();
    used_ = 0;
    return;
  }
  used_ -= EraseTree(files_, cleaned, FileBytes);
  used_ -= EraseTree(listings_, cleaned, ListingBytes);
  // The parent's listing describes this entry and would be out of date; listings further up stay.
  if (auto parent = listings_.find(fsutils::Dir(cleaned)); parent != listings_.end()) {
    used_ -= ListingBytes(parent->second) + static_cast<int64_t>(parent->first.size());
    listings_.erase(parent);
  }
}

Result<std::vector<FileInfo>> ReadCache::ReadDir(std::string_view path) {
  std::string cleaned = fsutils::Clean(path);
  bool wanted = Wanted(cleaned);
  if (wanted) {
    std::shared_ptr<const std::vector<FileInfo>> hit;
    {
      std::lock_guard lock(mu_);
      if (auto it = listings_.find(cleaned); it != listings_.end()) hit = it->second;
    }
    if (hit) return *hit;
  }
  auto entries = next_.ReadDir(path);
  if (entries && wanted) {
    auto kept = std::make_shared<const std::vector<FileInfo>>(*entries);
    std::lock_guard lock(mu_);
    int64_t bytes = ListingBytes(kept) + static_cast<int64_t>(cleaned.size());
    // Another thread may have stored the same listing meanwhile. try_emplace then keeps that one,
    // and bytes are added only for a real insertion, or used_ would drift upwards.
    if (Fits(bytes) && listings_.try_emplace(std::move(cleaned), std::move(kept)).second) used_ += bytes;
  }
  return entries;
}

Result<std::string> ReadCache::ReadFile(std::string_view path) {
  std::string cleaned = fsutils::Clean(path);
  bool wanted = Wanted(cleaned);
  if (wanted) {
    std::shared_ptr<const std::string> hit;
    {
      std::lock_guard lock(mu_);
      if (auto it = files_.find(cleaned); it != files_.end()) hit = it->second;
    }
    if (hit) return *hit;
  }
  auto content = next_.ReadFile(path);
  if (content && wanted) {
    int64_t bytes = kEntryBytes + static_cast<int64_t>(content->size() + cleaned.size());
    bool fits;
    {
      std::lock_guard lock(mu_);
      // This first look spares copying a file that has no room anyway.
      fits = Fits(bytes);
    }
    if (fits) {
      auto kept = std::make_shared<const std::string>(*content);  // copied outside the lock
      std::lock_guard lock(mu_);
      // Checked again because other threads may have used up the budget during the copy.
      if (Fits(bytes) && files_.try_emplace(std::move(cleaned), std::move(kept)).second) used_ += bytes;
    }
  }
  return content;
}

Error ReadCache::Mkdir(std::string_view path) {
  Forget(fsutils::Clean(path));
  return next_.Mkdir(path);
}

Error ReadCache::Remove(std::string_view path) {
  Forget(fsutils::Clean(path));
  return next_.Remove(path);
}

Error ReadCache::RemoveAll(std::string_view path) {
  Forget(fsutils::Clean(path));
  return next_.RemoveAll(path);
}

Error ReadCache::WriteFile(std::string_view path, std::string content) {
  Forget(fsutils::Clean(path));
  return next_.WriteFile(path, std::move(content));
}

}  // namespace korvala::old::transactions
