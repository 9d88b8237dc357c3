// For crash tests: a file layer that cuts the power. Every call passes through to the disk, while the
// layer remembers what a power cut could take back: file content not synced since it was written,
// and directory entries (creations, renames, removals, made directories) whose directory was not
// synced since. After the cut point every call fails with EIO, so the store stops; Materialise then
// writes into the data directory what the disk would hold after the cut: what was synced, plus a
// random choice of the unsynced 4 KiB pages of each file (each one new or old) and a random choice
// of the unsynced directory entries, and the next opening finds that.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/file_calls.hpp"

namespace korvala::old::storage::testing {

class PowerCutFiles : public FileCalls {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;

  // root: the data directory, absolute; it must exist. Its present content counts as synced. Names
  // the store removes are kept alive in a directory beside it until the cut is materialised.
  PowerCutFiles(std::string root, uint64_t seed) : root_(Clean(std::move(root))), stash_(root_ + ".powercut"), rng_(seed) {
    if (::mkdir(stash_.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + stash_);
    Rebaseline();
    UseFileCalls(this);
  }
  ~PowerCutFiles() override {
    UseFileCalls(nullptr);
    RemoveTree(stash_, true);
  }
  PowerCutFiles(const PowerCutFiles&) = delete;
  PowerCutFiles& operator=(const PowerCutFiles&) = delete;

  // The power goes after the n-th call from now; kNever: not at all.
  void CutAfter(uint64_t n) {
    std::lock_guard lock(mu_);
    cutAt_ = n == kNever ? kNever : calls_ + n;
    if (n == 0) cut_ = true;
  }
  // From now on a cut keeps nothing that was not synced: the worst case, for tests that must not
  // depend on luck.
  void LoseEverythingUnsynced() {
    std::lock_guard lock(mu_);
    loseAll_ = true;
  }
  uint64_t Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool IsCut() const {
    std::lock_guard lock(mu_);
    return cut_;
  }
  // Syncs and directory entries that a power cut could take back at this moment.
  size_t Unsynced() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const Op& op : ops_) n += !op.Durable();
    return n + inodes_.size();
  }

  // What a cut now could take back, one line each: for a failure's message.
  std::string Pending() const {
    std::lock_guard lock(mu_);
    static constexpr const char* kKinds[] = {"create", "mkdir", "remove", "rename", "exchange"};
    std::string out;
    for (const Op& op : ops_) {
      if (!op.Durable()) out += std::string(kKinds[op.kind]) + " " + op.a + (op.b.empty() ? "" : " " + op.b) + "\n";
    }
    std::unordered_map<ino_t, std::string> where;
    Locate(root_, where);
    Locate(stash_, where);
    for (const auto& [ino, old] : inodes_) {
      auto at = where.find(ino);
      out += "unsynced " + (at == where.end() ? std::to_string(ino) : at->second) + "\n";
    }
    return out;
  }

