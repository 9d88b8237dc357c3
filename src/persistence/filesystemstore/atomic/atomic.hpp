// The replacing move that has reached the disk when it returns.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace korvala::persistence::filesystemstore::atomic {

// rename(2) of from over to, then a flush of to's directory, so that the new name survives a power
// loss. Failures (a path holding NUL included) read "replace <from> <to>: <cause>".
Error MoveFile(std::string_view from, std::string_view to);

// Flushes a directory's entries to disk.
Error SyncDirectory(std::string_view path);

}  // namespace korvala::persistence::filesystemstore::atomic
