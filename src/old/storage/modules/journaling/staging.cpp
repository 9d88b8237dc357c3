/*
 * Puts file content on disk for the journal and makes it durable. A StagedFile is filled under a
 * temporary name beside its target by Create or Reuse, then takes the target's place through
 * ExchangeWithTarget or RenameOverTarget; if dropped before that, it removes the temporary.
 * OverwriteInPlace instead changes the pages that differ in the existing file and hands back an
 * open descriptor, unsynced. Such descriptors, and directories whose entries changed, can be given
 * to SyncPool, whose threads share one queue under mu_ and keep the first error for Wait. System
 * calls go through Sys().
 */
#include "old/storage/modules/journaling/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <random>
#include <utility>

#include "base/file_calls.hpp"
#include "base/wait_profile.hpp"
#include "old/fsutils/filepath.hpp"

namespace korvala::old::storage::modules::journaling {

namespace {

// Bounds the retries when random names keep colliding with existing files.
constexpr int kCreateAttempts = 10000;

// Digits only, at most ten of them, which is the suffix IsLeftoverOf recognises; change both
// together. The generator is per thread, so no lock is needed.
std::string RandomDecimal() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(generator()));
}

// A write may take fewer bytes than asked for, so the rest is offered again until none is left.
// The path serves the error text alone.
Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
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

// Opens a new temporary file beside target; fails with the errno of the last attempt.
int OpenTemporary(const std::string& target, std::string& temporary) {
  auto [dir, name] = fsutils::Split(target);
  for (int attempt = 0;; ++attempt) {
    temporary = std::string(dir) + std::string(name) + RandomDecimal();
    // O_EXCL makes the call fail rather than open a file that is already there, so two writers
    // cannot share a temporary. Keeping it in the target's directory lets the later rename stay
    // within one file system.
    int fd = Sys().Open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name collision is worth another try; any other error returns at once with errno
    // intact for the caller.
    if (fd >= 0 || errno != EEXIST || attempt + 1 == kCreateAttempts) return fd;
  }
}

}  // namespace

// An empty temporary_ means there is nothing to remove. A plain move leaves a string in an
// unspecified state, so the source is emptied explicitly, or both objects could unlink the same
// file.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, std::string())) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is given up, so its temporary goes before the other's name is taken
    // over.
    if (!temporary_.empty()) Sys().Unlink(temporary_.c_str());
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, std::string());
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (!temporary_.empty()) Sys().Unlink(temporary_.c_str());
}

Result<StagedFile> StagedFile::Create(const std::string& target, std::string_view content, bool sync,
                                      SyncCounter& counter) {
  StagedFile staged;
  staged.target_ = target;
  std::string temporary;
  int fd = OpenTemporary(target, temporary);
  // ENOENT here means the target's directory is missing: it is made, and the open is tried once
  // more.
  if (fd < 0 && errno == ENOENT) {
    std::string dir = fsutils::Dir(target);
    if (Error err = MakeDirectories(dir)) {
      return Unexpected(Wrapf(err, "failed to create directory {}: {}", Quote(dir), err));
    }
    fd = OpenTemporary(target, temporary);
  }
  if (fd < 0) return Unexpected(Errorf("failed to create temporary file: {}", Error::FromErrno(errno, "open", temporary)));
  // Set only after the open succeeded, so the destructor never unlinks a name this call did not
  // create. From here on an error return removes the file.
  staged.temporary_ = std::move(temporary);

  Error err = WriteAll(fd, content, staged.temporary_);
  if (err) err = Wrapf(err, "failed to write data to temporary file {}: {}", Quote(staged.temporary_), err);
  if (!err && sync) {
    counter.Add();
    if (Sys().Fsync(fd) != 0) {
      Error cause = Error::FromErrno(errno, "sync", staged.temporary_);
      err = Wrapf(cause, "failed to flush temporary file {}: {}", Quote(staged.temporary_), cause);
    }
  }
  // Closed on failure too, so the descriptor does not leak. Its own error counts only when nothing
  // failed earlier, since the first cause is the useful one.
  if (Sys().Close(fd) != 0 && !err) {
    Error cause = Error::FromErrno(errno, "close", staged.temporary_);
    err = Wrapf(cause, "failed to close temporary file {}: {}", Quote(staged.temporary_), cause);
  }
  if (err) return Unexpected(err);
  return staged;
}

