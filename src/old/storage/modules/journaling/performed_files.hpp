// The content of the files the journal performed last, by the relative path its records name. The
// store is the only writer of its data directory, so what it performed last is what the file
// holds: a transaction reads it from here instead of opening and reading the file again, and the
// journal finds here what a file held before a commit changed it. Anything that writes the data
// directory without the journal must call Clear.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "old/storage/datastructures/caching/caching.hpp"
#include "old/transactions/transaction.hpp"

namespace korvala::old::storage::modules::journaling {

class PerformedFiles {
 public:
  using Content = std::shared_ptr<const std::string>;

  // Files used longest ago give way beyond maxBytes of content; a larger file is not kept.
  explicit PerformedFiles(size_t maxBytes);

  // A copy of the content performed last at path (as the records name it), if it is kept.
  std::optional<std::string> Find(const std::string& path) const;
  // The content itself, shared; null when it is not kept.
  Content Share(const std::string& path) const;
  // The content now at path.
  void Put(const std::string& path, std::string content) {
    files_->Put(path, std::make_shared<const std::string>(std::move(content)));
  }
  void Put(const std::string& path, Content content) { files_->Put(path, std::move(content)); }
  // Whether the content at path is kept: the file exists and is a plain file the store writes.
  bool Holds(const std::string& path) const { return files_->Contains(path); }

  // Directories a transaction found: while the journal alone changes the data directory, one stays
  // until a removal takes it, so the next transactions' checks of it cost no stat.
  std::optional<transactions::FileInfo> Directory(const std::string& path) const;
  void PutDirectory(const std::string& path, const transactions::FileInfo& info) const;
  void ForgetDirectory(const std::string& path) const;

  // Forgets path and everything below it. heldIsPlainFile: a held path is a plain file, so nothing
  // below it can be held (false when the same commit wrote it: a directory may have gone before).
  void RemoveBelow(std::string_view path, bool heldIsPlainFile = false);
  void Clear() {
    files_->Clear();
    std::lock_guard lock(directoriesMu_);
    directories_.clear();
  }

  size_t Bytes() const { return static_cast<size_t>(files_->Size()); }

 private:
  static constexpr size_t kMaxDirectories = 65536;
  std::shared_ptr<datastructures::caching::detail::LRUCache<std::string, Content>> files_;
  mutable std::mutex directoriesMu_;
  mutable std::unordered_map<std::string, transactions::FileInfo> directories_;
};

// What a commit whose record is written, but not yet synced and performed, writes: the commit
// after it is built meanwhile and reads these instead of the disk. Only a commit that rewrites
// files that exist, and makes and removes nothing, is read ahead of its perform this way, so
// listings and existence stay as the disk has them.
struct PendingFiles {
  std::unordered_map<std::string, PerformedFiles::Content> files;  // by the records' paths

  const PerformedFiles::Content* Find(const std::string& path) const {
    auto it = files.find(path);
    return it == files.end() ? nullptr : &it->second;
  }
};

}  // namespace korvala::old::storage::modules::journaling
