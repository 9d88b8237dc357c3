// Whole-file replacement that a reader, or the next start after a crash, sees as either the old or
// the new content, never a mixture.
//
// The new content goes to "<name><random decimal>" beside the target, is synced and renamed over the
// target, and the directory is synced so the rename itself survives a power cut. A process killed
// between the create and the rename leaves that temporary file behind: nothing here removes it
// later, so code that lists a directory holding replaced files must ignore (or clean up) names that
// are a target's name followed by digits.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"

namespace korvala::old::fsutils::atomic {

// Replaces the file at path with everything the reader yields. A new file gets mode 0600; an
// existing target's permission bits carry over. On failure the target is as it was and no
// temporary file remains.
Error WriteFile(std::string_view path, io::Reader& reader);

// Renames from over to in one step and returns once the rename is on disk (the directories of both
// are synced). Failures read "replace <from> <to>: <cause>".
Error ReplaceFile(std::string_view from, std::string_view to);

// fsync of a directory, so that the creations, renames and removals in it survive a power cut.
Error SyncDirectory(const std::string& dir);

}  // namespace korvala::old::fsutils::atomic
