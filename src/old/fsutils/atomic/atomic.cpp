/*
 * Puts new content in place by way of a temporary file and a rename. WriteFile fills the temporary
 * file, syncs and closes it, gives it the target's mode and passes both names to Replace, which
 * ReplaceFile shares. Until the rename has happened, a guard object owns the temporary file, so an
 * early return needs no cleanup of its own. The order of sync, rename and directory sync must stay
 * as it is.
 */
#include "old/fsutils/atomic/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits.h>
#include <random>
#include <string>
#include <utility>

#include "base/file_calls.hpp"
#include "old/fsutils/filepath.hpp"

namespace korvala::old::fsutils::atomic {

Error SyncDirectory(const std::string& dir) {
  int fd = Sys().Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", dir);
  Error err;
  // The error is built before Close, which may change errno.
  if (Sys().Fsync(fd) != 0) err = Error::FromErrno(errno, "sync", dir);
  Sys().Close(fd);
  return err;
}

namespace {

constexpr int kCreateAttempts = 10000;

// Each thread has its own generator, so no lock is needed. Two threads may still draw the same
// number; the exclusive create in WriteFile settles that.
std::string RandomDecimal() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(generator()));
}


// The rename and its syncs; renamed tells whether from is gone, also when a sync failed afterwards.
Error Replace(const std::string& from, const std::string& to, bool& renamed) {
  renamed = false;
  if (Sys().Rename(from.c_str(), to.c_str()) != 0) {
    // Saved first, because building the message text allocates and may change errno.
    int code = errno;
    return Error::FromErrno(code, "replace", from + " " + to);
  }
  renamed = true;
  std::string toDir = Dir(to);
  std::string fromDir = Dir(from);
  Error err = SyncDirectory(toDir);
  // A move from a/x to b/y changes two directories, so both need a sync; within one directory the
  // second would repeat the first.
  if (!err && fromDir != toDir) err = SyncDirectory(fromDir);
  if (err) return Wrap(err, "replace " + from + " " + to);
  return Error();
}

Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
  // A write may take only part of the bytes: of 10 with n = 4, the last 6 go into the next call.
  // EINTR took nothing, so the same bytes are tried again.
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

// Closes the descriptor and, unless the file was handed over, removes it on every way out.
struct TemporaryFile {
  std::string path;
  // -1 means there is no descriptor to close.
  int fd = -1;
  bool handedOver = false;

  ~TemporaryFile() {
    if (fd >= 0) Sys().Close(fd);
    if (!handedOver) Sys().Unlink(path.c_str());
  }
};

}  // namespace

Error WriteFile(std::string_view path, io::Reader& reader) {
  auto [dirPart, name] = Split(path);
  std::string dir(dirPart);
  // A bare name such as "x.json" has no directory part, so the working directory is spelled out;
  // "sub/x.json" stays relative.
  if (dir.empty()) {
    std::array<char, PATH_MAX> cwd;
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      Error cause = Error::FromErrno(errno, "getwd", "");
      return Errorf("failed to get working directory to determine the location of the given relative path {}: {}",
                    Quote(name), cause);
    }
    dir = cwd.data();
  }

  TemporaryFile temp;
  for (int attempt = 0;; ++attempt) {
    // The temporary file sits beside the target because a rename cannot cross file systems.
    std::string candidate = Join({dir, std::string(name) + RandomDecimal()});
    // O_EXCL makes a name already in use fail with EEXIST, so another writer's file is never
    // opened here.
    int fd = Sys().Open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp.path = std::move(candidate);
      temp.fd = fd;
      break;
    }
    // Only a taken name is worth another draw. Other errors, and the last of the 10000 attempts,
    // end the loop.
    if (errno != EEXIST || attempt + 1 == kCreateAttempts) {
      Error cause = Error::FromErrno(errno, "open", candidate);
      temp.handedOver = true;  // nothing of ours to remove
      return Errorf("failed to create temporary file: {}", cause);
    }
  }

  std::array<char, 32 * 1024> buffer;
  for (;;) {
    auto n = reader.Read(buffer);
    if (!n) return Wrapf(n.error(), "failed to write data to temporary file {}: {}", Quote(temp.path), n.error());
    if (*n == 0) break;
    if (Error err = WriteAll(temp.fd, std::string_view(buffer.data(), *n), temp.path)) {
      return Wrapf(err, "failed to write data to temporary file {}: {}", Quote(temp.path), err);
    }
  }
  // Must come before the rename, or a power cut could leave the target's name on content that
  // never reached the disk.
  if (Sys().Fsync(temp.fd) != 0) {
    Error err = Error::FromErrno(errno, "sync", temp.path);
    return Wrapf(err, "failed to flush temporary file {}: {}", Quote(temp.path), err);
  }
  // The guard forgets the descriptor before Close, so that a failing Close is not followed by a
  // second one on a number that may already be in use again.
  int fd = std::exchange(temp.fd, -1);
  if (Sys().Close(fd) != 0) {
    Error err = Error::FromErrno(errno, "close", temp.path);
    return Wrapf(err, "failed to close temporary file {}: {}", Quote(temp.path), err);
  }

  std::string target(path);
  struct stat st;
  // The mask drops the file type: 0100640 becomes 0640. With no target, the 0600 from the create
  // stays.
  if (Sys().Stat(target.c_str(), &st) == 0) {
    if (Sys().Chmod(temp.path.c_str(), st.st_mode & 07777) != 0) {
      Error err = Error::FromErrno(errno, "chmod", temp.path);
      return Wrapf(err, "failed to set filemode on temporary file {}: {}", Quote(temp.path), err);
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {
    Error err = Error::FromErrno(errno, "stat", target);
    return Wrapf(err, "failed to stat existing file at destination {}: {}", Quote(target), err);
  }

  bool renamed = false;
  Error err = Replace(temp.path, target, renamed);
  // Follows the rename and not err: when a directory sync fails after the rename, the temporary
  // name is gone and must not be unlinked.
  temp.handedOver = renamed;
  if (err) return Wrapf(err, "failed to replace {} with temporary file {}: {}", Quote(target), Quote(temp.path), err);
  return Error();
}

// On failure from is not removed, and its content is not synced here; that is up to the caller.
Error ReplaceFile(std::string_view from, std::string_view to) {
  bool renamed = false;
  return Replace(std::string(from), std::string(to), renamed);
}

}  // namespace korvala::old::fsutils::atomic
