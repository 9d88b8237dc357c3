#include "old/storage/modules/journaling/journal.hpp"

#include <dirent.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <set>
#include <sys/statvfs.h>
#include <fcntl.h>

#include "base/file_calls.hpp"
#include "base/wait_profile.hpp"
#include "logging/logging.hpp"
#include "old/fsutils/filepath.hpp"
#include "old/fsutils/fsutils.hpp"
#include "old/storage/modules/journaling/recorder.hpp"
#include "old/transactions/write_through.hpp"

namespace korvala::old::storage::modules::journaling {

using journalfile::TransactionRecord;

const Error ErrJournalFailed =
    Error::New("the journal refuses changes after a failed transaction until the store is restarted");

namespace {

// Room kept free beyond what a commit grows the files by: the file system's own metadata and the
// blocks a file's growth may take beyond its bytes.
constexpr uint64_t kSpareRoom = 1 << 20;
// Ranges of one file this close are performed as one write: they share a page, or lie side by side.
constexpr uint64_t kCoalesceGap = 4096;
constexpr size_t kKeptFrameRoom = 1 << 20;
// How often performed pages are handed to writeback between checkpoints.
constexpr std::chrono::milliseconds kWritebackInterval{250};

Result<std::string> PReadAll(int fd, uint64_t size, const std::string& path) {
  std::string bytes(size, '\0');
  size_t used = 0;
  while (used < size) {
    ssize_t n = Sys().PRead(fd, bytes.data() + used, size - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

Error WriteZeros(int fd, uint64_t from, uint64_t to, const std::string& path) {
  static const std::string zeros(1 << 16, '\0');
  while (from < to) {
    const uint64_t n = std::min<uint64_t>(zeros.size(), to - from);
    if (Error err = PWriteAll(fd, std::string_view(zeros).substr(0, n), from, path)) return err;
    from += n;
  }
  return Error();
}

Error Fdatasync(int fd, const std::string& path, SyncCounter& counter) {
  counter.Add();
  if (Sys().Fdatasync(fd) != 0) return Error::FromErrno(errno, "sync", path);
  return Error();
}

template <class Detail>
Error WithDetail(std::string message, const Error& cause) {
  auto detail = std::make_shared<Detail>();
  detail->err = cause;
  return Error::WithDetail(std::move(message), {cause}, std::move(detail));
}

// A random version-4 UUID's text: the transaction's name in logs.
std::string NewTransactionID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::fprintf(stderr, "korvala: random source failed while naming a transaction\n");
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(text, 36);
}

// The record's ranges of a write whose writer named where next differs from base: each named
// range clipped to next, merged where they touch, and everything past base's end. Builds with
// assertions check that the ranges hold every change, so a writer that names too little fails its
// tests instead of losing bytes.
Result<std::vector<log::Range>> NamedRanges(std::string_view base, std::string_view next,
                                            std::span<const transactions::ByteRange> changed) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // [from, to)
  spans.reserve(changed.size() + 1);
  const uint64_t size = next.size();
  for (const transactions::ByteRange& r : changed) {
    const uint64_t from = std::min<uint64_t>(r.offset, size);
    const uint64_t to = std::min<uint64_t>(r.offset + r.length, size);
    if (from < to) spans.emplace_back(from, to);
  }
  if (size > base.size()) spans.emplace_back(base.size(), size);
  std::sort(spans.begin(), spans.end());
  std::vector<log::Range> ranges;
  uint64_t lastEnd = 0;
  for (const auto& [from, to] : spans) {
    if (!ranges.empty() && from <= lastEnd) {
      if (to > lastEnd) {
        ranges.back().bytes.append(next.substr(lastEnd, to - lastEnd));
        lastEnd = to;
      }
      continue;
    }
    ranges.push_back({from, std::string(next.substr(from, to - from))});
    lastEnd = to;
  }
#ifndef NDEBUG
  std::string check(base.substr(0, std::min(base.size(), next.size())));
  check.resize(next.size(), '\0');
  for (const log::Range& range : ranges) check.replace(range.offset, range.bytes.size(), range.bytes);
  if (check != next) return Unexpected(Error::New("a write named ranges that miss some of its changes"));
#endif
  return ranges;
}

}  // namespace

Error NewRollbackError(Error cause) {
  return WithDetail<RollbackError>(
      fmt::format("failed while running the transactions executor, the transactions was discarded: {}", cause), cause);
}

Error NewFlushError(Error cause) {
  return WithDetail<FlushError>(
      fmt::format("failed to flush the journal, the transaction is lost and the database can't continue to run: {}",
                  cause),
      cause);
}

Error NewWriteError(Error cause) {
  return WithDetail<WriteError>(
      fmt::format("failed to write transactions to disk. THE SYSTEM IS IN AN INVALID STATE! this is most likely caused "
                  "by an issue with the underlying storage. fix the storage issue and attempt to recover: {}",
                  cause),
      cause);
}

bool IsRollbackError(const Error& err) { return DetailOf<RollbackError>(err) != nullptr; }
bool IsFlushError(const Error& err) { return DetailOf<FlushError>(err) != nullptr; }
bool IsWriteError(const Error& err) { return DetailOf<WriteError>(err) != nullptr; }

bool IsHaltingError(const Error& err) { return DetailOf<HaltingError>(err) != nullptr; }

bool IsNoSpaceError(const Error& err) {
  std::vector<const Error*> pending{&err};
  while (!pending.empty()) {
    const Error* e = pending.back();
    pending.pop_back();
    if (dynamic_cast<const NoSpaceError*>(e->Detail()) != nullptr) return true;
    for (const Error& cause : e->Causes()) pending.push_back(&cause);
  }
  return false;
}

Journal::OpenFile::~OpenFile() {
  if (fd >= 0) Sys().Close(fd);
}

Journal::Journal(std::shared_ptr<const fsutil::Directory> directory, Options options)
    : directory_(std::move(directory)), root_(directory_->GetAbsolutePath("")), options_(std::move(options)) {}

Journal::~Journal() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  performWake_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
  // It performs what is left before it ends.
  if (performer_.joinable()) performer_.join();
  bool failed;
  {
    std::lock_guard lock(mu_);
    failed = failed_;
  }
  if (!failed) {
    if (Error err = CheckpointWith(true)) {
      logging::Error("the journal's last checkpoint failed; the next start replays the log", "error", err);
    }
  }
  for (LogFile& file : logs_) {
    if (file.fd >= 0) Sys().Close(file.fd);
  }
}

std::unique_ptr<Journal> NewJournal(std::shared_ptr<const fsutil::Directory> directory, Journal::Options options) {
  return std::make_unique<Journal>(std::move(directory), std::move(options));
}

Error Journal::Halted(const std::string& id, const Error& err) {
  logging::Error("the journal refuses changes until the store is restarted", "transaction", id, "error", err);
  if (options_.onHalt) options_.onHalt(err);
  return Error::WithDetail(err.Message(), {err}, std::make_shared<HaltingError>());
}

Journal::CommitFigures Journal::Figures() const {
  std::lock_guard lock(mu_);
  return figures_;
}

Result<Journal::FileRef> Journal::OpenLocked(const std::string& abs, bool create, bool recovering) {
  if (auto it = openFiles_.find(abs); it != openFiles_.end()) return it->second;
  int fd = Sys().Open(abs.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    if (!create) return FileRef();
    std::string dir = fsutils::Dir(abs);
    fd = Sys().Open(abs.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
      std::vector<std::string> made;
      if (Error err = MakeDirectories(dir, &made)) {
        return Unexpected(Wrapf(err, "failed to create directory {}: {}", Quote(dir), err));
      }
      for (const std::string& d : made) owedDirectories_.insert(fsutils::Dir(d));
      fd = Sys().Open(abs.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    created = fd >= 0;
    if (created) owedDirectories_.insert(dir);
  }
  if (fd < 0) {
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) return FileRef();
    Error err = Error::FromErrno(errno, "open", abs);
    return Unexpected(Wrapf(err, "failed to open {}: {}", Quote(abs), err));
  }
  struct stat st;
  if (Sys().Fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Sys().Close(fd);
    return FileRef();
  }
  auto file = std::make_shared<OpenFile>();
  file->fd = fd;
  file->size = created ? 0 : static_cast<uint64_t>(st.st_size);
  file->path = abs;
  if (recovering) {
    // The process that wrote it last may have died before the entries above it were synced.
    for (std::string dir = fsutils::Dir(abs); dir.starts_with(root_); dir = fsutils::Dir(dir)) {
      if (!owedDirectories_.insert(dir).second || dir.size() == root_.size()) break;
    }
  }
  // Descriptors no perform owes a sync any more are dropped first when there are too many.
  if (openFiles_.size() >= options_.maxOpenFiles) {
    std::erase_if(openFiles_, [&](const auto& entry) { return !owedFiles_.contains(entry.first); });
  }
  openFiles_.emplace(abs, file);
  return file;
}

Result<PerformedFiles::Content> Journal::BaseLocked(const std::string& path) {
  if (PerformedFiles::Content kept = performed_.Share(path)) return kept;
  auto file = OpenLocked(directory_->GetAbsolutePath(path), false, false);
  if (!file) return Unexpected(file.error());
  if (!*file) return PerformedFiles::Content();
  auto bytes = PReadAll((*file)->fd, (*file)->size, (*file)->path);
  if (!bytes) return Unexpected(bytes.error());
  return std::make_shared<const std::string>(std::move(*bytes));
}

Error Journal::PerformWriteLocked(const log::FileWrite& write, size_t n, bool recovering, const std::string* content) {
  const std::string abs = directory_->GetAbsolutePath(write.path);
  auto opened = OpenLocked(abs, true, recovering);
  if (!opened) return opened.error();
  FileRef file = *opened;
  if (!file) {
    // Not a plain file (a symbolic link, say): replaced as a whole through a temporary file, which
    // replaces a link instead of following it. Only a record that holds the whole file can.
    if (write.ranges.size() != 1 || write.ranges[0].offset != 0 || write.ranges[0].bytes.size() != write.length) {
      return Errorf("failed to write {} in place: it is not a plain file", Quote(abs));
    }
    SyncCounter uncounted;
    auto staged = StagedFile::Create(abs, write.ranges[0].bytes, false, uncounted);
    if (!staged) return staged.error();
    if (Error err = Fault(Step::kStaged, n)) return err;
    if (Error err = staged->RenameOverTarget()) return err;
    owedDirectories_.insert(fsutils::Dir(abs));
    auto reopened = OpenLocked(abs, false, recovering);
    if (!reopened) return reopened.error();
    if (*reopened) owedFiles_[abs] = *reopened;
    return Fault(Step::kPerformed, n);
  }
  auto fail = [&](const Error& err) { return Wrapf(err, "failed to write {} in place: {}", Quote(abs), err); };
  // Ranges a page or less apart go out as one write when the whole new content is at hand (a live
  // commit): the same pages are dirtied, with fewer calls.
  struct Span {
    uint64_t offset;
    std::string_view bytes;
  };
  std::vector<Span> spans;
  spans.reserve(write.ranges.size());
  for (const log::Range& range : write.ranges) {
    const uint64_t end = range.offset + range.bytes.size();
    if (content != nullptr && !spans.empty() && end <= content->size()) {
      Span& last = spans.back();
      const uint64_t lastEnd = last.offset + last.bytes.size();
      if (range.offset >= lastEnd && range.offset - lastEnd < kCoalesceGap) {
        last.bytes = std::string_view(*content).substr(last.offset, end - last.offset);
        continue;
      }
    }
    spans.push_back({range.offset, range.bytes});
  }
  size_t total = 0;
  for (const Span& span : spans) total += span.bytes.size();
  size_t written = 0;
  // The fault tests' torn file: half of the bytes are written, then the hook is asked.
  bool halfway = !options_.faultHook;
  for (size_t i = 0; i < spans.size(); ++i) {
    std::string_view bytes = spans[i].bytes;
    uint64_t at = spans[i].offset;
    if (!halfway && written + bytes.size() > total / 2) {
      const size_t first = total / 2 - written;
      if (Error err = PWriteAll(file->fd, bytes.substr(0, first), at, abs)) return fail(err);
      written += first;
      at += first;
      bytes.remove_prefix(first);
      halfway = true;
      if (Error err = Fault(Step::kStaged, n)) return fail(err);
    }
    if (Error err = PWriteAll(file->fd, bytes, at, abs)) return fail(err);
    written += bytes.size();
    file->size = std::max<uint64_t>(file->size, at + bytes.size());
  }
  if (!halfway) {
    if (Error err = Fault(Step::kStaged, n)) return fail(err);
  }
  if (file->size != write.length) {
    if (Sys().Ftruncate(file->fd, static_cast<off_t>(write.length)) != 0) {
      return fail(Error::FromErrno(errno, "truncate", abs));
    }
    file->size = write.length;
  }
  owedFiles_[abs] = file;
  writebackOwed_ = true;
  if (owedFiles_.size() >= options_.maxOpenFiles) {
    // Started now and waited for by the next checkpoint, whose Wait covers everything started.
    std::vector<std::pair<std::string, int>> jobs;
    for (const auto& [path, owed] : owedFiles_) {
      int fd = Sys().Dup(owed->fd);
      if (fd < 0) return fail(Error::FromErrno(errno, "dup", path));
      jobs.emplace_back(path, fd);
      openFiles_.erase(path);
    }
    owedFiles_.clear();
    syncPool_.Start(std::move(jobs), {});
  }
  return Fault(Step::kPerformed, n);
}

Error Journal::PerformLocked(const log::Record& record, bool recovering, std::span<const std::string* const> contents) {
  for (const std::string& made : record.madeDirectories) {
    std::string abs = directory_->GetAbsolutePath(made);
    std::vector<std::string> dirs;
    if (Error err = MakeDirectories(abs, &dirs)) return Wrapf(err, "failed to create directory {}: {}", Quote(abs), err);
    // Made by the recorder already when live; its entry in its parent is owed a sync either way.
    owedDirectories_.insert(fsutils::Dir(abs));
    for (const std::string& d : dirs) owedDirectories_.insert(fsutils::Dir(d));
  }
  for (size_t i = 0; i < record.writes.size(); ++i) {
    const std::string* content = i < contents.size() ? contents[i] : nullptr;
    if (Error err = PerformWriteLocked(record.writes[i], i + 1, recovering, content)) return err;
  }
  for (size_t i = 0; i < record.removals.size(); ++i) {
    std::string abs = directory_->GetAbsolutePath(record.removals[i]);
    auto below = [&](const std::string& p) {
      return p == abs || (p.size() > abs.size() && p.starts_with(abs) && p[abs.size()] == '/');
    };
    std::erase_if(openFiles_, [&](const auto& entry) { return below(entry.first); });
    std::erase_if(owedFiles_, [&](const auto& entry) { return below(entry.first); });
    if (Error err = fsutils::RemoveAll(abs)) return Wrapf(err, "failed to remove {}: {}", Quote(abs), err);
    owedDirectories_.insert(fsutils::Dir(abs));
    if (Error err = Fault(Step::kRemoved, i + 1)) return err;
  }
  return Error();
}

Error Journal::CreateLogLocked(int which, uint64_t epoch) {
  LogFile& file = logs_[which];
  const std::string path = directory_->GetAbsolutePath(log::kFileNames[which]);
  if (file.fd < 0) {
    int fd = Sys().Open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Error::FromErrno(errno, "open", path);
    file.fd = fd;
    file.capacity = 0;
  }
  const std::string start = log::FileStart(epoch);
  if (Error err = PWriteAll(file.fd, start, 0, path)) return err;
  // The first record's place is zeroed, so that records of an earlier use never count.
  const uint64_t end = std::max<uint64_t>(file.capacity, log::kRecordsOffset + options_.segmentBytes);
  if (Error err = WriteZeros(file.fd, log::kRecordsOffset,
                             file.capacity > 0 ? log::kRecordsOffset + log::kRecordHeaderSize : end, path)) {
    return err;
  }
  if (file.capacity == 0) file.capacity = end;
  if (Error err = Fdatasync(file.fd, path, syncs_)) return err;
  file.epoch = epoch;
  file.tail = log::kRecordsOffset;
  file.records = 0;
  return Error();
}

Error Journal::ResetLog(int which, uint64_t epoch) {
  LogFile& file = logs_[which];
  const std::string path = directory_->GetAbsolutePath(log::kFileNames[which]);
  const bool made = file.fd < 0;
  // The first record's place goes first: a header torn by a power cut then stands before no record.
  if (!made) {
    if (Error err = WriteZeros(file.fd, log::kRecordsOffset, log::kRecordsOffset + log::kRecordHeaderSize, path)) {
      return err;
    }
    if (Error err = Fdatasync(file.fd, path, syncs_)) return err;
  }
  if (Error err = CreateLogLocked(which, epoch)) return err;
  if (made) return SyncDirectory(root_, syncs_);
  return Error();
}

std::shared_ptr<const PendingFiles> Journal::Pending() const {
  std::lock_guard lock(pendingMu_);
  return pending_;
}

PerformedFiles::Content Journal::Performed(const std::string& path) const {
  if (std::shared_ptr<const PendingFiles> pending = Pending()) {
    if (const PerformedFiles::Content* content = pending->Find(path)) return *content;
  }
  return performed_.Share(path);
}

Error Journal::AppendLocked(const log::Record& record, std::unique_lock<std::mutex>& lock,
                            const std::function<void()>& written) {
  if (active_ < 0) {
    if (Error err = CreateLogLocked(0, ++maxEpoch_)) return err;
    if (Error err = SyncDirectory(root_, syncs_)) return err;
    active_ = 0;
    StartCheckpointerLocked();
  }
  // A log past its size moves on to the other file, when that is ready; a checkpoint syncs what
  // the full one's records changed. Only a log that fills before then waits for it.
  if (recordBytes_ >= options_.checkpointBytes) {
    if (!standby_) {
      checkpointWanted_ = true;
      wake_.notify_all();
      if (recordBytes_ >= 2 * options_.checkpointBytes) {
        // A checkpoint that switched files meanwhile emptied the active one.
        standbyReady_.wait(lock, [&] { return standby_ || failed_ || recordBytes_ < options_.checkpointBytes; });
        if (failed_) return ErrJournalFailed;
      }
    }
    if (standby_ && recordBytes_ >= options_.checkpointBytes) {
      switchedFrom_ = active_;
      active_ = 1 - active_;
      standby_ = false;
      recordBytes_ = 0;
      checkpointWanted_ = true;
      wake_.notify_all();
    }
  }
  LogFile& file = logs_[active_];
  const std::string path = directory_->GetAbsolutePath(log::kFileNames[active_]);
  frame_.clear();
  log::Frame(file.epoch, nextSequence_, record, frame_);
  if (file.tail + frame_.size() > file.capacity) {
    // Grown a segment at a time, zeros first: an append then changes no size and its fdatasync
    // flushes data alone.
    const uint64_t need = file.tail + frame_.size();
    const uint64_t grown = std::max<uint64_t>(file.capacity + options_.segmentBytes,
                                              (need + options_.segmentBytes - 1) / options_.segmentBytes *
                                                  options_.segmentBytes);
    if (Error err = WriteZeros(file.fd, file.capacity, grown, path)) return err;
    if (Error err = Fdatasync(file.fd, path, syncs_)) return err;
    file.capacity = grown;
  }
  std::string_view bytes = frame_;
  if (options_.faultHook) {
    // The fault tests' torn record: half of it is written.
    const size_t half = bytes.size() / 2;
    if (Error err = PWriteAll(file.fd, bytes.substr(0, half), file.tail, path)) return err;
    if (Error err = Fault(Step::kLogTorn, 0)) return err;
    if (Error err = PWriteAll(file.fd, bytes.substr(half), file.tail + half, path)) return err;
  } else if (Error err = PWriteAll(file.fd, bytes, file.tail, path)) {
    return err;
  }
  if (written) written();
  if (Error err = Fdatasync(file.fd, path, syncs_)) {
    // The record may be on disk or not: nothing may build on either until a restart finds out.
    failed_ = true;
    return err;
  }
  if (file.records == 0 && recordBytes_ == 0) firstUnchecked_ = std::chrono::steady_clock::now();
  file.tail += frame_.size();
  file.records++;
  recordBytes_ += frame_.size();
  ++nextSequence_;
  figures_.journalFiles++;
  figures_.journalBytes += frame_.size();
  if (frame_.capacity() > kKeptFrameRoom) frame_ = std::string();
  return Error();
}

Error Journal::FinishLocked(Deferred& job) {
  const auto started = std::chrono::steady_clock::now();
  Error err = PerformLocked(job.record, false, job.contents);
  if (err) {
    // The record stays in the log: the next start performs it again.
    failed_ = true;
    performed_.Clear();
  } else {
    figures_.performedFiles += job.record.writes.size();
    figures_.performNs +=
        static_cast<uint64_t>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - started).count());
    // The record's contents are what the files now hold: they are kept instead of freed.
    for (size_t i = 0; i < job.paths.size(); ++i) performed_.Put(job.paths[i], std::move(job.news[i]));
    for (const journalfile::RemoveIntent& intent : job.removals) {
      const bool written = std::find(job.paths.begin(), job.paths.end(), intent.path) != job.paths.end();
      performed_.RemoveBelow(intent.path, !written);
    }
  }
  // Whatever happened, the files are read from the disk and the performed ones again.
  if (job.unpend) {
    std::lock_guard hold(pendingMu_);
    pending_.reset();
  }
  return err;
}

