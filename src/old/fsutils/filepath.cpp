/*
 * Works on path text alone and never asks the disk, so symbolic links are not considered. Join and
 * Dir bring their results into the form Clean gives, and paths already in that form skip the
 * rebuild. Split returns views into its argument, which must outlive them.
 */
#include "old/fsutils/filepath.hpp"

namespace korvala::old::fsutils {

namespace {

// Whether Clean gives the path back as it is: the store's own paths always are, and cleaning
// them byte by byte was a tenth of a commit's building.
bool IsClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  // Starting after a leading "/" keeps the root from counting as an empty part.
  for (size_t start = path.front() == '/' ? 1 : 0;;) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // The empty part also catches a trailing slash: "abc/" ends with one.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::string Clean(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // out[0, dotdot) may not be backtracked over: the root, or leading ".." elements.
  size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] above is in range, because a "." at the very end was taken by the
      // branch before.
      r += 2;
      // For "a/b/../c", out is "a/b"; w stops at the slash, out shrinks to "a", and c then makes
      // "a/c".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // Moves the barrier behind the kept "..", so that a second ".." is added to it instead of
        // removing it.
        dotdot = out.size();
      }
    } else {
      // A rooted path already starts with its slash, so the first element gets no second one.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // Returned before Clean, which would turn the empty text into ".".
  if (!any) return "";
  if (IsClean(joined)) return joined;
  return Clean(joined);
}

DirAndFile Split(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// Clean also drops the slash Split leaves on: "/data//x/y" gives "/data//x/" and then "/data/x".
std::string Dir(std::string_view path) { return Clean(Split(path).dir); }

PathParts SplitExt(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  size_t nameStart = sep == std::string_view::npos ? 0 : sep + 1;
  std::string_view name = path.substr(nameStart);
  // Searches the name alone, so the dot in "a.b/c" starts no extension. The three pieces put
  // together always give the path back.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(path.substr(0, nameStart)), std::string(name), ""};
  return {std::string(path.substr(0, nameStart)), std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

}  // namespace korvala::old::fsutils
