// Path text, handled as text: joining never lets an absolute right side replace the left one (as
// std::filesystem's operator/ does), so a relative path from a file or a request stays below its root.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace korvala::old::fsutils {

// The shortest equivalent path by lexical rules: repeated slashes collapse, "." elements go, ".."
// removes the element before it (and at the root stays at the root). "" becomes ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elements);

// The directory (up to and including the last "/") and the file name after it.
struct DirAndFile {
  std::string_view dir;
  std::string_view file;
};
DirAndFile Split(std::string_view path);

// The cleaned directory part of path ("." when there is none).
std::string Dir(std::string_view path);

// The path split for chunk naming: directory up to and including the last "/" or "\", the file
// name's stem before its last dot, and the extension from that dot on ("" without a dot).
struct PathParts {
  std::string directory;
  std::string stem;
  std::string extension;
};
PathParts SplitExt(std::string_view path);

}  // namespace korvala::old::fsutils