void Journal::PerformDeferred(std::unique_lock<std::mutex>& lock) {
  while (deferred_) {
    std::unique_ptr<Deferred> job = std::move(deferred_);
    Error err = FinishLocked(*job);
    lock.unlock();
    // The halt comes first: its caller lets readers in once the hook has run.
    if (err) (void)Halted(NewTransactionID(), NewWriteError(err));
    if (job->onPerformed) job->onPerformed();
    job.reset();
    lock.lock();
  }
}

void Journal::Settle() {
  std::unique_lock lock = LockProfiled(mu_, "journal");
  PerformDeferred(lock);
}

void Journal::RunPerformer() {
  std::unique_lock lock(mu_);
  for (;;) {
    performWake_.wait(lock, [&] { return stop_ || deferred_ != nullptr; });
    if (!deferred_) return;
    PerformDeferred(lock);
  }
}

Error Journal::Atomic(const TransactionExecutor& executor, const RecordedHook& onRecorded, const SyncedHook& onSynced,
                      const PerformedHook& onPerformed, const DeferHook& mayDefer) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  // The hook runs once on every road; here, after the lock is let go, unless the perform was deferred.
  struct CallPerformed {
    const PerformedHook& hook;
    bool deferred = false;
    ~CallPerformed() {
      if (!deferred && hook) hook();
    }
  } callPerformed{onPerformed};
  TransactionRecorder recorder(directory_, &performed_, Pending());
  if (Error err = executor(recorder)) return NewRollbackError(err);
  // A transaction that only read costs nothing.
  if (recorder.IsEmpty()) return Error();
  const Clock::time_point built = Clock::now();
  log::Record record;
  record.madeDirectories = recorder.MadeDirectories();
  std::vector<TransactionRecorder::Write> writes = recorder.TakeWrites();
  std::vector<journalfile::RemoveIntent> removals = recorder.TakeRemovals();

  std::unique_lock lock = LockProfiled(mu_, "journal");
  // The commit before this one is performed first, here if its performer has not begun.
  PerformDeferred(lock);
  const Clock::time_point locked = Clock::now();
  if (failed_) return Wrapf(ErrJournalFailed, "failed to record transactions: {}", ErrJournalFailed);
  if (closed_) return NewFlushError(Error::New("the journal is closed: the store is shutting down"));
  auto flushFailure = [&](const Error& err) {
    Error flush = NewFlushError(err);
    Error failure = Wrapf(flush, "failed to record transactions: {}", flush);
    if (!failed_) return failure;
    lock.unlock();
    // The transaction's name appears only where it fails, and is made only then.
    return Halted(NewTransactionID(), failure);
  };
  // The ranges are taken against what the files hold now, under the lock: a commit performed in
  // the meantime would otherwise be merged into this one's instead of replaced by it.
  uint64_t growth = 0;
  // Shared from here on: with the performed files afterwards, and with a commit built meanwhile.
  std::vector<PerformedFiles::Content> news;
  news.reserve(writes.size());
  for (TransactionRecorder::Write& write : writes) news.push_back(std::move(write.content));
  // Whether the next commit may read this one's files before they are performed.
  bool readAhead = onRecorded && record.madeDirectories.empty() && removals.empty();
  std::vector<const std::string*> contents;
  contents.reserve(writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    const TransactionRecorder::Write& intent = writes[i];
    const std::string& content = *news[i];
    auto base = BaseLocked(intent.path);
    if (!base) return flushFailure(base.error());
    if (!*base) readAhead = false;
    std::string_view before = *base ? std::string_view(**base) : std::string_view();
    // The writer's ranges hold while the file is still what it read; else the files are compared.
    std::vector<log::Range> ranges;
    if (*base && intent.base == *base) {
      auto named = NamedRanges(before, content, intent.changed);
      if (!named) return flushFailure(named.error());
      ranges = std::move(*named);
    } else {
      ranges = log::Diff(before, content);
    }
    log::FileWrite write{intent.path, content.size(), std::move(ranges)};
    // A rewrite of the same bytes changes nothing, but an empty new file still has to be made.
    if (write.ranges.empty() && *base && before.size() == content.size()) continue;
    const uint64_t block = 4096;
    const uint64_t had = *base ? (before.size() + block - 1) / block * block : 0;
    const uint64_t will = (content.size() + block - 1) / block * block + (*base ? 0 : block);
    if (will > had) growth += will - had;
    record.writes.push_back(std::move(write));
    contents.push_back(&content);
  }
  for (const journalfile::RemoveIntent& intent : removals) record.removals.push_back(intent.path);

  if (Error err = Fault(Step::kLogAppending, 0)) return flushFailure(err);
  // Everything the commit grows the files by must fit before its record is written: once it is,
  // the commit stands, and a perform that found no room would leave it unreadable until a restart.
  if (growth > 0) {
    struct statvfs fs;
    if (Sys().Statvfs(root_.c_str(), &fs) == 0) {
      const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
      if (free < growth + kSpareRoom) {
        return flushFailure(Error::WithDetail(
            fmt::format("no space left on device: the commit needs {} bytes and {} are free", growth + kSpareRoom, free),
            {}, std::make_shared<NoSpaceError>()));
      }
    }
  }
  const Clock::time_point appending = Clock::now();
  bool readBeside = false;
  auto written = [&] {
    if (!readAhead) return;
    auto pending = std::make_shared<PendingFiles>();
    for (size_t i = 0; i < writes.size(); ++i) pending->files.emplace(writes[i].path, news[i]);
    {
      std::lock_guard hold(pendingMu_);
      pending_ = std::move(pending);
    }
    readBeside = onRecorded(record);
    if (!readBeside) {
      std::lock_guard hold(pendingMu_);
      pending_.reset();
    }
  };
  // Whatever happens from here on, the files are read from the disk and the performed ones again.
  struct Unpend {
    Journal& journal;
    bool& beside;
    ~Unpend() {
      if (!beside) return;
      std::lock_guard hold(journal.pendingMu_);
      journal.pending_.reset();
    }
  } unpend{*this, readBeside};
  if (Error err = AppendLocked(record, lock, written)) {
    // The log could not be made or grown: nothing of the commit was written.
    if (err.Code() == ENOSPC && !failed_) err = Error::WithDetail(err.Message(), {err}, std::make_shared<NoSpaceError>());
    return flushFailure(err);
  }
  const Clock::time_point appended = Clock::now();

  Error err = Fault(Step::kRecorded, 0);
  bool builtBeside = readBeside;
  if (!err && readBeside && onSynced) builtBeside = onSynced();
  if (err) {
    // The record stays in the log: the next start performs it again.
    failed_ = true;
    performed_.Clear();
    lock.unlock();
    return Halted(NewTransactionID(), NewWriteError(err));
  }
  if (builtBeside) figures_.builtBeside++;
  auto ns = [](Clock::duration d) { return static_cast<uint64_t>(std::chrono::nanoseconds(d).count()); };
  figures_.buildNs += ns(built - started);
  figures_.recordNs += ns(appending - locked);
  figures_.syncNs += ns(appended - appending);

  auto job = std::make_unique<Deferred>();
  job->record = std::move(record);
  job->paths.reserve(writes.size());
  for (TransactionRecorder::Write& write : writes) job->paths.push_back(std::move(write.path));
  job->news = std::move(news);
  job->contents = std::move(contents);
  job->removals = std::move(removals);
  // From here the perform resets what was pending, not this scope.
  job->unpend = std::exchange(readBeside, false);
  if (onPerformed && !stop_ && (!mayDefer || mayDefer())) {
    // The commit stands: its caller answers while the files are changed.
    job->onPerformed = onPerformed;
    deferred_ = std::move(job);
    callPerformed.deferred = true;
    if (!performer_.joinable()) performer_ = std::thread([this] { RunPerformer(); });
    performWake_.notify_one();
    return Error();
  }
  if (Error failed = FinishLocked(*job)) {
    lock.unlock();
    return Halted(NewTransactionID(), NewWriteError(failed));
  }
  return Error();
}

