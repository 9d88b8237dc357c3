// For tests only: a WritableFS held in memory, whose files outlive it (copies share them, so a test
// can reopen a store on what an earlier one wrote), with failures that a test switches on.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/io.hpp"
#include "old/fsutils/filepath.hpp"
#include "persistence/filesystemstore/writable_fs.hpp"

namespace korvala::persistence::filesystemstore::testing {

struct MemoryFiles {
  std::mutex mu;
  std::map<std::string, std::string> files;  // cleaned path -> bytes
  std::set<std::string> directories;
  // Failures: WriteFile writes everything and then fails (as a failed flush would); the move fails
  // before it moves anything.
  Error writeFileError;
  Error moveError;
  bool moveFailsAfterMoving = false;  // moveError comes after the move, as a failed directory flush would
  int writes = 0;
  int moves = 0;
};

class MemoryFS : public WritableFS {
 public:
  explicit MemoryFS(std::shared_ptr<MemoryFiles> files = std::make_shared<MemoryFiles>()) : s_(std::move(files)) {}
  const std::shared_ptr<MemoryFiles>& Files() const { return s_; }

  Error MoveFileAtomic(std::string_view from, std::string_view to) override {
    std::lock_guard lock(s_->mu);
    ++s_->moves;
    if (s_->moveError && !s_->moveFailsAfterMoving) return s_->moveError;
    auto it = s_->files.find(Clean(from));
    if (it == s_->files.end()) return Error::FromErrno(ENOENT, "replace " + Clean(from) + " " + Clean(to), "");
    std::string bytes = std::move(it->second);
    s_->files.erase(it);
    s_->files[Clean(to)] = std::move(bytes);
    return s_->moveError;
  }

  Result<std::vector<DirectoryEntry>> ReadDirectoryEntries(std::string_view directory) override {
    std::lock_guard lock(s_->mu);
    std::string dir = Clean(directory);
    if (!s_->directories.contains(dir)) return Unexpected(Error::FromErrno(ENOENT, "open", dir));
    std::vector<DirectoryEntry> out;
    std::string prefix = dir + "/";
    for (const auto& [path, bytes] : s_->files) {
      if (path.starts_with(prefix) && path.find('/', prefix.size()) == std::string::npos) {
        out.emplace_back(path.substr(prefix.size()), DirectoryEntryType(kDirectoryEntryFile));
      }
    }
    for (const std::string& d : s_->directories) {
      if (d.starts_with(prefix) && d.find('/', prefix.size()) == std::string::npos) {
        out.emplace_back(d.substr(prefix.size()), DirectoryEntryType(kDirectoryEntryDirectory));
      }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name() < b.Name(); });
    return out;
  }

  Result<std::unique_ptr<io::Reader>> ReadFile(std::string_view path) override {
    std::lock_guard lock(s_->mu);
    auto it = s_->files.find(Clean(path));
    if (it == s_->files.end()) return Unexpected(Error::FromErrno(ENOENT, "open", Clean(path)));
    return std::unique_ptr<io::Reader>(std::make_unique<io::StringReader>(it->second));
  }

  Error RemoveFile(std::string_view path) override {
    std::lock_guard lock(s_->mu);
    if (s_->files.erase(Clean(path)) == 0) return Error::FromErrno(ENOENT, "remove", Clean(path));
    return Error();
  }

  Error WriteFile(std::string_view path, io::Reader& source) override {
    auto bytes = io::ReadAll(source);
    if (!bytes) return bytes.error();
    std::lock_guard lock(s_->mu);
    ++s_->writes;
    std::string p = Clean(path);
    for (std::string d = old::fsutils::Dir(p); d != "." && d != "/"; d = old::fsutils::Dir(d)) {
      s_->directories.insert(d);
    }
    s_->files[p] = std::move(*bytes);
    return s_->writeFileError;
  }

 private:
  static std::string Clean(std::string_view p) { return old::fsutils::Clean(p); }
  std::shared_ptr<MemoryFiles> s_;
};

}  // namespace korvala::persistence::filesystemstore::testing
