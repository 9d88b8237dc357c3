// For tests and benchmarks: a Transaction over an in-memory tree of files, with a log of writes and
// a hook that fails chosen operations.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "old/fsutils/filepath.hpp"
#include "old/transactions/transaction.hpp"

namespace korvala::old::storage::datastructures::testutil {

// Each operation cleans its path, asks Check, and only then looks at or changes the tree, so the
// hook sees cleaned paths and an injected error leaves everything as it was. The operations keep a
// path from being both a file and a directory. The maps are public: a test that fills them
// directly bypasses these checks and the hook.
class MemoryTransaction final : public transactions::Transaction {
 public:
  // Called before each operation with its name ("ReadDir", "ReadFile", "WriteFile", ...) and path;
  // a non-null error is returned instead of performing it.
  std::function<Error(std::string_view op, const std::string& path)> fail;

  std::map<std::string, std::string> files;  // cleaned path -> content
  // The root exists from the start, so top-level entries have a parent to be found under.
  std::set<std::string> dirs{"."};
  // Only a WriteFile that succeeded adds to this; writing the same path twice gives two entries.
  std::vector<std::string> writes;           // paths written, in order

  Error Mkdir(std::string_view path) override {
    std::string p = fsutils::Clean(path);
    if (Error err = Check("Mkdir", p)) return err;
    // An existing path is reported before a missing parent. One level is made at a time: with only
    // the root present, "a/b" gives ENOENT until "a" is there.
    if (dirs.contains(p) || files.contains(p)) return Error::FromErrno(EEXIST, "mkdir", p);
    if (!dirs.contains(fsutils::Dir(p))) return Error::FromErrno(ENOENT, "mkdir", p);
    dirs.insert(p);
    return Error();
  }

  Result<std::vector<transactions::FileInfo>> ReadDir(std::string_view path) override {
    std::string p = fsutils::Clean(path);
    if (Error err = Check("ReadDir", p)) return Unexpected(err);
    if (!dirs.contains(p)) return Unexpected(Error::FromErrno(files.contains(p) ? ENOTDIR : ENOENT, "open", p));
    // Keyed by name, so the result comes out sorted although files and directories are gathered in
    // separate passes.
    std::map<std::string, transactions::FileInfo> entries;
    for (const auto& [f, content] : files) {
      if (fsutils::Dir(f) == p) entries[Name(f)] = {Name(f), static_cast<int64_t>(content.size()), 0100644};
    }
    for (const auto& d : dirs) {
      // Comparing with p keeps a directory out of its own listing, which matters for a root that
      // is its own parent.
      if (d != p && fsutils::Dir(d) == p) {
        transactions::FileInfo info{Name(d), 0, 040755};
        info.isDir = true;
        entries[Name(d)] = info;
      }
    }
    std::vector<transactions::FileInfo> out;
    for (auto& [name, info] : entries) out.push_back(info);
    return out;
  }

  Result<std::string> ReadFile(std::string_view path) override {
    std::string p = fsutils::Clean(path);
    if (Error err = Check("ReadFile", p)) return Unexpected(err);
    auto it = files.find(p);
    if (it == files.end()) return Unexpected(Error::FromErrno(ENOENT, "open", p));
    return it->second;
  }

  Error Remove(std::string_view path) override {
    std::string p = fsutils::Clean(path);
    if (Error err = Check("Remove", p)) return err;
    // The second erase runs only when no file was found, so one call takes away at most one entry.
    if (files.erase(p) == 0 && dirs.erase(p) == 0) return Error::FromErrno(ENOENT, "remove", p);
    return Error();
  }

  Error RemoveAll(std::string_view path) override {
    std::string p = fsutils::Clean(path);
    if (Error err = Check("RemoveAll", p)) return err;
    // No match is not an error here, unlike in Remove.
    std::erase_if(files, [&](const auto& kv) { return Below(kv.first, p); });
    std::erase_if(dirs, [&](const std::string& d) { return d != "." && Below(d, p); });
    return Error();
  }

  Result<transactions::FileInfo> Stat(std::string_view path) override {
    std::string p = fsutils::Clean(path);
    if (Error err = Check("Stat", p)) return Unexpected(err);
    if (auto it = files.find(p); it != files.end()) {
      return transactions::FileInfo{Name(p), static_cast<int64_t>(it->second.size()), 0100644};
    }
    if (dirs.contains(p)) {
      transactions::FileInfo info{Name(p), 0, 040755};
      info.isDir = true;
      return info;
    }
    return Unexpected(Error::FromErrno(ENOENT, "stat", p));
  }

  Error WriteFile(std::string_view path, std::string content) override {
    std::string p = fsutils::Clean(path);
    if (Error err = Check("WriteFile", p)) return err;
    if (!dirs.contains(fsutils::Dir(p))) return Error::FromErrno(ENOENT, "open", p);
    if (dirs.contains(p)) return Error::FromErrno(EISDIR, "open", p);
    // Replaces the whole content or creates the file.
    files[p] = std::move(content);
    writes.push_back(p);
    return Error();
  }

 private:
  // The test for an empty hook is needed because calling an empty std::function throws.
  Error Check(std::string_view op, const std::string& path) { return fail ? fail(op, path) : Error(); }
  static std::string Name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // The slash after the prefix is required so that siblings don't match: "a/b/c" is below "a/b",
  // while "a/bc" shares the prefix but has 'c' at that place.
  static bool Below(const std::string& path, const std::string& root) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
  }
};

}  // namespace korvala::old::storage::datastructures::testutil