void Journal::StartCheckpointerLocked() {
  if (checkpointer_.joinable() || stop_) return;
  checkpointer_ = std::thread([this] { RunCheckpointer(); });
}

void Journal::RunCheckpointer() {
  std::unique_lock lock(mu_);
  const auto pause = std::min<std::chrono::milliseconds>(options_.checkpointInterval, kWritebackInterval);
  for (;;) {
    wake_.wait_for(lock, pause, [&] { return stop_ || checkpointWanted_ || (!standby_ && active_ >= 0 && logs_[1 - active_].fd < 0); });
    if (stop_ || failed_) return;
    const bool due = recordBytes_ > 0 && std::chrono::steady_clock::now() - firstUnchecked_ >= options_.checkpointInterval;
    const bool prepare = !standby_ && active_ >= 0 && logs_[1 - active_].fd < 0;
    if (!checkpointWanted_ && !due && !prepare) {
      // Between checkpoints the performed pages are written back as they come, so that the
      // checkpoint's syncs find little left to do and the commits' syncs beside it stay short.
      if (owedFiles_.empty() || !writebackOwed_) continue;
      writebackOwed_ = false;
      std::vector<FileRef> files;
      files.reserve(owedFiles_.size());
      for (const auto& [path, file] : owedFiles_) files.push_back(file);
      lock.unlock();
      for (const FileRef& file : files) (void)::sync_file_range(file->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      files.clear();
      lock.lock();
      continue;
    }
    checkpointWanted_ = false;
    lock.unlock();
    Error err;
    if (prepare && !due) {
      // The other file is made ahead of need, so that the first switch waits for nothing.
      std::lock_guard one(checkpointMu_);
      std::lock_guard again(mu_);
      // A checkpoint or a close may have run while no lock was held: active_ can be -1 by now.
      if (!stop_ && !failed_ && !standby_ && active_ >= 0 && logs_[1 - active_].fd < 0) {
        const int other = 1 - active_;
        err = ResetLog(other, ++maxEpoch_);
        if (!err) {
          standby_ = true;
          standbyReady_.notify_all();
        }
      }
    } else {
      err = CheckpointWith(false);
    }
    lock.lock();
    // A checkpoint whose syncs failed has set failed_ itself; only a journal that a commit halted
    // before has been reported already.
    if (err && !(failed_ && Is(err, ErrJournalFailed))) {
      failed_ = true;
      standbyReady_.notify_all();
      lock.unlock();
      (void)Halted("checkpoint", Wrapf(err, "failed to checkpoint: {}", err));
      lock.lock();
    }
  }
}

Error Journal::SyncOwed(std::unordered_map<std::string, FileRef> files, std::set<std::string> directories) {
  std::vector<std::pair<std::string, int>> jobs;
  jobs.reserve(files.size());
  for (const auto& [path, file] : files) {
    // The pool closes what it syncs; the descriptor stays open for the next commits.
    int fd = Sys().Dup(file->fd);
    if (fd < 0) return Error::FromErrno(errno, "dup", path);
    jobs.emplace_back(path, fd);
  }
  syncPool_.Start(std::move(jobs), {});
  Error err = syncPool_.Wait();
  if (!err) err = Fault(Step::kCheckpointFilesSynced, 0);
  if (err) return err;
  syncPool_.Start({}, std::vector<std::string>(directories.begin(), directories.end()));
  return syncPool_.Wait();
}

Error Journal::CheckpointWith(bool closing) {
  std::lock_guard one(checkpointMu_);
  std::unordered_map<std::string, FileRef> files;
  std::set<std::string> directories;
  int done = -1;
  {
    std::unique_lock lock(mu_);
    // A checkpoint covers a record only once it is performed.
    PerformDeferred(lock);
    if (failed_) return ErrJournalFailed;
    if (active_ < 0 && owedFiles_.empty() && owedDirectories_.empty()) return Error();
    files = std::move(owedFiles_);
    directories = std::move(owedDirectories_);
    owedFiles_.clear();
    owedDirectories_.clear();
    if (!closing && switchedFrom_ >= 0) {
      // A commit moved on already: the file it left is the one this checkpoint covers, and it is
      // reset only once the files its records changed are synced.
      done = std::exchange(switchedFrom_, -1);
    } else if (!closing && active_ >= 0) {
      if (!standby_) {
        // The checkpointer fell behind: the other file is made ready here, which holds commits up.
        if (Error err = ResetLog(1 - active_, ++maxEpoch_)) return err;
      }
      done = active_;
      active_ = 1 - active_;
      standby_ = false;
      recordBytes_ = 0;
      standbyReady_.notify_all();
    }
  }
  if (Error err = SyncOwed(std::move(files), std::move(directories))) {
    std::lock_guard lock(mu_);
    failed_ = true;
    standbyReady_.notify_all();
    return err;
  }
  if (Error err = Fault(Step::kCheckpointed, 0)) return err;
  uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    figures_.checkpoints++;
    if (closing) return RemoveLogsLocked();
    if (done < 0) return Error();
    epoch = ++maxEpoch_;
  }
  // Outside the lock: no commit touches the file that is neither active nor ready.
  if (Error err = ResetLog(done, epoch)) return err;
  std::lock_guard lock(mu_);
  standby_ = true;
  standbyReady_.notify_all();
  return Error();
}

