/*
 * Looks a name up by scanning the flat file list twice: first for an exact path, then for a path
 * that lies beneath the name.
 */
#include "utils/httputils/embedded_fs.hpp"

namespace korvala::utils::httputils {

Result<EmbeddedFS::Entry> EmbeddedFS::Stat(std::string_view name) const {
  if (name == "." || name.empty()) return Entry{true, {}};
  for (const auto& f : files_) {
    if (f.path == name) return Entry{false, f.data};
  }
  for (const auto& f : files_) {
    // The slash test keeps "font" from matching "fonts/a.woff2".
    if (f.path.size() > name.size() && f.path.starts_with(name) && f.path[name.size()] == '/') return Entry{true, {}};
  }
  return Unexpected(Error::Wrapping("open " + std::string(name) + ": file does not exist", {ErrNotExist}));
}

}  // namespace korvala::utils::httputils
