// Tests and removals on absolute paths, used where the journal decides whether it can promise a
// change before it records one.
#pragma once

#include <string>

#include "base/error.hpp"
#include "old/fsutils/filepath.hpp"

namespace korvala::old::fsutils {

// Whether a file can be written at path: an existing path when it is not a directory (links
// followed); a missing one when its parent is an existing directory this process may create
// entries in. The target itself is never touched: a probe file left by a crash would carry a legal
// store name and an empty body.
bool IsWritable(const std::string& path);

// Whether path can be removed by one remove: a file, or a directory that can be listed and is
// empty. A path that cannot be inspected (missing included) is not removable.
bool IsRemovable(const std::string& path);

// Removes path and everything below it without following links; a missing path is no error, and
// neither is an entry that disappears while the tree is removed.
Error RemoveAll(const std::string& path);

}  // namespace korvala::old::fsutils
