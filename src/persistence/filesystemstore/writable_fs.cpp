/*
 * Carries out the store's file operations with POSIX calls made through Sys(). Relative paths are
 * joined to the root, and failures come back as an Error built from errno, the operation and the
 * full path. To persist a batch, WriteFile first creates missing directories and flushes the
 * contents under one name, and MoveFileAtomic then puts the file under its final name. The order
 * matters: a move before the flush could expose a name whose contents are not yet on disk.
 */
#include "persistence/filesystemstore/writable_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "base/file_calls.hpp"
#include "old/fsutils/filepath.hpp"
#include "persistence/filesystemstore/atomic/atomic.hpp"

namespace korvala::persistence::filesystemstore {

namespace {

constexpr size_t kCopyBufferSize = 65536;

// System calls take C strings, which end at the first NUL. Without this check the path "a\0b"
// would act on the file "a".
Error RefuseNul(const std::string& op, const std::string& path) {
  if (path.find('\0') == std::string::npos) return Error();
  return Error::FromErrno(EINVAL, op, path);
}

// Takes over an open descriptor from ReadFile; nothing else may close it.
class FileReader : public io::Reader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { Sys().Close(fd_); }
  Result<size_t> Read(std::span<char> into) override { return io::FdReader(fd_).Read(into); }

 private:
  int fd_;
};

// Creates dir and its missing parents, flushing each new directory's parent so the new entry is
// durable too.
Error MakeDirectories(const std::string& dir) {
  // Collects missing directories from the deepest upwards, then creates them in reverse. With
  // /data present and /data/x/wal wanted, the list is /data/x/wal, /data/x; x is made and /data
  // flushed, then wal is made and /data/x flushed.
  std::vector<std::string> missing;
  std::string current = dir;
  for (;;) {
    struct stat st;
    if (Sys().Stat(current.c_str(), &st) == 0) break;
    if (errno != ENOENT) break;  // let mkdir report it
    missing.push_back(current);
    std::string parent = old::fsutils::Dir(current);
    // At the top of a path Dir returns its argument, which would otherwise loop forever.
    if (parent == current) break;
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because someone else may have created the directory since the stat. Its
    // parent is flushed all the same, as that creator may not have done so.
    if (Sys().Mkdir(it->c_str(), kDirectoryPermissions) != 0 && errno != EEXIST) {
      return Error::FromErrno(errno, "mkdir", *it);
    }
    if (Error err = atomic::SyncDirectory(old::fsutils::Dir(*it))) return err;
  }
  return Error();
}

// A write may take fewer bytes than offered, so the written prefix is dropped and the rest offered
// again. EINTR means nothing was written, and the same bytes are retried.
Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = Sys().Write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

std::unique_ptr<WritableDirFS> NewWritableDirFS(std::string rootPath) {
  return std::make_unique<WritableDirFS>(std::move(rootPath));
}

std::string WritableDirFS::Path(std::string_view relative) const { return old::fsutils::Join({rootPath_, relative}); }

Error WritableDirFS::MoveFileAtomic(std::string_view from, std::string_view to) {
  return atomic::MoveFile(Path(from), Path(to));
}

Result<std::vector<DirectoryEntry>> WritableDirFS::ReadDirectoryEntries(std::string_view directory) {
  std::string path = Path(directory);
  if (Error err = RefuseNul("open", path)) return Unexpected(err);
  int fd = Sys().Open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected(Error::FromErrno(errno, "open", path));
  std::vector<DirectoryEntry> entries;
  Error failure;
  int code = ForEachEntry(fd, [&](std::string_view name, unsigned char type) {
    bool isDirectory = type == DT_DIR;
    // Some file systems do not report entry types, so the entry is looked up relative to fd, which
    // must stay open until the walk ends. If the lookup fails, the entry is listed as a file.
    if (type == DT_UNKNOWN) {
      // Links are not followed: a link to a directory is listed as a file.
      struct stat st;
      isDirectory = Sys().Fstatat(fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::string(name),
                         DirectoryEntryType(isDirectory ? kDirectoryEntryDirectory : kDirectoryEntryFile));
    return true;
  });
  // Entries gathered before a failure are discarded, so that a partial listing cannot pass for a
  // complete one.
  if (code != 0) failure = Error::FromErrno(code, "readdirent", path);
  Sys().Close(fd);
  if (failure) return Unexpected(failure);
  // The system returns entries in no particular order, while the store depends on name order to
  // load batches by ID.
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.Name() < b.Name(); });
  return entries;
}

Result<std::unique_ptr<io::Reader>> WritableDirFS::ReadFile(std::string_view relative) {
  std::string path = Path(relative);
  if (Error err = RefuseNul("open", path)) return Unexpected(err);
  int fd = Sys().Open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(Error::FromErrno(errno, "open", path));
  return std::unique_ptr<io::Reader>(std::make_unique<FileReader>(fd));
}

Error WritableDirFS::RemoveFile(std::string_view relative) {
  std::string path = Path(relative);
  if (Error err = RefuseNul("remove", path)) return err;
  // remove(3): a file, or else an empty directory.
  if (Sys().Unlink(path.c_str()) != 0 && (errno != EISDIR || Sys().Rmdir(path.c_str()) != 0)) {
    return Error::FromErrno(errno, "remove", path);
  }
  return Error();
}

Error WritableDirFS::WriteFile(std::string_view relative, io::Reader& source) {
  std::string path = Path(relative);
  if (Error err = RefuseNul("open", path)) return err;
  std::string dir = old::fsutils::Dir(path);
  struct stat st;
  // Only a missing directory is handled here; other stat failures are left for the open below to
  // report.
  if (Sys().Stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (Error err = MakeDirectories(dir)) return err;
  }
  int fd = Sys().Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFilePermissions);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  // Closes the descriptor on each return below, including those from a failing source or write.
  struct Closer {
    int fd;
    ~Closer() { Sys().Close(fd); }
  } closer{fd};
  std::array<char, kCopyBufferSize> buffer;
  for (;;) {
    auto n = source.Read(buffer);
    // The source's own error is passed on unchanged, so the caller can tell it from a disk error.
    if (!n) return n.error();
    if (*n == 0) break;
    if (Error err = WriteAll(fd, std::string_view(buffer.data(), *n), path)) return err;
  }
  // The file's size changes with its contents, so fdatasync writes the metadata that matters.
  if (Sys().Fdatasync(fd) != 0) return Error::FromErrno(errno, "sync", path);
  return Error();
}

}  // namespace korvala::persistence::filesystemstore