Result<StagedFile> StagedFile::Reuse(const std::string& spare, const std::string& target, std::string_view content,
                                     bool sync, SyncCounter& counter) {
  // Opened without O_TRUNC, so the spare's existing blocks are written over. O_NOFOLLOW refuses a
  // symbolic link. If the open fails, the spare is left alone; after it, any failure removes the
  // spare.
  int fd = Sys().Open(spare.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Unexpected(Error::FromErrno(errno, "open", spare));
  StagedFile staged;
  staged.target_ = target;
  staged.temporary_ = spare;  // removed when dropped, as a new one would be
  Error err = WriteAll(fd, content, spare);
  // Cuts off what the spare held beyond the new content: with 10 old bytes and 4 new ones, bytes 4
  // to 9 would otherwise remain at the end.
  if (!err && Sys().Ftruncate(fd, static_cast<off_t>(content.size())) != 0) err = Error::FromErrno(errno, "truncate", spare);
  if (err) err = Wrapf(err, "failed to write data to temporary file {}: {}", Quote(spare), err);
  if (!err && sync) {
    counter.Add();
    // Fdatasync leaves out metadata such as timestamps but still flushes a changed size, which is
    // needed to read the content back.
    if (Sys().Fdatasync(fd) != 0) {
      Error cause = Error::FromErrno(errno, "sync", spare);
      err = Wrapf(cause, "failed to flush temporary file {}: {}", Quote(spare), cause);
    }
  }
  if (Sys().Close(fd) != 0 && !err) {
    Error cause = Error::FromErrno(errno, "close", spare);
    err = Wrapf(cause, "failed to close temporary file {}: {}", Quote(spare), cause);
  }
  if (err) return Unexpected(err);
  return staged;
}

// Swaps the two names, so the old content survives under the temporary's name, and returns that
// name. An empty optional means the target was missing or was plainly replaced, and no old file is
// left over.
Result<std::optional<std::string>> StagedFile::ExchangeWithTarget() {
  struct stat target;
  if (Sys().Stat(target_.c_str(), &target) != 0) {
    if (errno != ENOENT) {
      Error err = Error::FromErrno(errno, "stat", target_);
      return Unexpected(Wrapf(err, "failed to stat existing file at destination {}: {}", Quote(target_), err));
    }
    if (Error err = RenameOverTarget()) return Unexpected(err);
    return std::optional<std::string>();
  }
  struct stat mine;
  if (Sys().Stat(temporary_.c_str(), &mine) != 0) {
    Error err = Error::FromErrno(errno, "stat", temporary_);
    return Unexpected(Wrapf(err, "failed to stat temporary file {}: {}", Quote(temporary_), err));
  }
  // The mode is read from the temporary rather than assumed, as a reused spare may carry any. It
  // is set before the swap, so the target never appears with the wrong permissions.
  if ((mine.st_mode & 07777) != (target.st_mode & 07777) && Sys().Chmod(temporary_.c_str(), target.st_mode & 07777) != 0) {
    Error err = Error::FromErrno(errno, "chmod", temporary_);
    return Unexpected(Wrapf(err, "failed to set filemode on temporary file {}: {}", Quote(temporary_), err));
  }
  if (Sys().Exchange(temporary_.c_str(), target_.c_str()) != 0) {
    // No swap on this file system (or the target went away meanwhile): a plain replacement.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ENOENT) {
      if (Error err = RenameOverTarget()) return Unexpected(err);
      return std::optional<std::string>();
    }
    Error err = Error::FromErrno(errno, "replace", temporary_ + " " + target_);
    return Unexpected(
        Wrapf(err, "failed to replace {} with temporary file {}: {}", Quote(target_), Quote(temporary_), err));
  }
  // The name now belongs to the old file, which passes to the caller; emptying temporary_ keeps
  // the destructor from deleting it.
  return std::optional<std::string>(std::exchange(temporary_, std::string()));
}

