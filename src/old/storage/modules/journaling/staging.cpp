#include "old/storage/modules/journaling/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "old/fsutils/filepath.hpp"

namespace korvala::old::storage::modules::journaling {

namespace {

constexpr int kCreateAttempts = 10000;

std::string RandomDecimal() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(generator()));
}

Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Opens a new temporary file beside target; fails with the errno of the last attempt.
int OpenTemporary(const std::string& target, std::string& temporary) {
  auto [dir, name] = fsutils::Split(target);
  for (int attempt = 0;; ++attempt) {
    temporary = std::string(dir) + std::string(name) + RandomDecimal();
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST || attempt + 1 == kCreateAttempts) return fd;
  }
}

}  // namespace

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, std::string())) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, std::string());
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Result<StagedFile> StagedFile::Create(const std::string& target, std::string_view content, bool sync,
                                      SyncCounter& counter) {
  StagedFile staged;
  staged.target_ = target;
  std::string temporary;
  int fd = OpenTemporary(target, temporary);
  if (fd < 0 && errno == ENOENT) {
    std::string dir = fsutils::Dir(target);
    if (Error err = MakeDirectories(dir)) {
      return Unexpected(Wrapf(err, "failed to create directory {}: {}", Quote(dir), err));
    }
    fd = OpenTemporary(target, temporary);
  }
  if (fd < 0) return Unexpected(Errorf("failed to create temporary file: {}", Error::FromErrno(errno, "open", temporary)));
  staged.temporary_ = std::move(temporary);

  Error err = WriteAll(fd, content, staged.temporary_);
  if (err) err = Wrapf(err, "failed to write data to temporary file {}: {}", Quote(staged.temporary_), err);
  if (!err && sync) {
    counter.Add();
    if (::fsync(fd) != 0) {
      Error cause = Error::FromErrno(errno, "sync", staged.temporary_);
      err = Wrapf(cause, "failed to flush temporary file {}: {}", Quote(staged.temporary_), cause);
    }
  }
  if (::close(fd) != 0 && !err) {
    Error cause = Error::FromErrno(errno, "close", staged.temporary_);
    err = Wrapf(cause, "failed to close temporary file {}: {}", Quote(staged.temporary_), cause);
  }
  if (err) return Unexpected(err);
  return staged;
}

Error StagedFile::RenameOverTarget() {
  struct stat st;
  if (::stat(target_.c_str(), &st) == 0) {
    if (::chmod(temporary_.c_str(), st.st_mode & 07777) != 0) {
      Error err = Error::FromErrno(errno, "chmod", temporary_);
      return Wrapf(err, "failed to set filemode on temporary file {}: {}", Quote(temporary_), err);
    }
  } else if (errno != ENOENT) {
    Error err = Error::FromErrno(errno, "stat", target_);
    return Wrapf(err, "failed to stat existing file at destination {}: {}", Quote(target_), err);
  }
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    Error err = Error::FromErrno(errno, "replace", temporary_ + " " + target_);
    return Wrapf(err, "failed to replace {} with temporary file {}: {}", Quote(target_), Quote(temporary_), err);
  }
  temporary_.clear();
  return Error();
}

Error MakeDirectories(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno(ENOTDIR, "mkdir", path);
  }
  if (errno != ENOENT) return Error::FromErrno(errno, "stat", path);
  std::string parent = fsutils::Dir(path);
  if (parent != path) {
    if (Error err = MakeDirectories(parent)) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return Error::FromErrno(errno, "mkdir", path);
  return Error();
}

Error SyncDirectory(const std::string& path, SyncCounter& counter) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  Error err;
  counter.Add();
  if (::fsync(fd) != 0) err = Error::FromErrno(errno, "sync", path);
  ::close(fd);
  return err;
}

Error SyncFileSystem(const std::string& path, SyncCounter& counter) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  Error err;
  counter.Add();
  if (::syncfs(fd) != 0) err = Error::FromErrno(errno, "syncfs", path);
  ::close(fd);
  return err;
}

bool IsLeftoverOf(std::string_view name, std::string_view target) {
  if (target.empty() || name.size() <= target.size() || !name.starts_with(target)) return false;
  for (char c : name.substr(target.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace korvala::old::storage::modules::journaling
