// The file access of the write-ahead store: five operations on paths relative to one root.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace korvala::persistence::filesystemstore {

using DirectoryEntryType = std::string;
inline constexpr std::string_view kDirectoryEntryDirectory = "directory";
inline constexpr std::string_view kDirectoryEntryFile = "file";  // every kind but a directory

class DirectoryEntry {
 public:
  DirectoryEntry(std::string name, DirectoryEntryType type) : name_(std::move(name)), entryType_(std::move(type)) {}
  const std::string& Name() const { return name_; }
  const DirectoryEntryType& Type() const { return entryType_; }
  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;

 private:
  std::string name_;
  DirectoryEntryType entryType_;
};

class WritableFS {
 public:
  virtual ~WritableFS() = default;
  // A replacing move that has reached the disk when it returns.
  virtual Error MoveFileAtomic(std::string_view from, std::string_view to) = 0;
  // The entries sorted by the bytes of their names; a missing directory's error is IsNotExist.
  virtual Result<std::vector<DirectoryEntry>> ReadDirectoryEntries(std::string_view directory) = 0;
  // The file's bytes; destroying the reader closes the file.
  virtual Result<std::unique_ptr<io::Reader>> ReadFile(std::string_view path) = 0;
  virtual Error RemoveFile(std::string_view path) = 0;
  // Creates or truncates the file (and missing parent directories) and writes all of source; the
  // file's contents are on disk when it returns. A failure may leave a partial file behind.
  virtual Error WriteFile(std::string_view path, io::Reader& source) = 0;
};

inline constexpr unsigned kDirectoryPermissions = 0750;
inline constexpr unsigned kFilePermissions = 0640;

// WritableFS on a directory of the operating system. Paths are joined to the root as text and
// cleaned lexically. Directories it creates are flushed into their parents, so that a new "wal"
// survives a power loss together with its first batch.
class WritableDirFS : public WritableFS {
 public:
  explicit WritableDirFS(std::string rootPath) : rootPath_(std::move(rootPath)) {}

  Error MoveFileAtomic(std::string_view from, std::string_view to) override;
  Result<std::vector<DirectoryEntry>> ReadDirectoryEntries(std::string_view directory) override;
  Result<std::unique_ptr<io::Reader>> ReadFile(std::string_view path) override;
  Error RemoveFile(std::string_view path) override;
  Error WriteFile(std::string_view path, io::Reader& source) override;

 private:
  std::string Path(std::string_view relative) const;
  std::string rootPath_;
};

std::unique_ptr<WritableDirFS> NewWritableDirFS(std::string rootPath);

}  // namespace korvala::persistence::filesystemstore