Error StagedFile::RenameOverTarget() {
  struct stat st;
  if (Sys().Stat(target_.c_str(), &st) == 0) {
    if ((st.st_mode & 07777) != 0600 && Sys().Chmod(temporary_.c_str(), st.st_mode & 07777) != 0) {
      Error err = Error::FromErrno(errno, "chmod", temporary_);
      return Wrapf(err, "failed to set filemode on temporary file {}: {}", Quote(temporary_), err);
    }
  } else if (errno != ENOENT) {
    Error err = Error::FromErrno(errno, "stat", target_);
    return Wrapf(err, "failed to stat existing file at destination {}: {}", Quote(target_), err);
  }
  if (Sys().Rename(temporary_.c_str(), target_.c_str()) != 0) {
    Error err = Error::FromErrno(errno, "replace", temporary_ + " " + target_);
    return Wrapf(err, "failed to replace {} with temporary file {}: {}", Quote(target_), Quote(temporary_), err);
  }
  // The temporary's name is gone after the rename, so the destructor must not unlink it.
  temporary_.clear();
  return Error();
}

// Works from the parent down, so made lists outer directories first: for /a/b/c with only /a
// present it gets /a/b, then /a/b/c.
Error MakeDirectories(const std::string& path, std::vector<std::string>* made) {
  struct stat st;
  if (Sys().Stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno(ENOTDIR, "mkdir", path);
  }
  if (errno != ENOENT) return Error::FromErrno(errno, "stat", path);
  std::string parent = fsutils::Dir(path);
  // A path that is its own parent ends the recursion.
  if (parent != path) {
    if (Error err = MakeDirectories(parent, made)) return err;
  }
  if (Sys().Mkdir(path.c_str(), 0755) != 0) {
    // Something else created the path after the check above; that is accepted, but the path is not
    // listed in made.
    if (errno != EEXIST) return Error::FromErrno(errno, "mkdir", path);
  } else if (made != nullptr) {
    made->push_back(path);
  }
  return Error();
}

// Like WriteAll, but at an explicit offset that moves on with each short write; the descriptor's
// own position is left untouched.
Error PWriteAll(int fd, std::string_view bytes, uint64_t offset, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = Sys().PWrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return Error();
}

