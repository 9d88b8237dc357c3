// For the build tools: a file is rewritten only when its content changed, so that what the build
// makes from it is not made again for nothing.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace korvala::cmd::server::tools {

// False when the file could not be written.
inline bool WriteIfChanged(const std::string& path, const std::string& content) {
  std::ifstream current(path, std::ios::binary);
  std::string existing((std::istreambuf_iterator<char>(current)), std::istreambuf_iterator<char>());
  if (current.good() && existing == content) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace korvala::cmd::server::tools
