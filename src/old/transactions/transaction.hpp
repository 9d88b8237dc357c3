// The one interface through which the store reads and writes its files. Paths are relative to the
// data directory. The write-through implementation acts on the disk at once; the journal's recorder
// notes writes and removals and performs them later as one change, so code written against this
// interface runs unchanged in both.
#pragma once

#include <cstdint>
#include <string>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvala::old::transactions {

// What the platform reports of a file or a directory entry.
struct FileInfo {
  std::string name;   // the last element of the path
  int64_t size = 0;
  uint32_t mode = 0;  // st_mode: file type and permission bits
  struct {
    int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
    uint32_t nanoseconds = 0;
  } modTime;
  bool isDir = false;

  uint32_t Perm() const { return mode & 07777; }
};

// Bytes of a file at an absolute offset.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// What a transaction that reads one fixed state of the store offers beyond its files: a place where
// readers of that state keep what they decoded from it (a B-tree's nodes), shared by every reader
// of the same state and freed with it. make runs once per key, under the memo's lock.
class SnapshotMemo {
 public:
  virtual std::shared_ptr<void> Memo(const std::string& key, const std::function<std::shared_ptr<void>()>& make) = 0;

 protected:
  virtual ~SnapshotMemo() = default;
};

// Errors name the absolute path; IsNotExist and IsExist recognise a missing and an existing path.
class Transaction {
 public:
  // Creates one directory; its parent must exist.
  virtual Error Mkdir(std::string_view path) = 0;
  // The entries of a directory, sorted by name in byte order.
  virtual Result<std::vector<FileInfo>> ReadDir(std::string_view path) = 0;
  // The entries' names and kinds alone (isDir, and the file type bits of mode; size and times may
  // be zero), sorted as ReadDir sorts them: a listing of thousands of files that needs only their
  // names is spared a stat of each.
  virtual Result<std::vector<FileInfo>> ListDir(std::string_view path) { return ReadDir(path); }
  // The whole file (in a recording transaction, a pending write's content).
  virtual Result<std::string> ReadFile(std::string_view path) = 0;
  // Removes a file or an empty directory.
  virtual Error Remove(std::string_view path) = 0;
  // Removes a path and everything below it; a missing path is no error.
  virtual Error RemoveAll(std::string_view path) = 0;
  // Information on the path, links followed.
  virtual Result<FileInfo> Stat(std::string_view path) = 0;
  // Creates or truncates the file and writes content. Taken by value so that a recording
  // transaction can keep the bytes without a copy: move them in.
  virtual Error WriteFile(std::string_view path, std::string content) = 0;
  // The whole file as a buffer that nobody changes. A recording transaction hands out the one it
  // holds, without a copy.
  virtual Result<std::shared_ptr<const std::string>> ReadFileShared(std::string_view path) {
    auto bytes = ReadFile(path);
    if (!bytes) return Unexpected(bytes.error());
    return std::make_shared<const std::string>(std::move(*bytes));
  }
  // WriteFile of content, for a writer that read the file as base (ReadFileShared, in this
  // transaction) and knows where it changed it: no byte outside changed differs from base, and
  // everything past base's end counts as changed. A recording transaction then takes the ranges
  // as they are instead of comparing the files, and keeps content without a copy.
  virtual Error WriteFileShared(std::string_view path, std::shared_ptr<const std::string> content,
                                std::shared_ptr<const std::string> base, std::vector<ByteRange> changed) {
    (void)base;
    (void)changed;
    return WriteFile(path, *content);
  }
  // The fixed state this transaction reads, or null when it reads the files as they are now.
  virtual SnapshotMemo* Snapshot() { return nullptr; }

  virtual ~Transaction() = default;
};

}  // namespace korvala::old::transactions
