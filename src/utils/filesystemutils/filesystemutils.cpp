/*
 * Makes private scratch directories and measures space with direct POSIX calls, turning each
 * failure into an error that carries errno. CreateTemporaryDirectory takes its base from the
 * environment, tries random names until mkdir accepts one, and returns the path with a closure
 * that removes the tree. GetDiskUsage inspects the root itself and, for a directory, hands over to
 * the recursive AddDirectory, which adds to one total passed down by reference.
 */
#include "utils/filesystemutils/filesystemutils.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "old/fsutils/filepath.hpp"
#include "old/fsutils/fsutils.hpp"

namespace korvala::utils::filesystemutils {

namespace {

namespace fsutils = old::fsutils;

constexpr int kCreateAttempts = 10000;

Result<std::string> SystemTemporaryDirectory() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. A relative one is anchored to the working directory now, so
  // the result survives a later chdir: "relative" under /w gives /w/relative.
  std::string dir = (env != nullptr && *env != '\0') ? env : "/tmp";
  if (dir.starts_with('/')) return fsutils::Clean(dir);
  std::array<char, PATH_MAX> cwd;
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Unexpected(Error::FromErrno(errno, "getwd", ""));
  return fsutils::Join({cwd.data(), dir});
}

// ENOTDIR also means gone: a directory on the path was replaced by something else after it was
// inspected.
bool Vanished(int code) { return code == ENOENT || code == ENOTDIR; }

// Adds the sizes below dir (a directory already inspected) in lexical order. Only the walk's own
// root may not vanish.
Error AddDirectory(const std::string& dir, bool isRoot, uint64_t& total) {
  // O_NOFOLLOW keeps a directory swapped for a link since its lstat from leading the walk into
  // another tree.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Vanished(errno) && !isRoot ? Error() : Error::FromErrno(errno, "open", dir);
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    int code = errno;
    ::close(fd);
    return Error::FromErrno(code, "fdopendir", dir);
  }
  // All names are read and the stream closed before recursing, so a deep tree holds one descriptor
  // at a time.
  std::vector<std::string> names;
  int code = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      code = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  ::closedir(stream);
  if (code != 0) return Error::FromErrno(code, "readdirent", dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string child = fsutils::Join({dir, name});
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) {
      if (Vanished(errno)) continue;
      return Error::FromErrno(errno, "lstat", child);
    }
    if (S_ISDIR(st.st_mode)) {
      if (Error err = AddDirectory(child, false, total)) return err;
    } else {
      total += static_cast<uint64_t>(st.st_size);
    }
  }
  return Error();
}

}  // namespace

Result<TemporaryDirectory> CreateTemporaryDirectory() {
  auto base = SystemTemporaryDirectory();
  if (!base) return Unexpected(base.error());
  std::mt19937 generator{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    std::string path = fsutils::Join({*base, "temp" + std::to_string(static_cast<uint32_t>(generator()))});
    // The umask can only take bits away from 0700, so the directory is never more open than that.
    if (::mkdir(path.c_str(), 0700) != 0) {
      // Only a taken name is retried; the 10000th collision is returned as the error.
      if (errno == EEXIST && attempt + 1 < kCreateAttempts) continue;
      return Unexpected(Error::FromErrno(errno, "mkdir", path));
    }
    // A umask that took the owner's own bits away would leave a directory the run cannot use.
    if (::chmod(path.c_str(), 0700) != 0) {
      Error err = Error::FromErrno(errno, "chmod", path);
      ::rmdir(path.c_str());
      return Unexpected(err);
    }
    // The closure owns a copy of the path, so it works wherever the struct is moved.
    return TemporaryDirectory{path, [path] { return fsutils::RemoveAll(path); }};
  }
}

Result<int64_t> GetAvailableSpace(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return Unexpected(Error::FromErrno(errno, "statvfs", path));
  // f_bavail leaves out the blocks reserved for the superuser.
  unsigned __int128 bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  // The 128-bit product cannot overflow; anything above the int64_t maximum is reported as that
  // maximum.
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(bytes, kMax));
}

Result<uint64_t> GetDiskUsage(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Unexpected(Error::FromErrno(errno, "lstat", path));
  if (!S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  uint64_t total = 0;
  if (Error err = AddDirectory(path, true, total)) return Unexpected(err);
  return total;
}

}  // namespace korvala::utils::filesystemutils
