/*
 * Collects what one transaction does so that it can be journaled. Writes and removals are only
 * noted here, while Mkdir acts on the disk at once and is noted as well. File reads refuse a path
 * the transaction removed and then look from newest to oldest: its own writes, the pending commit,
 * the performed files, the disk. The index maps hold positions in the write and removal lists, so
 * a list and its index have to change together. The Take methods empty them, after which reads no
 * longer see what was taken.
 */
#include "old/storage/modules/journaling/recorder.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "old/fsutils/filepath.hpp"
#include "old/fsutils/fsutils.hpp"

namespace korvala::old::storage::modules::journaling {

// performed and pending may be null; performed is kept as a plain pointer, so it has to outlive
// the recorder. Members are initialized in the order the class declares them, so directory_ has to
// be declared before disk_, whose initializer moves the pointer away.
TransactionRecorder::TransactionRecorder(std::shared_ptr<const fsutil::Directory> directory,
                                         const PerformedFiles* performed, std::shared_ptr<const PendingFiles> pending)
    : directory_(directory), performed_(performed), pending_(std::move(pending)), disk_(std::move(directory)) {}

Result<std::string> TransactionRecorder::Resolve(std::string_view path, bool allowRoot) const {
  if (!path.empty() && path.front() == '/') {
    return Unexpected(Errorf("failed to resolve {}: file path must be relative", Quote(path)));
  }
  std::string key = fsutils::Clean(path);  // gives a clean path back as it is
  // A name such as "..a" passes, because only ".." itself or a leading "../" is refused. The test
  // looks at the front of the key and counts on Clean to leave no ".." further in. A NUL is
  // refused because a system call would stop there and act on a shorter path.
  if (key == ".." || key.starts_with("../") || (!allowRoot && key == ".") ||
      key.find('\0') != std::string::npos) {
    return Unexpected(Errorf("failed to resolve {}: file path must stay inside the data directory", Quote(path)));
  }
  return key;
}

bool TransactionRecorder::IsRemoved(const std::string& key) const {
  if (removeIndex_.empty()) return false;
  // Removals take everything below them, so a removed directory hides its contents too.
  for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
    if (removeIndex_.contains(key.substr(0, slash))) return true;
  }
  return removeIndex_.contains(key);
}

Error TransactionRecorder::Mkdir(std::string_view path) {
  auto key = Resolve(path, false);
  if (!key) return key.error();
  // The disk goes first, so a directory that could not be made is not noted.
  if (Error err = disk_.Mkdir(*key)) return err;
  // The parent's size and time changed with it.
  directories_.erase(fsutils::Dir(*key));
  if (performed_ != nullptr) performed_->ForgetDirectory(fsutils::Dir(*key));
  madeDirectories_.push_back(*key);
  return Error();
}

Result<std::vector<transactions::FileInfo>> TransactionRecorder::ReadDir(std::string_view path) {
  auto key = Resolve(path, true);
  if (!key) return Unexpected(key.error());
  if (IsRemoved(*key)) {
    return Unexpected(Errorf("directory {} is already deleted in the same transaction", Quote(path)));
  }
  // The listing is the disk's own: writes noted here do not show up in it.
  return disk_.ReadDir(*key);
}

Result<std::string> TransactionRecorder::ReadFile(std::string_view path) {
  auto key = Resolve(path, true);
  if (!key) return Unexpected(key.error());
  if (IsRemoved(*key)) return Unexpected(Errorf("file {} is already deleted in the same transaction", Quote(path)));
  if (auto it = writeIndex_.find(*key); it != writeIndex_.end()) return *writes_[it->second].content;
  // Pending goes before performed because its commit is the later one and is not performed yet;
  // the performed files may still hold the content from before it.
  if (pending_ != nullptr) {
    if (const PerformedFiles::Content* content = pending_->Find(*key)) {
      // With the room its writer made, as the performed files' copies have.
      std::string copy;
      copy.reserve((*content)->capacity());
      copy.append(**content);
      return copy;
    }
  }
  if (performed_ != nullptr) {
    if (std::optional<std::string> content = performed_->Find(*key)) return std::move(*content);
  }
  return disk_.ReadFile(*key);
}

