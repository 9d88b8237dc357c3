#include "old/fsutils/fsutils.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace korvala::old::fsutils {

namespace {

bool IsMissing(int code) { return code == ENOENT || code == ENOTDIR; }

// The names in a directory opened without following a link at its own place, "." and ".." left out.
Result<std::vector<std::string>> ListNames(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Unexpected(Error::FromErrno(errno, "open", path));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int code = errno;
    ::close(fd);
    return Unexpected(Error::FromErrno(code, "fdopendir", path));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  int code = errno;
  ::closedir(dir);
  if (code != 0) return Unexpected(Error::FromErrno(code, "readdirent", path));
  return names;
}

}  // namespace

bool IsWritable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  if (!IsMissing(errno)) return false;
  if (Split(path).file.empty()) return false;  // "" or "dir/": no name a file could take
  std::string parent = Dir(path);
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The effective IDs decide, as they would for the create that this probe stands in for.
  return ::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool IsRemovable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool empty = true;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) empty = false;  // could not be listed to the end
      break;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

Error RemoveAll(const std::string& path) {
  if (path.empty()) return Error();
  // Removing "x/." would remove the directory one is standing in under another name.
  if (path == "." || path.ends_with("/.")) return Error::FromErrno(EINVAL, "RemoveAll", path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (IsMissing(errno)) return Error();
    return Error::FromErrno(errno, "lstat", path);
  }
  if (S_ISDIR(st.st_mode)) {
    auto names = ListNames(path);
    if (!names) {
      if (IsMissing(names.error().Code())) return Error();
      return names.error();
    }
    for (const std::string& name : *names) {
      std::string child = path;
      if (!child.ends_with('/')) child += '/';
      child += name;
      if (Error err = RemoveAll(child)) return err;
    }
    if (::rmdir(path.c_str()) != 0 && !IsMissing(errno)) return Error::FromErrno(errno, "unlinkat", path);
    return Error();
  }
  if (::unlink(path.c_str()) != 0 && !IsMissing(errno)) return Error::FromErrno(errno, "unlinkat", path);
  return Error();
}

}  // namespace korvala::old::fsutils
