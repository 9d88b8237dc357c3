// Every file and directory call the store makes on its data directory goes through FileCalls, so
// that a test can stand between the store and the disk (and cut the power). The default object
// calls the system directly; each call is one virtual call on a process-wide object, nothing more.
// The calls keep the system's contract: -1 (or a negative count) with errno set on failure.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace korvala {

class FileCalls {
 public:
  virtual ~FileCalls() = default;

  virtual int Open(const char* path, int flags, mode_t mode = 0);
  virtual int Close(int fd);
  virtual int Dup(int fd);
  virtual ssize_t Read(int fd, void* into, size_t size);
  virtual ssize_t PRead(int fd, void* into, size_t size, off_t offset);
  virtual ssize_t Write(int fd, const void* bytes, size_t size);
  virtual ssize_t PWrite(int fd, const void* bytes, size_t size, off_t offset);
  virtual int Ftruncate(int fd, off_t length);
  virtual int Fallocate(int fd, int mode, off_t offset, off_t length);
  virtual int Fsync(int fd);
  virtual int Fdatasync(int fd);
  virtual int Syncfs(int fd);
  virtual int Fstat(int fd, struct stat* st);
  virtual int Stat(const char* path, struct stat* st);
  virtual int Lstat(const char* path, struct stat* st);
  virtual int Fstatat(int dirfd, const char* name, struct stat* st, int flags);
  virtual int Statvfs(const char* path, struct statvfs* fs);
  // getdents64 into buffer: the bytes filled, 0 at the end.
  virtual ssize_t ReadDirectory(int fd, void* buffer, size_t size);
  virtual int Mkdir(const char* path, mode_t mode);
  virtual int Rmdir(const char* path);
  virtual int Unlink(const char* path);
  virtual int Rename(const char* from, const char* to);
  // Swaps two existing names in one step (renameat2 with RENAME_EXCHANGE).
  virtual int Exchange(const char* a, const char* b);
  virtual int Chmod(const char* path, mode_t mode);
  virtual int Access(const char* path, int mode);
};

namespace detail {
extern FileCalls* currentFileCalls;
}

// The calls in use; the system's unless a test installed others.
inline FileCalls& Sys() { return *detail::currentFileCalls; }

// Installs calls for the whole process (nullptr: the system's again). Only while no other thread
// makes file calls.
void UseFileCalls(FileCalls* calls);

// The entries of the directory open as fd, "." and ".." left out, in the order the system lists
// them; d_type may be DT_UNKNOWN. Returns the errno of a failed listing, or 0. The callback's false
// ends the listing.
int ForEachEntry(int fd, const std::function<bool(std::string_view name, unsigned char type)>& each);

}  // namespace korvala