Error TransactionRecorder::Remove(std::string_view path) {
  auto key = Resolve(path, false);
  if (!key) return key.error();
  std::string abs = Absolute(*key);
  // A file this transaction wrote may not be on the disk yet, so an entry in the write index is
  // enough to allow its removal.
  if (!fsutils::IsRemovable(abs) && !writeIndex_.contains(*key)) {
    return Errorf("path {} does not seem to be removable, so the transaction was discarded", Quote(abs));
  }
  // Removing the same path twice notes it once.
  if (!removeIndex_.contains(*key)) {
    removeIndex_.emplace(*key, removes_.size());
    removes_.push_back({*key});
  }
  return Error();
}

Error TransactionRecorder::RemoveAll(std::string_view path) {
  auto key = Resolve(path, false);
  if (!key) return key.error();
  std::string abs = Absolute(*key);
  struct stat st;
  // lstat does not follow a symlink, so a dangling link counts as existing. ENOENT and ENOTDIR
  // mean nothing is there, the latter when a parent is not a directory. After any other errno
  // existence is unknown, and the removal fails.
  bool exists = ::lstat(abs.c_str(), &st) == 0;
  if (!exists && errno != ENOENT && errno != ENOTDIR) {
    Error err = Error::FromErrno(errno, "lstat", abs);
    return Wrapf(err, "failed to check if path {} exists: {}", Quote(abs), err);
  }
  if (!exists && !writeIndex_.contains(*key)) {
    return Errorf("path {} does not seem to be exist, so the transaction was discarded", Quote(abs));
  }
  if (!removeIndex_.contains(*key)) {
    removeIndex_.emplace(*key, removes_.size());
    removes_.push_back({*key});
  }
  return Error();
}

Result<transactions::FileInfo> TransactionRecorder::Stat(std::string_view path) {
  auto key = Resolve(path, true);
  if (!key) return Unexpected(key.error());
  // Answers from memory are for directories alone, first from this transaction's own map, then
  // from the one shared through performed_. A file goes to the disk each time.
  if (auto it = directories_.find(*key); it != directories_.end()) return it->second;
  if (performed_ != nullptr && !IsRemoved(*key)) {
    if (std::optional<transactions::FileInfo> known = performed_->Directory(*key)) return *known;
  }
  auto info = disk_.Stat(*key);
  if (pending_ != nullptr && info && !info->isDir && !IsRemoved(*key)) {
    // A file the commit before rewrites: it exists, with the length that commit gives it.
    if (const PerformedFiles::Content* content = pending_->Find(*key)) info->size = static_cast<int64_t>((*content)->size());
  }
  if (info && info->isDir) {
    if (performed_ != nullptr) performed_->PutDirectory(*key, *info);
    // The key is moved away here, so PutDirectory has to come first.
    directories_.emplace(std::move(*key), *info);
  }
  return info;
}

Result<std::shared_ptr<const std::string>> TransactionRecorder::ReadFileShared(std::string_view path) {
  auto key = Resolve(path, true);
  if (!key) return Unexpected(key.error());
  if (IsRemoved(*key)) return Unexpected(Errorf("file {} is already deleted in the same transaction", Quote(path)));
  // Hands out the noted pointer itself, not a copy. Note compares pointers, so an edit that passes
  // this result back as its base is recognised as building on the transaction's own write.
  if (auto it = writeIndex_.find(*key); it != writeIndex_.end()) return writes_[it->second].content;
  if (pending_ != nullptr) {
    if (const PerformedFiles::Content* content = pending_->Find(*key)) return *content;
  }
  if (performed_ != nullptr) {
    if (PerformedFiles::Content content = performed_->Share(*key)) return content;
  }
  auto bytes = disk_.ReadFile(*key);
  if (!bytes) return Unexpected(bytes.error());
  return std::make_shared<const std::string>(std::move(*bytes));
}