  // Once nothing holds the store's files open any more: the data directory becomes what the disk
  // holds after a cut now (or at the cut point, when it was passed), and that counts as synced.
  void Materialise() {
    std::lock_guard lock(mu_);
    std::map<std::string, Node> names = baseline_;
    for (const Op& op : ops_) {
      if (op.Durable() || Coin()) Apply(op, names);
    }
    std::unordered_map<ino_t, std::string> where;
    Locate(root_, where);
    Locate(stash_, where);
    struct Out {
      std::string content;
      mode_t mode;
    };
    std::map<std::string, Out> files;
    for (const auto& [path, node] : names) {
      if (node.dir) continue;
      auto at = where.find(node.ino);
      if (at == where.end()) throw std::runtime_error("power cut layer lost the file of " + path);
      struct stat st;
      if (::lstat(at->second.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + at->second);
      std::string now = ReadPath(at->second);
      auto kept = inodes_.find(node.ino);
      files[path] = {kept == inodes_.end() ? now : Torn(kept->second, now), static_cast<mode_t>(st.st_mode & 07777)};
    }
    RemoveTree(root_, false);
    RemoveTree(stash_, false);
    for (const auto& [path, node] : names) {
      if (node.dir && path != root_ && ::mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path);
    }
    for (const auto& [path, out] : files) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, out.mode);
      if (fd < 0 || ::write(fd, out.content.data(), out.content.size()) != static_cast<ssize_t>(out.content.size())) {
        throw std::runtime_error("cannot write " + path);
      }
      ::close(fd);
    }
    fds_.clear();
    cut_ = false;
    cutAt_ = kNever;
    Rebaseline();
  }

  int Open(const char* path, int flags, mode_t mode) override {
    std::lock_guard lock(mu_);
    if (Enter()) return -1;
    std::string p = Clean(path);
    const bool tracked = Below(p);
    struct stat before;
    const bool existed = ::lstat(p.c_str(), &before) == 0;
    if (tracked && existed && (flags & O_TRUNC) && S_ISREG(before.st_mode)) Keep(before.st_ino, p);
    int fd = ::open(path, flags, mode);
    if (fd < 0) return fd;
    struct stat st;
    if (::fstat(fd, &st) != 0) return fd;
    fds_[fd] = {p, S_ISDIR(st.st_mode), st.st_ino, tracked};
    if (tracked && !existed) {
      ops_.push_back({Op::kCreate, p, "", st.st_ino});
      inodes_[st.st_ino] = "";
    }
    return fd;
  }
  int Close(int fd) override {
    std::lock_guard lock(mu_);
    fds_.erase(fd);
    int rc = ::close(fd);
    if (Enter()) return -1;
    return rc;
  }
  int Dup(int fd) override {
    std::lock_guard lock(mu_);
    if (Enter()) return -1;
    int copy = ::dup(fd);
    if (copy >= 0 && fds_.contains(fd)) fds_[copy] = fds_[fd];
    return copy;
  }
  ssize_t Read(int fd, void* into, size_t size) override { return Pass([&] { return ::read(fd, into, size); }); }
  ssize_t PRead(int fd, void* into, size_t size, off_t offset) override {
    return Pass([&] { return ::pread(fd, into, size, offset); });
  }
  ssize_t Write(int fd, const void* bytes, size_t size) override {
    return Changing(fd, [&] { return ::write(fd, bytes, size); });
  }
  ssize_t PWrite(int fd, const void* bytes, size_t size, off_t offset) override {
    return Changing(fd, [&] { return ::pwrite(fd, bytes, size, offset); });
  }
  int Ftruncate(int fd, off_t length) override { return Changing(fd, [&] { return ::ftruncate(fd, length); }); }
  int Fallocate(int fd, int mode, off_t offset, off_t length) override {
    return Changing(fd, [&] { return ::fallocate(fd, mode, offset, length); });
  }
  // The disk is not asked to sync: what a sync makes durable is the layer's to remember.
  int Fsync(int fd) override { return Sync(fd); }
  int Fdatasync(int fd) override { return Sync(fd); }
  int Syncfs(int) override {
    std::lock_guard lock(mu_);
    if (Enter()) return -1;
    Rebaseline();
    return 0;
  }
  int Fstat(int fd, struct stat* st) override { return Pass([&] { return ::fstat(fd, st); }); }
  int Stat(const char* path, struct stat* st) override { return Pass([&] { return ::stat(path, st); }); }
  int Lstat(const char* path, struct stat* st) override { return Pass([&] { return ::lstat(path, st); }); }
  int Fstatat(int dirfd, const char* name, struct stat* st, int flags) override {
    return Pass([&] { return ::fstatat(dirfd, name, st, flags); });
  }
  int Statvfs(const char* path, struct statvfs* fs) override { return Pass([&] { return ::statvfs(path, fs); }); }
  ssize_t ReadDirectory(int fd, void* buffer, size_t size) override {
    return Pass([&] { return FileCalls::ReadDirectory(fd, buffer, size); });
  }
  int Access(const char* path, int mode) override { return Pass([&] { return FileCalls::Access(path, mode); }); }
  int Chmod(const char* path, mode_t mode) override { return Pass([&] { return ::chmod(path, mode); }); }
  int Mkdir(const char* path, mode_t mode) override {
    return Naming(path, "", Op::kMkdir, [&] { return ::mkdir(path, mode); });
  }
  int Rmdir(const char* path) override {
    return Naming(path, "", Op::kRemove, [&] { return ::rmdir(path); });
  }
  int Unlink(const char* path) override {
    return Naming(path, "", Op::kRemove, [&] { return ::unlink(path); });
  }
  int Rename(const char* from, const char* to) override {
    return Naming(from, to, Op::kRename, [&] { return ::rename(from, to); });
  }
  int Exchange(const char* a, const char* b) override {
    return Naming(a, b, Op::kExchange, [&] { return FileCalls::Exchange(a, b); });
  }

 private:
  struct Node {
    bool dir = false;
    ino_t ino = 0;
  };
  struct Fd {
    std::string path;
    bool dir = false;
    ino_t ino = 0;
    bool tracked = false;
  };
  // A change of directory entries, durable once the directories it changed were synced after it.
  struct Op {
    enum Kind { kCreate, kMkdir, kRemove, kRename, kExchange } kind;
    std::string a, b;
    ino_t ino = 0;
    bool aSynced = false, bSynced = false;
    bool Durable() const { return aSynced && (b.empty() || bSynced); }
  };

  static std::string Clean(std::string path) {
    std::string out;
    for (char c : path) {
      if (c == '/' && !out.empty() && out.back() == '/') continue;
      out += c;
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  }
  static std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
  }
  bool Below(const std::string& p) const { return p.size() > root_.size() && p.starts_with(root_) && p[root_.size()] == '/'; }

  // Counts the call; true (with errno EIO) once the power is gone.
  bool Enter() {
    if (cut_) {
      errno = EIO;
      return true;
    }
    if (++calls_ >= cutAt_) cut_ = true;  // this call still happens, the next ones do not
    return false;
  }
  bool Coin() { return !loseAll_ && (rng_() & 1) != 0; }

  template <class F>
  auto Pass(F f) -> decltype(f()) {
    std::lock_guard lock(mu_);
    if (Enter()) return decltype(f())(-1);
    return f();
  }

  template <class F>
  auto Changing(int fd, F f) -> decltype(f()) {
    std::lock_guard lock(mu_);
    if (Enter()) return decltype(f())(-1);
    if (auto it = fds_.find(fd); it != fds_.end() && it->second.tracked && !it->second.dir) {
      if (!inodes_.contains(it->second.ino)) inodes_[it->second.ino] = ReadFd(fd);
    }
    return f();
  }

  int Sync(int fd) {
    std::lock_guard lock(mu_);
    if (Enter()) return -1;
    auto it = fds_.find(fd);
    if (it == fds_.end()) return ::fdatasync(fd);
    if (!it->second.tracked && it->second.path != root_) return 0;
    if (it->second.dir) {
      for (Op& op : ops_) {
        op.aSynced = op.aSynced || Parent(op.a) == it->second.path;
        op.bSynced = op.bSynced || (!op.b.empty() && Parent(op.b) == it->second.path);
      }
    } else {
      inodes_.erase(it->second.ino);  // what it holds now is what a cut leaves
    }
    return 0;
  }

  template <class F>
  int Naming(const char* a, const char* b, Op::Kind kind, F f) {
    std::lock_guard lock(mu_);
    if (Enter()) return -1;
    std::string pa = Clean(a), pb = *b ? Clean(b) : std::string();
    if (!Below(pa) || (!pb.empty() && !Below(pb))) return f();
    // A file whose last name goes is kept alive, for a cut that brings the name back.
    const std::string& gone = kind == Op::kRename ? pb : pa;
    struct stat st;
    if ((kind == Op::kRemove || kind == Op::kRename) && ::lstat(gone.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::string kept = stash_ + "/" + std::to_string(st.st_ino);
      if (::link(gone.c_str(), kept.c_str()) != 0 && errno != EEXIST) throw std::runtime_error("cannot keep " + gone);
    }
    int rc = f();
    if (rc == 0) ops_.push_back({kind, pa, pb, 0});
    return rc;
  }

  // The content of an unsynced file after a cut: its length old or new, each 4 KiB page that
  // differs old or new.
  std::string Torn(const std::string& old, const std::string& now) {
    size_t length = old.size() == now.size() || Coin() ? now.size() : old.size();
    std::string out = old;
    out.resize(length, '\0');
    constexpr size_t kPage = 4096;
    for (size_t at = 0; at < length && at < now.size(); at += kPage) {
      size_t n = std::min({kPage, length - at, now.size() - at});
      if (out.compare(at, n, now, at, n) != 0 && Coin()) out.replace(at, n, now, at, n);
    }
    return out;
  }

  void Apply(const Op& op, std::map<std::string, Node>& names) {
    auto has = [&](const std::string& p) { return p == root_ || names.contains(p); };
    auto below = [&](const std::string& p) {
      std::vector<std::string> found;
      for (auto it = names.lower_bound(p); it != names.end() && it->first.starts_with(p); ++it) {
        if (it->first == p || it->first[p.size()] == '/') found.push_back(it->first);
      }
      return found;
    };
    switch (op.kind) {
      case Op::kCreate:
        if (has(Parent(op.a))) names[op.a] = {false, op.ino};
        break;
      case Op::kMkdir:
        if (has(Parent(op.a)) && !names.contains(op.a)) names[op.a] = {true, 0};
        break;
      case Op::kRemove:
        for (const std::string& p : below(op.a)) names.erase(p);
        break;
      case Op::kRename: {
        if (!names.contains(op.a) || !has(Parent(op.b))) break;
        for (const std::string& p : below(op.b)) names.erase(p);
        for (const std::string& p : below(op.a)) {
          names[op.b + p.substr(op.a.size())] = names[p];
          names.erase(p);
        }
        break;
      }
      case Op::kExchange:
        if (names.contains(op.a) && names.contains(op.b) && !names[op.a].dir && !names[op.b].dir) {
          std::swap(names[op.a], names[op.b]);
        }
        break;
    }
  }

  // A file about to change for the first time since it was synced: what a cut could bring back.
  void Keep(ino_t ino, const std::string& path) {
    if (!inodes_.contains(ino)) inodes_[ino] = ReadPath(path);
  }
  static std::string ReadFd(int fd) { return ReadPath("/proc/self/fd/" + std::to_string(fd)); }
  static std::string ReadPath(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("power cut layer cannot read " + path);
    std::string out;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  template <class F>
  static void Walk(const std::string& dir, F f) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(dir + "/" + name);
    }
    ::closedir(d);
    for (const std::string& p : names) {
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) continue;
      f(p, st);
      if (S_ISDIR(st.st_mode)) Walk(p, f);
    }
  }
  static void Locate(const std::string& dir, std::unordered_map<ino_t, std::string>& where) {
    Walk(dir, [&](const std::string& p, const struct stat& st) {
      if (S_ISREG(st.st_mode)) where.emplace(st.st_ino, p);
    });
  }
  static void RemoveTree(const std::string& dir, bool itself) {
    std::vector<std::pair<std::string, bool>> found;
    Walk(dir, [&](const std::string& p, const struct stat& st) { found.emplace_back(p, S_ISDIR(st.st_mode)); });
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      if (it->second ? ::rmdir(it->first.c_str()) : ::unlink(it->first.c_str())) {
        throw std::runtime_error("cannot remove " + it->first);
      }
    }
    if (itself) ::rmdir(dir.c_str());
  }

  // Everything on the disk now counts as synced.
  void Rebaseline() {
    baseline_.clear();
    baseline_[root_] = {true, 0};
    Walk(root_, [&](const std::string& p, const struct stat& st) { baseline_[p] = {S_ISDIR(st.st_mode), st.st_ino}; });
    ops_.clear();
    inodes_.clear();
    RemoveTree(stash_, false);
  }

  const std::string root_;
  const std::string stash_;
  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  uint64_t calls_ = 0;
  uint64_t cutAt_ = kNever;
  bool cut_ = false;
  bool loseAll_ = false;
  std::map<std::string, Node> baseline_;
  std::vector<Op> ops_;
  // Files changed since their last sync, with what they held then.
  std::unordered_map<ino_t, std::string> inodes_;
  std::unordered_map<int, Fd> fds_;
};

}  // namespace korvala::old::storage::testing
