#include "old/transactions/write_through.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file_calls.hpp"
#include "old/fsutils/filepath.hpp"
#include "old/fsutils/fsutils.hpp"

namespace korvala::old::transactions {

namespace {

FileInfo ToFileInfo(std::string name, const struct stat& st) {
  FileInfo info;
  info.name = std::move(name);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.modTime.seconds = st.st_mtim.tv_sec;
  info.modTime.nanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  info.isDir = S_ISDIR(st.st_mode);
  return info;
}

// The last element of a cleaned path, as a stat of it names the result.
std::string BaseName(const std::string& cleaned) {
  if (cleaned == "/") return "/";
  return std::string(fsutils::Split(cleaned).file);
}

}  // namespace

Error WriteThrough::Mkdir(std::string_view path) {
  std::string abs = directory_->GetAbsolutePath(path);
  if (Sys().Mkdir(abs.c_str(), 0755) != 0) return Error::FromErrno(errno, "mkdir", abs);
  return Error();
}

Result<std::vector<FileInfo>> WriteThrough::ReadDir(std::string_view path) { return List(path, true); }

Result<std::vector<FileInfo>> WriteThrough::ListDir(std::string_view path) { return List(path, false); }

Result<std::vector<FileInfo>> WriteThrough::List(std::string_view path, bool stat) {
  std::string abs = directory_->GetAbsolutePath(path);
  int fd = Sys().Open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected(Error::FromErrno(errno, "open", abs));
  // getdents64 straight into a buffer: readdir's stream would cost an fstat and an fcntl more per
  // directory, which the integrity checks pay tens of thousands of times.
  std::vector<FileInfo> entries;
  Error err;
  alignas(8) char buffer[32 * 1024];
  for (;;) {
    ssize_t n = Sys().ReadDirectory(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::FromErrno(errno, "readdirent", abs);
      break;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      if (!stat && entry->d_type != DT_UNKNOWN) {
        FileInfo& info = entries.emplace_back();
        info.name = entry->d_name;
        info.mode = DTTOIF(entry->d_type);
        info.isDir = entry->d_type == DT_DIR;
        continue;
      }
      struct stat st;
      if (Sys().Fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Removed between the listing and the look: it is no longer an entry.
        int code = errno;
        if (code == ENOENT) continue;
        err = Error::FromErrno(code, "lstat", abs + "/" + entry->d_name);
        break;
      }
      entries.push_back(ToFileInfo(entry->d_name, st));
    }
    if (err) break;
  }
  Sys().Close(fd);
  if (err) return Unexpected(err);
  // std::string compares as unsigned bytes.
  std::sort(entries.begin(), entries.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return entries;
}

Result<std::string> WriteThrough::ReadFile(std::string_view path) {
  std::string abs = directory_->GetAbsolutePath(path);
  int fd = Sys().Open(abs.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(Error::FromErrno(errno, "open", abs));
  struct stat st;
  size_t expected = Sys().Fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
  // Once the size fstat gave has come, the reading ends without another call to see the end; an
  // empty file or one fstat cannot size is read until read says the end.
  // The room is not zeroed first: read fills it, and what it does not fill is cut off below. A read
  // of every events file in the store would otherwise clear as many bytes as it reads.
  std::string content;
  auto room = [&content](size_t n) { content.resize_and_overwrite(n, [](char*, size_t size) { return size; }); };
  room(expected + 1);
  size_t used = 0;
  Error err;
  for (;;) {
    if (used == content.size()) room(content.size() < 64 * 1024 ? 64 * 1024 : content.size() * 2);
    ssize_t n = Sys().Read(fd, content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::FromErrno(errno, "read", abs);
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (expected > 0 && used == expected) break;
  }
  Sys().Close(fd);
  if (err) return Unexpected(err);
  content.resize(used);
  return content;
}

Error WriteThrough::Remove(std::string_view path) {
  std::string abs = directory_->GetAbsolutePath(path);
  if (Sys().Unlink(abs.c_str()) == 0) return Error();
  int unlinkCode = errno;
  if (Sys().Rmdir(abs.c_str()) == 0) return Error();
  int rmdirCode = errno;
  // unlink of a directory fails with EISDIR or EPERM, rmdir of a file with ENOTDIR; the call that
  // matched the path's kind carries the error that means something.
  return Error::FromErrno(rmdirCode == ENOTDIR ? unlinkCode : rmdirCode, "remove", abs);
}

Error WriteThrough::RemoveAll(std::string_view path) { return fsutils::RemoveAll(directory_->GetAbsolutePath(path)); }

Result<FileInfo> WriteThrough::Stat(std::string_view path) {
  std::string abs = directory_->GetAbsolutePath(path);
  struct stat st;
  if (Sys().Stat(abs.c_str(), &st) != 0) return Unexpected(Error::FromErrno(errno, "stat", abs));
  return ToFileInfo(BaseName(abs), st);
}

Error WriteThrough::WriteFile(std::string_view path, std::string content) {
  std::string abs = directory_->GetAbsolutePath(path);
  // Rewritten in place, only the pages that differ: truncating first would free the file's blocks
  // (and, on a disk mounted with discard, trim them) only to allocate them again, and a restore
  // rewrites the same files hundreds of thousands of times.
  int fd = Sys().Open(abs.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error::FromErrno(errno, "open", abs);
  Error err;
  struct stat st;
  size_t oldSize = Sys().Fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
  const size_t common = std::min(oldSize, content.size());
  thread_local std::string old;
  if (old.size() < common) old.resize(common);
  size_t have = 0;
  while (have < common) {
    ssize_t n = Sys().PRead(fd, old.data() + have, common - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // unreadable or shorter than fstat said: written over in full below
    have += static_cast<size_t>(n);
  }
  constexpr size_t kPage = 4096;
  for (size_t at = 0; at < content.size() && !err;) {
    size_t length = std::min(kPage, content.size() - at);
    if (at + length <= have && std::memcmp(old.data() + at, content.data() + at, length) == 0) {
      at += length;
      continue;
    }
    // One write for the run of differing pages that starts here.
    size_t end = at + length;
    while (end < content.size()) {
      size_t next = std::min(kPage, content.size() - end);
      if (end + next <= have && std::memcmp(old.data() + end, content.data() + end, next) == 0) break;
      end += next;
    }
    while (at < end) {
      ssize_t n = Sys().PWrite(fd, content.data() + at, end - at, static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        err = Error::FromErrno(errno, "write", abs);
        break;
      }
      at += static_cast<size_t>(n);
    }
  }
  if (!err && oldSize > content.size() && Sys().Ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
    err = Error::FromErrno(errno, "truncate", abs);
  }
  if (Sys().Close(fd) != 0 && !err) err = Error::FromErrno(errno, "close", abs);
  return err;
}

}  // namespace korvala::old::transactions
