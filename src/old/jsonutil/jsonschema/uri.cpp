/*
 * Splits URI text into views of its components, takes each one from the reference or the base, and
 * joins the chosen ones into a new string. IsAbsolute and Resolve both rely on Split; Resolve then
 * cleans the path with Merge and RemoveDotSegments and leaves the joining to Compose. The
 * components point into the caller's strings, while the composed result owns its text.
 * WithoutFragment, Fragment and PercentDecode work on the raw text and need no splitting.
 */
#include "old/jsonutil/jsonschema/uri.hpp"

#include <optional>

namespace korvala::old::jsonutil::jsonschema::uri {

namespace {

// An absent component is not the same as an empty one: "x?" has an empty query and keeps its "?"
// in Compose, "x" has none. The path is never absent, but may be empty.
struct Parts {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Parts Split(std::string_view s) {
  Parts p;
  // The fragment comes off first, because it may contain ':', '?' or '/' that must not be taken
  // for other delimiters.
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool ok = true;
    // In "a/b:c" the '/' is no scheme character, so the colon stays part of the path.
    for (size_t i = 0; i < colon && ok; ++i) ok = IsSchemeChar(s[i], i == 0);
    if (ok) {
      p.scheme = s.substr(0, colon);
      s = s.substr(colon + 1);
    }
  }
  size_t question = s.find('?');
  if (question != std::string_view::npos) {
    p.query = s.substr(question + 1);
    s = s.substr(0, question);
  }
  if (s.starts_with("//")) {
    s = s.substr(2);
    size_t slash = s.find('/');
    p.authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  p.path = s;
  return p;
}

// RFC 3986 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment written, with its slash: "/b/c" becomes "/b". At the root out is
      // already empty, so surplus ".." segments have no effect.
      size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      std::string_view segment = in.substr(0, next);
      out.append(segment);
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

std::string Merge(const Parts& base, std::string_view path) {
  if (base.authority && base.path.empty()) return "/" + std::string(path);
  size_t slash = base.path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(base.path.substr(0, slash + 1)) + std::string(path);
}

std::string Compose(const Parts& p, const std::string& path) {
  std::string out;
  if (p.scheme) {
    out.append(*p.scheme);
    out += ':';
  }
  if (p.authority) {
    out += "//";
    out.append(*p.authority);
  }
  out += path;
  if (p.query) {
    out += '?';
    out.append(*p.query);
  }
  if (p.fragment) {
    out += '#';
    out.append(*p.fragment);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsAbsolute(std::string_view text) { return Split(text).scheme.has_value(); }

std::string Resolve(std::string_view base, std::string_view reference) {
  Parts r = Split(reference);
  Parts b = Split(base);
  Parts t;
  std::string path;
  if (r.scheme) {
    t.scheme = r.scheme;
    t.authority = r.authority;
    path = RemoveDotSegments(r.path);
    t.query = r.query;
  } else {
    t.scheme = b.scheme;
    if (r.authority) {
      t.authority = r.authority;
      path = RemoveDotSegments(r.path);
      t.query = r.query;
    } else {
      t.authority = b.authority;
      if (r.path.empty()) {
        path = std::string(b.path);
        // "?y" replaces the query of the base, while "#s" or an empty reference keeps it.
        t.query = r.query ? r.query : b.query;
      } else {
        path = r.path.starts_with('/') ? RemoveDotSegments(r.path) : RemoveDotSegments(Merge(b, r.path));
        t.query = r.query;
      }
    }
  }
  t.fragment = r.fragment;
  return Compose(t, path);
}

std::string_view WithoutFragment(std::string_view text) { return text.substr(0, text.find('#')); }

std::string_view Fragment(std::string_view text) {
  size_t hash = text.find('#');
  return hash == std::string_view::npos ? std::string_view() : text.substr(hash + 1);
}

// On failure out holds what was decoded so far. text must not point into out, which is cleared
// first.
bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace korvala::old::jsonutil::jsonschema::uri
