// Private scratch directories and the space figures of a volume and of a tree, on absolute paths.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace korvala::utils::filesystemutils {

struct TemporaryDirectory {
  std::string path;  // absolute
  // Removes the directory and everything below it; a directory that is gone already is no error.
  std::function<Error()> cleanup;
};

// A new directory "temp<random decimal>" in $TMPDIR (else /tmp), mode 0700 from its creation on:
// it may hold a whole store for the run, which no other local user may read.
Result<TemporaryDirectory> CreateTemporaryDirectory();

// The bytes an unprivileged caller may still write on the volume holding path (which must exist).
Result<int64_t> GetAvailableSpace(const std::string& path);

// The sizes of everything below path that is not a directory, path included, links not followed.
// Entries that disappear during the walk (temporary files of writes running meanwhile) are skipped;
// a missing path itself is an error.
Result<uint64_t> GetDiskUsage(const std::string& path);

}  // namespace korvala::utils::filesystemutils