Error TransactionRecorder::WriteFile(std::string_view path, std::string content) {
  auto key = Resolve(path, false);
  if (!key) return key.error();
  // With no base and no ranges, the write says nothing about which bytes changed.
  return Note(std::move(*key), std::make_shared<const std::string>(std::move(content)), nullptr, {});
}

Error TransactionRecorder::WriteFileShared(std::string_view path, std::shared_ptr<const std::string> content,
                                           std::shared_ptr<const std::string> base,
                                           std::vector<transactions::ByteRange> changed) {
  auto key = Resolve(path, false);
  if (!key) return key.error();
  // Ranges have a meaning only against a base, so without one they are dropped.
  if (base == nullptr) changed.clear();
  return Note(std::move(*key), std::move(content), std::move(base), std::move(changed));
}

// Keeps one entry per path: the first write adds it, and a later one replaces its content and
// either extends or drops its ranges. The probe for writability is made at the first write at
// most.
Error TransactionRecorder::Note(std::string key, PerformedFiles::Content content, PerformedFiles::Content base,
                                std::vector<transactions::ByteRange> changed) {
  auto it = writeIndex_.find(key);
  // A file the journal performed is a plain file of the store's: only others need the probe.
  if (it == writeIndex_.end() && (performed_ == nullptr || !performed_->Holds(key)) &&
      (pending_ == nullptr || pending_->Find(key) == nullptr)) {
    std::string abs = Absolute(key);
    if (!fsutils::IsWritable(abs)) {
      return Errorf("file {} does not seem to be writable, so the transaction was discarded", Quote(abs));
    }
  }
  // Writes are performed before removals, so a write after a removal would be undone by it.
  if (IsRemoved(key)) return Errorf("file {} is already deleted in the same transaction", Quote(key));
  if (it != writeIndex_.end()) {
    Write& earlier = writes_[it->second];
    // Ranges over this transaction's own earlier write add to that write's, which are relative
    // to what the file held before; over anything else they say nothing of that.
    if (base != nullptr && base == earlier.content && earlier.base != nullptr) {
      // Say the first write turned B into C1 and named bytes 0 to 3, and this one turns C1 into C2
      // and names bytes 8 to 9. The entry ends with base B, content C2 and both ranges, so the
      // ranges still relate to B.
      earlier.changed.insert(earlier.changed.end(), changed.begin(), changed.end());
    } else {
      earlier.base = nullptr;
      earlier.changed.clear();
    }
    // Has to follow the pointer comparison above, which needs the earlier content.
    earlier.content = std::move(content);
    return Error();
  }
  // The index gets a copy of the key and the position the new entry is about to take; the next
  // line moves the key away.
  writeIndex_.emplace(key, writes_.size());
  writes_.push_back({std::move(key), std::move(content), std::move(base), std::move(changed)});
  return Error();
}

std::vector<TransactionRecorder::Write> TransactionRecorder::TakeWrites() {
  std::vector<Write> writes = std::move(writes_);
  writes_.clear();
  // Emptied together with the list: an old position would send ReadFile or Note past the end of
  // the new one.
  writeIndex_.clear();
  return writes;
}

// Independent of TakeWrites. Once the index is cleared, IsRemoved no longer hides these paths from
// reads.
std::vector<journalfile::RemoveIntent> TransactionRecorder::TakeRemovals() {
  std::vector<journalfile::RemoveIntent> removes = std::move(removes_);
  removes_.clear();
  removeIndex_.clear();
  return removes;
}

journalfile::TransactionRecord TransactionRecorder::TakeRecord() {
  journalfile::TransactionRecord record;
  // The content is copied because other holders may share the string. Base and ranges are left
  // behind: this form of record carries whole files.
  for (Write& write : TakeWrites()) record.writeIntents.push_back({std::move(write.path), *write.content});
  record.removeIntents = TakeRemovals();
  return record;
}

}  // namespace korvala::old::storage::modules::journaling
