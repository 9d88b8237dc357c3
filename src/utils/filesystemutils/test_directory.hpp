// For tests only: a private directory that lives as long as the object, with small helpers to lay
// out and inspect files without going through the code under test.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "old/fsutils/fsutils.hpp"
#include "utils/filesystemutils/filesystemutils.hpp"

namespace korvala::utils::filesystemutils {

class TestDirectory {
 public:
  TestDirectory() {
    auto dir = CreateTemporaryDirectory();
    if (!dir) throw std::runtime_error(dir.error().Message());
    dir_ = std::move(*dir);
  }
  // A directory of its own below parent instead of below TMPDIR.
  explicit TestDirectory(const std::string& parent) {
    std::string path = parent + "/korvala-test-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
      throw std::runtime_error("cannot make a directory below " + parent + ": " + std::strerror(errno));
    }
    dir_ = TemporaryDirectory{path, [path] { return old::fsutils::RemoveAll(path); }};
  }
  ~TestDirectory() {
    // Tests may leave read-only directories behind; give the owner its bits back before removing.
    ::chmod(dir_.path.c_str(), 0700);
    (void)dir_.cleanup();
  }
  TestDirectory(const TestDirectory&) = delete;
  TestDirectory& operator=(const TestDirectory&) = delete;

  const std::string& Path() const { return dir_.path; }
  std::string operator/(const std::string& relative) const { return dir_.path + "/" + relative; }

  void Put(const std::string& relative, const std::string& content, mode_t mode = 0644) const {
    std::string path = *this / relative;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
    ::close(fd);
    ::chmod(path.c_str(), mode);
  }
  void MakeDir(const std::string& relative, mode_t mode = 0755) const {
    std::string path = *this / relative;
    if (::mkdir(path.c_str(), mode) != 0) throw std::runtime_error("cannot mkdir " + path + ": " + std::strerror(errno));
    ::chmod(path.c_str(), mode);  // past the umask
  }
  std::string Get(const std::string& relative) const {
    std::ifstream in(*this / relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool Exists(const std::string& relative) const {
    struct stat st;
    return ::lstat((*this / relative).c_str(), &st) == 0;
  }
  mode_t Mode(const std::string& relative) const {
    struct stat st;
    if (::lstat((*this / relative).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // The names in a directory below this one ("" for this one), sorted.
  std::vector<std::string> Names(const std::string& relative = "") const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(relative.empty() ? dir_.path.c_str() : (*this / relative).c_str());
    if (dir == nullptr) return names;
    while (dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  TemporaryDirectory dir_;
};

// Sets the process's umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Runs check in a child process with the IDs of "nobody", so that permission bits count although the
// tests may run as root; returns the child's exit status (0 when check held).
inline int RunAsNobody(const std::function<bool()>& check) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Where a test that acts as "nobody" can lay out its files: the private TMPDIR, unless a directory
// above it shuts other users out (a checkout below a home of mode 0700), then the system's /tmp.
// None when "nobody" may enter neither; the test skips then.
inline std::optional<std::string> DirectoryNobodyCanEnter() {
  const char* tmpdir = std::getenv("TMPDIR");
  for (std::string candidate : {std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp"), std::string("/tmp")}) {
    if (RunAsNobody([&] { return ::access(candidate.c_str(), X_OK) == 0; }) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace korvala::utils::filesystemutils
