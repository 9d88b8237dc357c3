/*
 * Renames a file over another, then flushes the target's directory; success means both steps
 * succeeded.
 */
#include "persistence/filesystemstore/atomic/atomic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/file_calls.hpp"
#include "old/fsutils/filepath.hpp"

namespace korvala::persistence::filesystemstore::atomic {

Error SyncDirectory(std::string_view path) {
  std::string p(path);
  // fsync needs a descriptor, so the directory is opened read-only; O_DIRECTORY refuses any other
  // kind of file.
  int fd = Sys().Open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", p);
  Error err;
  // errno is read before Close, which may change it.
  if (Sys().Fsync(fd) != 0) err = Error::FromErrno(errno, "sync", p);
  Sys().Close(fd);
  return err;
}

Error MoveFile(std::string_view from, std::string_view to) {
  std::string op = "replace " + std::string(from) + " " + std::string(to);
  // A C path ends at its first NUL, which would move some other file.
  if (from.find('\0') != std::string_view::npos || to.find('\0') != std::string_view::npos) {
    return Errorf("{}: {}", op, ErrnoText(EINVAL));
  }
  std::string f(from), t(to);
  if (Sys().Rename(f.c_str(), t.c_str()) != 0) return Error::FromErrno(errno, op, "");
  // A failure here comes after the rename, so the file already has its new name.
  if (Error err = SyncDirectory(old::fsutils::Dir(t))) return Wrap(err, op);
  return Error();
}

}  // namespace korvala::persistence::filesystemstore::atomic
