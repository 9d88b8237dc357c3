/*
 * Keeps old states of the store readable by saving what a path held just before a commit changes
 * it. AnnouncingTransaction reports a change first, and Note decides under mu_ whether an open
 * snapshot needs the old content, fetches it unlocked and files it under the coming commit number.
 * SnapshotTransaction sends reads the other way, through ReadThrough or List, which prefer a saved
 * image to the disk. Both sides meet in open_, paths_ and touched_; Close, the byte budget and
 * EndAll shrink these through PruneLocked. The order per commit is announce, write, then
 * Committed.
 */
#include "old/storage/modules/snapshots/snapshots.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "base/wait_profile.hpp"

namespace korvala::old::storage::modules::snapshots {

using transactions::FileInfo;

namespace {

// Holds no data: its presence as the detail of an error is what IsEnded looks for, so the message
// can vary freely.
struct EndedDetail : ErrorDetail {};

const Error ErrReadOnly = Error::New("a snapshot is read-only");

// The relative path as every caller spells it, without "./", doubled or trailing slashes.
std::string Clean(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    // Dropping empty and "." parts turns "./a//b/" into "a/b", and "." or "/" into "", the key of
    // the root. A ".." part is kept as it stands. Keys of paths_ must all pass through here, or an
    // image would be filed under one spelling and sought under another.
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = end + 1;
  }
  return out;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

const Error ErrTooFarBehind = Error::New("it fell too far behind the writes; read again");

bool IsEnded(const Error& err) { return DetailOf<EndedDetail>(err) != nullptr; }

// Close takes mu_, so the last handle of a snapshot must not be dropped by code that holds it.
// registry_ is still alive here, since members are destroyed after this body.
Snapshot::~Snapshot() { registry_->Close(*this); }

std::shared_ptr<void> Snapshot::Memo(const std::string& key, const std::function<std::shared_ptr<void>()>& make) {
  // The lock is held while make runs, so threads asking for one key at once wait and share a
  // single object. For the same reason make must not call Memo on this snapshot: the mutex is not
  // recursive.
  std::lock_guard lock(memoMu_);
  auto [it, added] = memos_.try_emplace(key);
  if (added) it->second = make();
  return it->second;
}

std::shared_ptr<Snapshots> Snapshots::New(std::shared_ptr<const fsutil::Directory> directory, size_t maxBytes) {
  return std::make_shared<Snapshots>(std::move(directory), maxBytes);
}

std::shared_ptr<Snapshot> Snapshots::Open() {
  auto lock = LockProfiled(mu_, "snapshots");
  // The constructor is private, which rules out make_shared. shared_from_this needs a registry
  // that is already owned by a shared_ptr, as New provides.
  std::shared_ptr<Snapshot> snapshot(new Snapshot(shared_from_this(), version_));
  // Several snapshots can have the same version, so each keeps its own iterator; erasing by
  // version would take out the others too.
  snapshot->open_ = open_.emplace(version_, snapshot.get());
  // Follows the size of open_, so that the writer can tell without the lock that there is nothing
  // to keep.
  openCount_.fetch_add(1);
  return snapshot;
}

void Snapshots::Close(Snapshot& snapshot) {
  auto lock = LockProfiled(mu_, "snapshots");
  if (snapshot.ended_) return;  // ended earlier, and taken out then
  open_.erase(snapshot.open_);
  openCount_.fetch_sub(1);
  PruneLocked(snapshot.version_);
}

// Needs mu_ held, and leaves the images alone: callers prune afterwards. The Snapshot object
// itself lives on with its handles, and later reads return ended_. The raw pointers in open_ are
// good under mu_, because a destructor must pass through Close before its snapshot goes away.
void Snapshots::EndLocked(Snapshot& snapshot, const Error& err) {
  snapshot.ended_ = Error::WithDetail(fmt::format("the read was ended: {}", err.Message()), {err},
                                      std::make_shared<EndedDetail>());
  open_.erase(snapshot.open_);
  openCount_.fetch_sub(1);
}

// Works in two passes: first everything at or below the oldest open version, then images in the
// middle that served the departed version alone. bytes_ and images_ must follow every image
// dropped.
void Snapshots::PruneLocked(uint64_t gone) {
  if (open_.empty()) {
    paths_.clear();
    touched_.clear();
    bytes_ = 0;
    images_ = 0;
    return;
  }
  // A snapshot of version v reads pre-images numbered above v: those at or below the oldest
  // open version serve nobody, nor does a path's last change there.
  const uint64_t oldest = open_.begin()->first;
  while (!touched_.empty() && touched_.begin()->first <= oldest) {
    for (const std::string& path : touched_.begin()->second) {
      auto it = paths_.find(path);
      // A path can be gone already: changed by commits 5 and 6 with the oldest version now 7, it
      // is erased while 5 is handled and not found for 6.
      if (it == paths_.end()) continue;
      std::vector<Image>& images = it->second.images;
      // Images are in ascending commit order, so the ones to drop form a prefix.
      auto keep = std::find_if(images.begin(), images.end(), [&](const Image& image) { return image.commit > oldest; });
      for (auto gone = images.begin(); gone != keep; ++gone) {
        bytes_ -= gone->content ? gone->content->size() : 0;
        --images_;
      }
      images.erase(images.begin(), keep);
      if (it->second.lastChange <= oldest && images.empty()) paths_.erase(it);
    }
    touched_.erase(touched_.begin());
  }
  // An image kept for the versions [from, commit) that the snapshot gone was the last one of: the
  // snapshots that close soonest are mostly the newest, and few commits came after them.
  auto anyOpenIn = [&](uint64_t from, uint64_t to) {
    auto it = open_.lower_bound(from);
    return it != open_.end() && it->first < to;
  };
  // Images of commits up to gone were of no use to that snapshot, so the walk starts just above
  // it.
  for (auto at = touched_.upper_bound(gone); at != touched_.end(); ++at) {
    for (const std::string& path : at->second) {
      auto it = paths_.find(path);
      if (it == paths_.end()) continue;
      std::erase_if(it->second.images, [&](const Image& image) {
        // With versions 3 and 7 open and an image of [5, 9), closing 7 drops it, as no open
        // version is left from 5 to 8; snapshot 3 reads the image of commit 5 instead. Were a
        // snapshot of 6 open, the image would stay.
        if (image.commit != at->first || image.from > gone || anyOpenIn(image.from, image.commit)) return false;
        bytes_ -= image.content ? image.content->size() : 0;
        --images_;
        return true;
      });
    }
  }
}

void Snapshots::EnforceBudgetLocked() {
  // One round may free nothing, for instance when another snapshot has the same version, so the
  // loop goes on until the bytes fit or no snapshot is left. In the latter case PruneLocked sets
  // bytes_ to 0, dropping even the image just added.
  while (bytes_ > maxBytes_ && !open_.empty()) {
    // Read before EndLocked, which erases this entry of open_.
    const uint64_t oldest = open_.begin()->first;
    EndLocked(*open_.begin()->second, ErrTooFarBehind);
    ++endedForBudget_;
    PruneLocked(oldest);
  }
}

Result<Snapshots::Image> Snapshots::ImageFromDisk(const std::string& path) {
  Image image;
  auto info = disk_.Stat(path);
  if (!info) {
    // A missing path is a valid image with exists false: it tells older snapshots that the path
    // was not there yet. Other errors go up to Note, which ends the snapshots.
    if (IsNotExist(info.error())) return image;
    return Unexpected(info.error());
  }
  image.exists = true;
  if (info->isDir) {
    image.isDir = true;
    return image;
  }
  auto bytes = disk_.ReadFile(path);
  if (!bytes) return Unexpected(bytes.error());
  image.content = std::make_shared<const std::string>(std::move(*bytes));
  return image;
}

void Snapshots::Note(const std::string& key, const std::function<Result<Image>()>& fetch) {
  // A shortcut without the lock. A count that has just dropped is caught by the check of open_
  // below.
  if (openCount_.load() == 0) return;
  uint64_t commit = 0;
  uint64_t from = 0;
  {
    auto lock = LockProfiled(mu_, "snapshots");
    if (open_.empty()) return;
    commit = version_ + 1;
    PathState& state = paths_[key];
    if (state.lastChange == commit) return;  // this commit changed it already: the image is kept
    // The newest snapshot needs it unless the path changed after it was opened; then every older
    // one has its image from that change already.
    const bool keep = state.lastChange <= open_.rbegin()->first;
    // Taken before lastChange is overwritten, as it becomes the lower end of the image's range.
    from = state.lastChange;
    state.lastChange = commit;
    // Recorded even when no image is kept, so that PruneLocked can later find the path and forget
    // its last change.
    touched_[commit].push_back(key);
    if (!keep) return;
  }
  // Read outside the lock: readers go on meanwhile. Only this thread changes the registry's
  // versions, and no snapshot opens while a commit is built.
  auto image = fetch();
  auto lock = LockProfiled(mu_, "snapshots");
  // The last snapshot may have closed during the fetch; an image stored now would serve nobody.
  if (open_.empty()) return;
  if (!image) {
    // Without the image the snapshots that need it would read the change: they end instead.
    const Error err = Wrapf(image.error(), "could not keep what {} held: {}", Quote(key), image.error());
    while (!open_.empty()) EndLocked(*open_.begin()->second, err);
    PruneLocked(0);
    return;
  }
  image->commit = commit;
  image->from = from;
  // Content counts in full here, even when its bytes are shared with another holder. Directories
  // and missing paths count as 0.
  bytes_ += image->content ? image->content->size() : 0;
  ++images_;
  // Commit numbers grow and a path gets at most one image per commit, so appending keeps the order
  // that FindLocked and PruneLocked rely on.
  paths_[key].images.push_back(std::move(*image));
  EnforceBudgetLocked();
}

void Snapshots::BeforeWrite(std::string_view path, const std::function<Result<Content>()>& current) {
  if (openCount_.load() == 0) return;
  Note(Clean(path), [&]() -> Result<Image> {
    auto content = current();
    if (!content) return Unexpected(content.error());
    // Note fills in the two zeros, commit and from. A null content means that the path did not
    // exist.
    return Image{0, 0, *content, *content != nullptr, false};
  });
}

void Snapshots::BeforeMkdir(std::string_view path) {
  if (openCount_.load() == 0) return;
  const std::string key = Clean(path);
  Note(key, [&] { return ImageFromDisk(key); });
}

void Snapshots::BeforeRemove(std::string_view path) {
  if (openCount_.load() == 0) return;
  // Everything below goes too: each file keeps its content, each directory its existence.
  std::vector<std::string> walk{Clean(path)};
  // The list grows while it is walked, hence the index. The walk reads the disk, so it has to
  // finish before the removal starts.
  for (size_t i = 0; i < walk.size(); ++i) {
    // A copy, because push_back below may move the strings of walk.
    const std::string at = walk[i];
    Note(at, [&] { return ImageFromDisk(at); });
    auto info = disk_.Stat(at);
    if (!info || !info->isDir) continue;
    auto entries = disk_.ReadDir(at);
    if (!entries) continue;
    for (const FileInfo& entry : *entries) walk.push_back(at.empty() ? entry.name : at + "/" + entry.name);
  }
}

void Snapshots::Committed() {
  auto lock = LockProfiled(mu_, "snapshots");
  // Note used version_ + 1 for this commit. After commit 8, a new snapshot has version 8 and
  // passes over image 8, while one of version 7 still takes it.
  ++version_;
}

void Snapshots::EndAll(const Error& err) {
  auto lock = LockProfiled(mu_, "snapshots");
  while (!open_.empty()) EndLocked(*open_.begin()->second, err);
  PruneLocked(0);
  // The wait releases mu_ so that reads can come back and count themselves out. An ended snapshot
  // is refused before it is counted, so it starts no further disk read.
  idle_.wait(lock, [&] { return atDisk_ == 0; });
}

const Snapshots::Image* Snapshots::FindLocked(const Snapshot& snapshot, const std::string& path) const {
  auto it = paths_.find(path);
  if (it == paths_.end()) return nullptr;
  for (const Image& image : it->second.images) {
    // With images at 5 and 9, version 3 gets the first, version 5 or 7 the second, and version 9
    // none. The pointer holds only while mu_ is held, since images can be moved or erased after
    // that.
    if (image.commit > snapshot.version_) return &image;
  }
  return nullptr;
}

Error Snapshots::NotExist(const std::string& path) const {
  return Error::FromErrno(ENOENT, "open", directory_->GetAbsolutePath(path));
}

FileInfo Snapshots::InfoOf(const std::string& path, const Image& image) const {
  FileInfo info;
  info.name = std::string(BaseName(path));
  info.isDir = image.isDir;
  // An image does not record permissions, so fixed ones are reported.
  info.mode = image.isDir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  info.size = image.content ? static_cast<int64_t>(image.content->size()) : 0;
  return info;
}

// Looks for an image, reads the disk unlocked if there is none, then looks again before trusting
// the result. fromImage and fromDisk both run without mu_.
template <class T>
Result<T> Snapshots::ReadThrough(Snapshot& snapshot, const std::string& key,
                                 const std::function<Result<T>(const Image&)>& fromImage,
                                 const std::function<Result<T>()>& fromDisk) {
  // An image is taken by its handle under the lock and copied out after it: a file of a tail
  // copied under the lock held every writer's announcement and every other read meanwhile.
  std::optional<Image> kept;
  {
    auto lock = LockProfiled(mu_, "snapshots");
    if (snapshot.ended_) return Unexpected(snapshot.ended_);
    if (const Image* image = FindLocked(snapshot, key)) {
      kept = *image;
    } else {
      // Counted under the same lock as the check of ended_, so EndAll cannot see zero while this
      // read is on its way to the disk.
      ++atDisk_;
    }
  }
  if (kept) return fromImage(*kept);
  Result<T> read = fromDisk();
  {
    auto lock = LockProfiled(mu_, "snapshots");
    if (--atDisk_ == 0) idle_.notify_all();
    // Once the snapshot has ended its images may be freed, so the second lookup could no longer
    // reveal a change.
    if (snapshot.ended_) return Unexpected(snapshot.ended_);
    // A change that began meanwhile kept the image before it wrote: what was read may be torn.
    if (const Image* image = FindLocked(snapshot, key)) kept = *image;
  }
  // The image wins over a failed disk read too: a file removed meanwhile is missing on disk but
  // still belongs to the snapshot.
  if (kept) return fromImage(*kept);
  return read;
}

Result<std::string> Snapshots::ReadFile(Snapshot& snapshot, std::string_view path) {
  const std::string key = Clean(path);
  return ReadThrough<std::string>(
      snapshot, key,
      [&](const Image& image) -> Result<std::string> {
        if (!image.exists) return Unexpected(NotExist(key));
        // Must come before content is dereferenced, which is null for a directory.
        if (image.isDir) return Unexpected(Error::FromErrno(EISDIR, "read", directory_->GetAbsolutePath(key)));
        return *image.content;
      },
      [&] { return disk_.ReadFile(key); });
}

Result<FileInfo> Snapshots::Stat(Snapshot& snapshot, std::string_view path) {
  const std::string key = Clean(path);
  return ReadThrough<FileInfo>(
      snapshot, key,
      [&](const Image& image) -> Result<FileInfo> {
        if (!image.exists) return Unexpected(NotExist(key));
        return InfoOf(key, image);
      },
      [&] { return disk_.Stat(key); });
}

Result<std::vector<FileInfo>> Snapshots::ReadDir(Snapshot& snapshot, std::string_view path) {
  return List(snapshot, path, true);
}

Result<std::vector<FileInfo>> Snapshots::ListDir(Snapshot& snapshot, std::string_view path) {
  return List(snapshot, path, false);
}

Result<std::vector<FileInfo>> Snapshots::List(Snapshot& snapshot, std::string_view path, bool stat) {
  const std::string key = Clean(path);
  {
    auto lock = LockProfiled(mu_, "snapshots");
    if (snapshot.ended_) return Unexpected(snapshot.ended_);
    // Only absence settles the matter here. An image of a directory holds no entries, so those
    // still have to be worked out from the disk and the images below it.
    if (const Image* image = FindLocked(snapshot, key); image != nullptr && !image->exists) {
      return Unexpected(NotExist(key));
    }
    ++atDisk_;
  }
  auto listed = stat ? disk_.ReadDir(key) : disk_.ListDir(key);
  // Held to the end, so that all entries are judged against one state of paths_.
  auto lock = LockProfiled(mu_, "snapshots");
  if (--atDisk_ == 0) idle_.notify_all();
  if (snapshot.ended_) return Unexpected(snapshot.ended_);
  const Image* self = FindLocked(snapshot, key);
  if (self != nullptr && !self->exists) return Unexpected(NotExist(key));
  std::vector<FileInfo> entries;
  // A directory removed since the snapshot can fail to list, yet it has an image: entries then
  // starts empty and the images of its children fill it. Without an image the failure is the
  // answer.
  if (listed) {
    entries = std::move(*listed);
  } else if (self == nullptr) {
    return Unexpected(listed.error());
  }
  // What changed after the snapshot, both ways: made since (dropped), removed since (added back).
  const std::string prefix = key.empty() ? std::string() : key + "/";
  std::set<std::string> seen;
  std::vector<FileInfo> kept;
  kept.reserve(entries.size());
  for (FileInfo& entry : entries) {
    const Image* image = FindLocked(snapshot, prefix + entry.name);
    // Noted even for entries that are dropped: the disk pass has decided on them, and the pass
    // over paths_ must not do so again.
    seen.insert(entry.name);
    if (image == nullptr) {
      kept.push_back(std::move(entry));
    } else if (image->exists) {
      // The size and kind come from the image, as the disk already shows the later state.
      kept.push_back(InfoOf(prefix + entry.name, *image));
    }
  }
  bool added = false;
  // The map is ordered, so paths under one prefix lie together. For the root the prefix is empty
  // and the whole map is scanned.
  for (auto it = paths_.lower_bound(prefix); it != paths_.end() && it->first.starts_with(prefix); ++it) {
    std::string_view name = std::string_view(it->first).substr(prefix.size());
    // Leaves direct children: below "a/", "a/b" gives "b", while "a/b/c" gives "b/c" and is
    // skipped. The empty name is the root's own key.
    if (name.empty() || name.find('/') != std::string_view::npos || seen.contains(std::string(name))) continue;
    const Image* image = FindLocked(snapshot, it->first);
    if (image == nullptr || !image->exists) continue;
    kept.push_back(InfoOf(it->first, *image));
    added = true;
  }
  if (added) {
    // Entries added back were appended after those from the disk, so the names are put in order
    // again.
    std::sort(kept.begin(), kept.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  }
  return kept;
}

Snapshots::Figures Snapshots::Stats() const {
  auto lock = LockProfiled(mu_, "snapshots");
  return Figures{open_.size(), images_, bytes_, endedForBudget_};
}

namespace {

// Below a read's scratch directory, "korvala-" and 32 random letters.
bool IsScratch(std::string_view path) {
  std::string cleaned = Clean(path);
  // The bare prefix, 8 characters long, does not count. The test looks at the start of the path
  // alone, so the store's own paths must not begin this way: they would bypass the snapshot.
  return cleaned.size() > 8 && cleaned.starts_with("korvala-");
}

}  // namespace

Error SnapshotTransaction::Mkdir(std::string_view path) {
  return IsScratch(path) ? Disk().Mkdir(path) : ErrReadOnly;
}
Result<std::vector<FileInfo>> SnapshotTransaction::ReadDir(std::string_view path) {
  if (IsScratch(path)) return Disk().ReadDir(path);
  return registry_->ReadDir(*snapshot_, path);
}
Result<std::vector<FileInfo>> SnapshotTransaction::ListDir(std::string_view path) {
  if (IsScratch(path)) return Disk().ListDir(path);
  return registry_->ListDir(*snapshot_, path);
}
Result<std::string> SnapshotTransaction::ReadFile(std::string_view path) {
  // Scratch reads skip the registry, and so still work after the snapshot has ended.
  if (IsScratch(path)) return Disk().ReadFile(path);
  return registry_->ReadFile(*snapshot_, path);
}
Error SnapshotTransaction::Remove(std::string_view path) { return IsScratch(path) ? Disk().Remove(path) : ErrReadOnly; }
Error SnapshotTransaction::RemoveAll(std::string_view path) {
  return IsScratch(path) ? Disk().RemoveAll(path) : ErrReadOnly;
}
Result<FileInfo> SnapshotTransaction::Stat(std::string_view path) {
  if (IsScratch(path)) return Disk().Stat(path);
  return registry_->Stat(*snapshot_, path);
}
Error SnapshotTransaction::WriteFile(std::string_view path, std::string content) {
  return IsScratch(path) ? Disk().WriteFile(path, std::move(content)) : ErrReadOnly;
}

Error AnnouncingTransaction::Mkdir(std::string_view path) {
  // The announcement has to come first: once next_ has acted, the disk may no longer hold the old
  // state.
  registry_.BeforeMkdir(path);
  return next_.Mkdir(path);
}

Error AnnouncingTransaction::Remove(std::string_view path) {
  registry_.BeforeRemove(path);
  return next_.Remove(path);
}

Error AnnouncingTransaction::RemoveAll(std::string_view path) {
  registry_.BeforeRemove(path);
  return next_.RemoveAll(path);
}

void AnnouncingTransaction::BeforeWrite(std::string_view path) {
  // Runs inside the registry's call and only if an image is needed, so the references it captures
  // stay valid and an unneeded change costs no disk read.
  registry_.BeforeWrite(path, [&]() -> Result<Content> {
    const std::string key(path);
    // Performed content is handed on by its pointer, which saves both the read and a copy.
    if (Content performed = performed_(key)) return performed;
    auto bytes = disk_.ReadFile(key);
    if (!bytes) {
      if (IsNotExist(bytes.error())) return Content();
      return Unexpected(bytes.error());
    }
    return std::make_shared<const std::string>(std::move(*bytes));
  });
}

Error AnnouncingTransaction::WriteFile(std::string_view path, std::string content) {
  BeforeWrite(path);
  return next_.WriteFile(path, std::move(content));
}

Error AnnouncingTransaction::WriteFileShared(std::string_view path, std::shared_ptr<const std::string> content,
                                             std::shared_ptr<const std::string> base,
                                             std::vector<transactions::ByteRange> changed) {
  // The image holds the whole former content, even if changed names just a few ranges.
  BeforeWrite(path);
  return next_.WriteFileShared(path, std::move(content), std::move(base), std::move(changed));
}

}  // namespace korvala::old::storage::modules::snapshots
