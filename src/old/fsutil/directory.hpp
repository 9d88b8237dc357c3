// The data directory's root: turns the store's relative paths into absolute ones.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace korvala::old::fsutil {

class Directory {
 public:
  // The root joined with relativePath as text and cleaned ("." and ".." resolved); a leading "/"
  // on relativePath does not escape the root.
  virtual std::string GetAbsolutePath(std::string_view relativePath) const = 0;
  virtual ~Directory() = default;
};

std::shared_ptr<const Directory> NewDirectory(std::string rootPath);

}  // namespace korvala::old::fsutil
