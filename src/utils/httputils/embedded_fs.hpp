// A read-only file system of files laid into the program at build time (see cmake/embed.cmake).
// Directories are implied by the files' paths.
#pragma once

#include <span>
#include <string_view>

#include "base/error.hpp"

namespace korvala::utils::httputils {

struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated: "index.html", "fonts/a.woff2"
  std::string_view data;
};

class EmbeddedFS {
 public:
  explicit EmbeddedFS(std::span<const EmbeddedFile> files) : files_(files) {}

  struct Entry {
    bool isDirectory = false;
    std::string_view data;  // empty for a directory
  };
  // name is relative ("" or "." is the root directory). ErrNotExist when nothing is there.
  Result<Entry> Stat(std::string_view name) const;

  std::span<const EmbeddedFile> Files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace korvala::utils::httputils