Error Journal::RemoveLogsLocked() {
  bool removed = false;
  for (int which = 0; which < 2; ++which) {
    LogFile& file = logs_[which];
    if (file.fd >= 0) Sys().Close(file.fd);
    file = LogFile();
    const std::string path = directory_->GetAbsolutePath(log::kFileNames[which]);
    if (Sys().Unlink(path.c_str()) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      return Error::FromErrno(errno, "remove", path);
    }
  }
  active_ = -1;
  standby_ = false;
  switchedFrom_ = -1;
  recordBytes_ = 0;
  if (removed) return SyncDirectory(root_, syncs_);
  return Error();
}

Error Journal::Checkpoint() { return CheckpointWith(false); }

Error Journal::Close() {
  {
    std::lock_guard lock(mu_);
    if (failed_) return ErrJournalFailed;
    closed_ = true;
  }
  return CheckpointWith(true);
}

Error Journal::Quiesce() {
  if (Error err = CheckpointWith(true)) return err;
  std::lock_guard lock(mu_);
  openFiles_.clear();
  performed_.Clear();
  return Error();
}

Error Journal::RemoveLeftovers(const std::vector<TransactionRecord>& records) {
  // Leftovers are named after their target, so only the directories the records write to can hold
  // any, besides the root with the journal file's own.
  std::map<std::string, std::set<std::string>> targetsByDirectory;
  targetsByDirectory[root_].insert(std::string(journalfile::kFileName));
  for (const TransactionRecord& record : records) {
    for (const journalfile::WriteIntent& intent : record.writeIntents) {
      std::string abs = directory_->GetAbsolutePath(intent.path);
      targetsByDirectory[fsutils::Dir(abs)].insert(std::string(fsutils::Split(abs).file));
    }
  }
  for (const auto& [dir, targets] : targetsByDirectory) {
    int listing = Sys().Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return Error::FromErrno(errno, "open", dir);
    }
    std::vector<std::string> stale;
    int code = ForEachEntry(listing, [&](std::string_view name, unsigned char) {
      if (targets.contains(std::string(name))) return true;
      for (const std::string& target : targets) {
        if (IsLeftoverOf(name, target)) {
          stale.emplace_back(name);
          break;
        }
      }
      return true;
    });
    Sys().Close(listing);
    if (code != 0) return Error::FromErrno(code, "readdirent", dir);
    for (const std::string& name : stale) {
      std::string path = fsutils::Join({dir, name});
      if (Sys().Unlink(path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno(errno, "remove", path);
    }
  }
  return Error();
}

Error Journal::Recover() {
  std::lock_guard one(checkpointMu_);
  std::unique_lock lock(mu_);
  performed_.Clear();
  openFiles_.clear();
  auto fail = [&](const Error& cause) {
    failed_ = true;
    Error err = Wrapf(cause, "failed to recover: failed to write files: {}", cause);
    return NewWriteError(err);
  };
  auto syncAll = [&]() -> Error {
    Error err = SyncOwed(std::move(owedFiles_), std::move(owedDirectories_));
    owedFiles_.clear();
    owedDirectories_.clear();
    return err;
  };

  // A journal file of the earlier format: performed, synced and removed before any record of the
  // log, or a later start would perform its old contents over newer files.
  const std::string journalPath = FilePath();
  transactions::WriteThrough disk(directory_);
  auto bytes = disk.ReadFile(journalfile::kFileName);
  if (!bytes) {
    if (!IsNotExist(bytes.error())) return Wrapf(bytes.error(), "failed to read journal file: {}", bytes.error());
    // A first transaction that died before its journal file was in place may have left one behind.
    if (Error err = RemoveLeftovers({})) return err;
  } else {
    journalfile::File file(std::move(*bytes));
    if (Error err = file.Validate(journalfile::kCurrentVersion)) {
      return Wrapf(err, "journal file {} is invalid: {}", Quote(journalPath), err);
    }
    auto records = journalfile::DecodeTransactions(file.Body());
    if (!records) return Wrapf(records.error(), "failed to decode stored transactions: {}", records.error());
    if (Error err = RemoveLeftovers(*records)) return fail(err);
    for (TransactionRecord& old : *records) {
      log::Record record;
      for (journalfile::WriteIntent& intent : old.writeIntents) {
        const uint64_t length = intent.content.size();
        std::vector<log::Range> ranges;
        if (length > 0) ranges.push_back({0, std::move(intent.content)});
        record.writes.push_back({std::move(intent.path), length, std::move(ranges)});
      }
      for (journalfile::RemoveIntent& intent : old.removeIntents) record.removals.push_back(std::move(intent.path));
      if (Error err = PerformLocked(record, true)) return fail(err);
    }
    if (Error err = syncAll()) return fail(err);
    if (Sys().Unlink(journalPath.c_str()) != 0 && errno != ENOENT) {
      return fail(Error::FromErrno(errno, "remove", journalPath));
    }
    if (Error err = RemoveLeftovers({})) return fail(err);
    if (Error err = SyncDirectory(root_, syncs_)) return fail(err);
  }

  // The log: both files' records, the older epoch first.
  struct Found {
    int which;
    log::Contents contents;
  };
  std::vector<Found> found;
  for (int which = 0; which < 2; ++which) {
    const std::string path = directory_->GetAbsolutePath(log::kFileNames[which]);
    auto content = disk.ReadFile(log::kFileNames[which]);
    if (!content) {
      if (IsNotExist(content.error())) continue;
      return Wrapf(content.error(), "failed to read log file: {}", content.error());
    }
    auto parsed = log::Parse(*content);
    if (!parsed) {
      // A header torn while the file was reset stands before no record: the file holds nothing.
      const bool nothing = content->size() >= log::kRecordsOffset + log::kRecordHeaderSize &&
                           std::all_of(content->begin() + log::kRecordsOffset,
                                       content->begin() + log::kRecordsOffset + log::kRecordHeaderSize,
                                       [](char c) { return c == '\0'; });
      if (nothing || content->size() < log::kRecordsOffset) continue;
      return Wrapf(parsed.error(), "log file {} is invalid: {}", Quote(path), parsed.error());
    }
    found.push_back({which, std::move(*parsed)});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.contents.epoch < b.contents.epoch; });
  if (found.size() == 2 && !found[0].contents.records.empty() && !found[1].contents.records.empty() &&
      found[1].contents.records.front().sequence != found[0].contents.records.back().sequence + 1) {
    return Errorf("log file {} is invalid: its records do not follow those of {}",
                  Quote(directory_->GetAbsolutePath(log::kFileNames[found[1].which])),
                  Quote(directory_->GetAbsolutePath(log::kFileNames[found[0].which])));
  }
  size_t replayed = 0;
  for (const Found& f : found) {
    for (const log::ReadRecord& read : f.contents.records) {
      auto record = log::Record::DecodePayload(read.payload);
      if (!record) {
        return Wrapf(record.error(), "log file {} is invalid: {}",
                     Quote(directory_->GetAbsolutePath(log::kFileNames[f.which])), record.error());
      }
      if (Error err = PerformLocked(*record, true)) return fail(err);
      ++replayed;
    }
  }
  if (replayed > 0 || !owedDirectories_.empty()) {
    if (Error err = syncAll()) return fail(err);
  }
  if (Error err = RemoveLogsLocked()) return fail(err);
  for (LogFile& file : logs_) {
    if (file.fd >= 0) Sys().Close(file.fd);
    file = LogFile();
  }
  maxEpoch_ = 0;
  active_ = -1;
  standby_ = false;
  recordBytes_ = 0;
  openFiles_.clear();
  failed_ = false;
  return Error();
}

Result<int64_t> Journal::Size() const {
  int64_t total = 0;
  auto add = [&](const std::string& path) -> Error {
    struct stat st;
    if (Sys().Stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Error();
      return Error::FromErrno(errno, "stat", path);
    }
    total += static_cast<int64_t>(st.st_size);
    return Error();
  };
  if (Error err = add(FilePath())) return Unexpected(err);
  for (std::string_view name : log::kFileNames) {
    if (Error err = add(directory_->GetAbsolutePath(name))) return Unexpected(err);
  }
  return total;
}

}  // namespace korvala::old::storage::modules::journaling