namespace {

// Up to size bytes from the start of the file; fewer when it is shorter.
Result<size_t> PReadUpTo(int fd, char* into, size_t size, const std::string& path) {
  size_t used = 0;
  while (used < size) {
    ssize_t n = Sys().PRead(fd, into + used, size - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  return used;
}

struct Span {
  size_t offset;
  size_t length;
};

// The unit of comparison in OverwriteInPlace: one differing byte causes its whole page to be
// written.
constexpr size_t kPage = 4096;

}  // namespace

// On success the caller owns the open descriptor and has to sync and close it. midway runs exactly
// once on success, with about half the changed bytes written, or before the rename when the target
// is replaced whole; its error aborts the call. changedDirectories names the directories that
// gained or changed an entry.
Result<OverwrittenFile> OverwriteInPlace(const std::string& target, std::string_view content,
                                         const std::function<Error()>& midway) {
  OverwrittenFile result;
  bool created = false;
  // Read access is needed to compare the old pages. A symbolic link fails with ELOOP and is
  // replaced further down.
  int fd = Sys().Open(target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    std::string dir = fsutils::Dir(target);
    fd = Sys().Open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
      std::vector<std::string> made;
      if (Error err = MakeDirectories(dir, &made)) {
        return Unexpected(Wrapf(err, "failed to create directory {}: {}", Quote(dir), err));
      }
      // A new directory is an entry in its parent, so the parent is reported. If /a/b is made for
      // /a/b/f, this adds /a, and /a/b follows below for the file itself.
      for (const std::string& d : made) result.changedDirectories.push_back(fsutils::Dir(d));
      fd = Sys().Open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    created = fd >= 0;
    if (created) result.changedDirectories.push_back(dir);
  }
  struct stat st;
  if (fd >= 0 && (Sys().Fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    Sys().Close(fd);
    fd = -1;
    // Sends anything but a regular file down the same path as a link. It is set after Close, which
    // may change errno itself.
    errno = ELOOP;
  }
  if (fd < 0) {
    if (errno != ELOOP && errno != EISDIR && errno != ENXIO) {
      Error err = Error::FromErrno(errno, "open", target);
      return Unexpected(Wrapf(err, "failed to open {}: {}", Quote(target), err));
    }
    // Not a plain file: replaced as a whole, which also replaces a link instead of following it.
    SyncCounter uncounted;
    auto staged = StagedFile::Create(target, content, false, uncounted);
    if (!staged) return Unexpected(staged.error());
    if (Error err = midway()) return Unexpected(err);
    if (Error err = staged->RenameOverTarget()) return Unexpected(err);
    // Create closed its descriptor, so the new file is opened again for the caller, read-only.
    fd = Sys().Open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Unexpected(Error::FromErrno(errno, "open", target));
    result.fd = fd;
    result.changedDirectories.push_back(fsutils::Dir(target));
    return result;
  }
  result.fd = fd;
  // The caller gets no result on failure, so the descriptor is closed here.
  auto fail = [&](const Error& err) {
    Sys().Close(fd);
    return Unexpected(Wrapf(err, "failed to write {} in place: {}", Quote(target), err));
  };

  // The pages that differ; everything past the old end differs.
  std::vector<Span> spans;
  const size_t oldSize = created ? 0 : static_cast<size_t>(st.st_size);
  const size_t common = std::min(oldSize, content.size());
  if (common > 0) {
    // Kept per thread and only ever grown, so it may hold bytes of an earlier file past what this
    // read returned.
    thread_local std::string old;
    if (old.size() < common) old.resize(common);
    auto got = PReadUpTo(fd, old.data(), common, target);
    if (!got) return fail(got.error());
    for (size_t at = 0; at < content.size(); at += kPage) {
      size_t length = std::min(kPage, content.size() - at);
      // A page counts as unchanged only if it was read in full. With 5000 old and 6000 new bytes,
      // the second page ends at 6000, past the 5000 read, and is written without being compared.
      bool same = at + length <= *got && std::char_traits<char>::compare(old.data() + at, content.data() + at, length) == 0;
      if (same) continue;
      // Neighbouring pages join into one span, so that they go out in one write.
      if (!spans.empty() && spans.back().offset + spans.back().length == at) {
        spans.back().length += length;
      } else {
        spans.push_back({at, length});
      }
    }
  } else if (!content.empty()) {
    spans.push_back({0, content.size()});
  }

  size_t total = 0;
  for (const Span& span : spans) total += span.length;
  size_t written = 0;
  bool halfway = false;
  for (const Span& span : spans) {
    size_t at = span.offset, end = span.offset + span.length;
    while (at < end) {
      size_t upTo = end;
      // Splits the span that crosses the half. With spans {0, 4096} and {8192, 8192} the total is
      // 12288 and the half 6144: the second span stops at 10240, midway runs, then the rest is
      // written.
      if (!halfway && written + (end - at) > total / 2) upTo = at + (total / 2 - written);
      // With a total of one byte the half is 0, so nothing is written before midway; the next pass
      // writes the byte.
      if (upTo > at) {
        if (Error err = PWriteAll(fd, content.substr(at, upTo - at), at, target)) return fail(err);
        written += upTo - at;
        at = upTo;
      }
      if (!halfway && written >= total / 2) {
        halfway = true;
        if (Error err = midway()) return fail(err);
      }
    }
  }
  // Reached when no page differed and the loop had nothing to write; midway is still owed its
  // call.
  if (!halfway) {
    if (Error err = midway()) return fail(err);
  }
  // The comparison covers only the length of the new content, so a longer old file is cut here,
  // after midway has run.
  if (oldSize > content.size() && Sys().Ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
    return fail(Error::FromErrno(errno, "truncate", target));
  }
  return result;
}

// Syncing a directory makes its entries durable, such as a created or renamed file; syncing the
// file alone does not promise that.
Error SyncDirectory(const std::string& path, SyncCounter& counter) {
  int fd = Sys().Open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  Error err;
  counter.Add();
  if (Sys().Fsync(fd) != 0) err = Error::FromErrno(errno, "sync", path);
  Sys().Close(fd);
  return err;
}

// Flushes the whole file system that holds path; the directory is opened merely to name it.
Error SyncFileSystem(const std::string& path, SyncCounter& counter) {
  int fd = Sys().Open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  Error err;
  counter.Add();
  if (Sys().Syncfs(fd) != 0) err = Error::FromErrno(errno, "syncfs", path);
  Sys().Close(fd);
  return err;
}

// Takes over the descriptor and closes it even when the sync fails.
Error SyncAndClose(int fd, const std::string& path, SyncCounter& counter) {
  Error err;
  counter.Add();
  if (Sys().Fdatasync(fd) != 0) err = Error::FromErrno(errno, "sync", path);
  Sys().Close(fd);
  return err;
}

SyncPool::SyncPool(size_t threads, SyncCounter& counter) : counter_(counter), maxThreads_(threads) {}

// Queued syncs are finished before the threads stop; an error found now has nobody to go to and is
// dropped.
SyncPool::~SyncPool() {
  (void)Wait();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  // Start is not called any more, so the list no longer changes.
  for (std::thread& t : threads_) t.join();
}

// Takes over the descriptors. It waits for room once and then queues the whole batch, so the queue
// may grow past kMaxQueued by one batch.
void SyncPool::Start(std::vector<std::pair<std::string, int>> files, std::vector<std::string> directories) {
  if (files.empty() && directories.empty()) return;
  {
    std::unique_lock lock(mu_);
    WaitProfiled(room_, lock, [this] { return jobs_.size() < kMaxQueued; }, WaitKind::kBlock, "journal syncs (queue full)");
    for (auto& [path, fd] : files) jobs_.push_back({std::move(path), fd});
    // A descriptor of -1 marks a directory, which the worker opens by its path.
    for (std::string& dir : directories) jobs_.push_back({std::move(dir), -1});
    // Threads are made as the work asks for them, up to the limit.
    while (threads_.size() < maxThreads_ && threads_.size() < jobs_.size() + running_) {
      threads_.emplace_back([this] { Work(); });
    }
  }
  // The committing thread wakes one worker, and each worker that takes a job wakes the next while
  // jobs are left: a wake-up is a system call, and a commit of many files would otherwise pay one
  // per file before it can answer.
  work_.notify_one();
}

Error SyncPool::Wait() {
  std::unique_lock lock(mu_);
  // An empty queue is not enough, as a job taken off it may still be syncing.
  const auto done = [this] { return jobs_.empty() && running_ == 0; };
  // A wake-up a worker never got (Debian 12's C library can lose a condition variable's signal
  // among many waiters) once left a checkpoint waiting beside idle workers and queued syncs for
  // good: a wait that lasts wakes every worker again.
  while (!WaitProfiledUntil(idle_, lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(50), done,
                            WaitKind::kBlock, "journal syncs")) {
    if (!jobs_.empty()) work_.notify_all();
  }
  // Hands over the first error and clears it, so the next Wait reports only what fails later.
  return std::exchange(first_, Error());
}

void SyncPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Counted under the same lock as the removal from the queue, so Wait cannot see the job in
    // neither place.
    ++running_;
    if (jobs_.size() < kMaxQueued) room_.notify_all();
    const bool more = !jobs_.empty();
    // The sync runs unlocked, so that other workers and Start can go on meanwhile.
    lock.unlock();
    if (more) work_.notify_one();
    Error err;
    if (job.fd >= 0) {
      err = SyncAndClose(job.fd, job.path, counter_);
    } else {
      err = SyncDirectory(job.path, counter_);
      // A directory removed since it was queued has no entries left to make durable, so this is
      // not an error.
      if (err && IsNotExist(err)) err = Error();
    }
    lock.lock();
    if (err && !first_) first_ = err;
    --running_;
    if (jobs_.empty() && running_ == 0) idle_.notify_all();
  }
}

// True for target followed by one or more digits, the names OpenTemporary makes: for "state.json",
// "state.json417" matches, while "state.json" and "state.json4x" do not. An empty target matches
// nothing, or every all-digit name would count.
bool IsLeftoverOf(std::string_view name, std::string_view target) {
  if (target.empty() || name.size() <= target.size() || !name.starts_with(target)) return false;
  for (char c : name.substr(target.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace korvala::old::storage::modules::journaling
