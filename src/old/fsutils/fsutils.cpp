#include "old/fsutils/fsutils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/file_calls.hpp"

namespace korvala::old::fsutils {

namespace {

bool IsMissing(int code) { return code == ENOENT || code == ENOTDIR; }

// The names in a directory opened without following a link at its own place, "." and ".." left out.
Result<std::vector<std::string>> ListNames(const std::string& path) {
  int fd = Sys().Open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Unexpected(Error::FromErrno(errno, "open", path));
  std::vector<std::string> names;
  int code = ForEachEntry(fd, [&](std::string_view name, unsigned char) {
    names.emplace_back(name);
    return true;
  });
  Sys().Close(fd);
  if (code != 0) return Unexpected(Error::FromErrno(code, "readdirent", path));
  return names;
}

}  // namespace

bool IsWritable(const std::string& path) {
  struct stat st;
  if (Sys().Stat(path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  if (!IsMissing(errno)) return false;
  if (Split(path).file.empty()) return false;  // "" or "dir/": no name a file could take
  std::string parent = Dir(path);
  if (Sys().Stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The effective IDs decide, as they would for the create that this probe stands in for.
  return Sys().Access(parent.c_str(), W_OK | X_OK) == 0;
}

bool IsRemovable(const std::string& path) {
  struct stat st;
  if (Sys().Stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  int fd = Sys().Open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool empty = true;
  int code = ForEachEntry(fd, [&](std::string_view, unsigned char) { return empty = false; });
  Sys().Close(fd);
  return empty && code == 0;  // one that could not be listed to the end is not known to be empty
}

Error RemoveAll(const std::string& path) {
  if (path.empty()) return Error();
  // Removing "x/." would remove the directory one is standing in under another name.
  if (path == "." || path.ends_with("/.")) return Error::FromErrno(EINVAL, "RemoveAll", path);
  struct stat st;
  if (Sys().Lstat(path.c_str(), &st) != 0) {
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
    if (Sys().Rmdir(path.c_str()) != 0 && !IsMissing(errno)) return Error::FromErrno(errno, "unlinkat", path);
    return Error();
  }
  if (Sys().Unlink(path.c_str()) != 0 && !IsMissing(errno)) return Error::FromErrno(errno, "unlinkat", path);
  return Error();
}

}  // namespace korvala::old::fsutils
