/*
 * Keeps a root path and answers lookups by joining text, without asking the disk whether the
 * result exists.
 */
#include "old/fsutil/directory.hpp"

#include "old/fsutils/filepath.hpp"

namespace korvala::old::fsutil {

namespace {

class RootDirectory final : public Directory {
 public:
  explicit RootDirectory(std::string rootPath) : rootPath_(std::move(rootPath)) {}
  std::string GetAbsolutePath(std::string_view relativePath) const override {
    // With root "/data/", an empty relativePath gives "/data".
    return fsutils::Join({rootPath_, relativePath});
  }

 private:
  std::string rootPath_;
};

}  // namespace

std::shared_ptr<const Directory> NewDirectory(std::string rootPath) {
  return std::make_shared<RootDirectory>(std::move(rootPath));
}

}  // namespace korvala::old::fsutil
