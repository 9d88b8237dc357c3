/*
 * Forwards file and directory operations to the system, one call each, behind an object that can
 * be swapped for the whole process. Sys() follows a pointer that starts at the built-in object,
 * and UseFileCalls redirects it. The forwarders neither retry nor translate errors, so an
 * interrupted call comes back to the caller with errno set. ForEachEntry is built on top of them:
 * it goes through Sys() and handles EINTR itself.
 */
#include "base/file_calls.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace korvala {

int FileCalls::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FileCalls::Close(int fd) { return ::close(fd); }
int FileCalls::Dup(int fd) { return ::dup(fd); }
ssize_t FileCalls::Read(int fd, void* into, size_t size) { return ::read(fd, into, size); }
ssize_t FileCalls::PRead(int fd, void* into, size_t size, off_t offset) { return ::pread(fd, into, size, offset); }
ssize_t FileCalls::Write(int fd, const void* bytes, size_t size) { return ::write(fd, bytes, size); }
ssize_t FileCalls::PWrite(int fd, const void* bytes, size_t size, off_t offset) {
  return ::pwrite(fd, bytes, size, offset);
}
int FileCalls::Ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int FileCalls::Fallocate(int fd, int mode, off_t offset, off_t length) { return ::fallocate(fd, mode, offset, length); }
int FileCalls::Fsync(int fd) { return ::fsync(fd); }
int FileCalls::Fdatasync(int fd) { return ::fdatasync(fd); }
int FileCalls::Syncfs(int fd) { return ::syncfs(fd); }
int FileCalls::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int FileCalls::Stat(const char* path, struct stat* st) { return ::stat(path, st); }
int FileCalls::Lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int FileCalls::Fstatat(int dirfd, const char* name, struct stat* st, int flags) {
  return ::fstatat(dirfd, name, st, flags);
}
int FileCalls::Statvfs(const char* path, struct statvfs* fs) { return ::statvfs(path, fs); }
// syscall() turns a kernel error into -1 with errno set, so this raw call fails like the wrappers
// around it.
ssize_t FileCalls::ReadDirectory(int fd, void* buffer, size_t size) {
  return static_cast<ssize_t>(::syscall(SYS_getdents64, fd, buffer, size));
}
int FileCalls::Mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int FileCalls::Rmdir(const char* path) { return ::rmdir(path); }
int FileCalls::Unlink(const char* path) { return ::unlink(path); }
int FileCalls::Rename(const char* from, const char* to) { return ::rename(from, to); }
int FileCalls::Exchange(const char* a, const char* b) { return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE); }
int FileCalls::Chmod(const char* path, mode_t mode) { return ::chmod(path, mode); }
// AT_EACCESS checks with the effective user and group IDs; plain access() would use the real ones.
int FileCalls::Access(const char* path, int mode) { return ::faccessat(AT_FDCWD, path, mode, AT_EACCESS); }

namespace {
FileCalls systemCalls;
}

namespace detail {
// Initialised from an address constant, so Sys() already works while other files' static objects
// are being constructed.
FileCalls* currentFileCalls = &systemCalls;
}

// Only the pointer is kept: the caller still owns calls and must keep it alive until another
// object is installed.
void UseFileCalls(FileCalls* calls) { detail::currentFileCalls = calls != nullptr ? calls : &systemCalls; }

int ForEachEntry(int fd, const std::function<bool(std::string_view name, unsigned char type)>& each) {
  // The kernel writes variable-length records here that are read in place as dirent64, hence the
  // 8-byte alignment.
  alignas(8) char buffer[32 * 1024];
  for (;;) {
    ssize_t n = Sys().ReadDirectory(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      // Advancing before the name checks lets continue move on to the next record. Records of 24
      // and 32 bytes give n = 56, and at goes 0, 24, 56.
      at += entry->d_reclen;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      // The name points into buffer, which the next ReadDirectory overwrites, so a callback must
      // copy what it keeps. Stopping early returns 0, just like a complete listing.
      if (!each(entry->d_name, entry->d_type)) return 0;
    }
  }
}

}  // namespace korvala
