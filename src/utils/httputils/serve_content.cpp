/*
 * Serves content held in memory, with conditional requests, a single byte range and a guessed
 * content type. ServeContent settles the date conditions first, since they can end the request
 * with 412 or 304, then the type, then the range, and only then sends status and body. ParseRange
 * turns the Range header into an outcome and, for one usable range, a start and length within the
 * content. The type comes from the caller's header, else from the name's extension, else from the
 * content's first bytes.
 */
#include "utils/httputils/serve_content.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include "http/errors.hpp"

namespace korvala::utils::httputils {

namespace {

struct TypeEntry {
  std::string_view extension;
  std::string_view type;
};
// Extensions carry their dot, because TypeByExtension compares from the dot onward. The array size
// has to grow with the list, or the code does not compile.
constexpr std::array<TypeEntry, 22> kTypes{{
    {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
    {".map", "application/json"},           {".svg", "image/svg+xml"},
    {".png", "image/png"},                  {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
    {".webp", "image/webp"},                {".avif", "image/avif"},
    {".ico", "image/vnd.microsoft.icon"},   {".woff", "font/woff"},
    {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
    {".otf", "font/otf"},                   {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},          {".yaml", "application/yaml"},
}};

// Folds only A to Z, by adding 32 ('H' is 72, 'h' is 104), so the result does not depend on the
// locale.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string HTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Accepts just the form that HTTPDate writes. Any other text, including trailing characters, gives
// nullopt, and the caller then ignores the condition. The copy is needed because strptime wants a
// terminated string, and timegm reads the fields as UTC.
std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string copy(text);
  std::tm tm{};
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

struct ByteRange {
  size_t start = 0, length = 0;
};

// kNone (no header) and kWhole (several ranges) both lead to a plain 200 with everything;
// kUnsatisfiable leads to 416.
enum class RangeOutcome { kNone, kOne, kUnsatisfiable, kWhole };

// Digits only: an empty text, a sign, trailing characters or a number too large for size_t give
// nullopt.
std::optional<size_t> ParseSize(std::string_view s) {
  size_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Sets out for kOne, clamped to the content. With a size of 1000, "bytes=900-2000" gives start 900
// and length 100, and "bytes=-200" gives start 800 and length 200. A malformed header counts as
// unsatisfiable.
RangeOutcome ParseRange(std::string_view header, size_t size, ByteRange& out) {
  if (header.empty()) return RangeOutcome::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeOutcome::kUnsatisfiable;
  std::string_view spec = header.substr(kPrefix.size());
  // Several ranges would need a multipart answer; a server may answer the whole content instead.
  if (spec.find(',') != std::string_view::npos) return RangeOutcome::kWhole;
  spec = Trim(spec);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::kUnsatisfiable;
  std::string_view first = Trim(spec.substr(0, dash)), last = Trim(spec.substr(dash + 1));
  if (first.empty()) {
    auto n = ParseSize(last);
    if (!n || *n == 0) return RangeOutcome::kUnsatisfiable;
    // A suffix longer than the content means all of it; without the limit, size - length would
    // wrap around.
    size_t length = std::min(*n, size);
    out = {size - length, length};
    return size == 0 ? RangeOutcome::kUnsatisfiable : RangeOutcome::kOne;
  }
  auto start = ParseSize(first);
  // This also refuses every start when size is 0, so size - 1 below cannot wrap.
  if (!start || *start >= size) return RangeOutcome::kUnsatisfiable;
  size_t end = size - 1;
  if (!last.empty()) {
    auto e = ParseSize(last);
    if (!e || *e < *start) return RangeOutcome::kUnsatisfiable;
    end = std::min(*e, size - 1);
  }
  // Both ends are inclusive, hence the + 1: "bytes=0-0" is one byte.
  out = {*start, end - *start + 1};
  return RangeOutcome::kOne;
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string_view ext = name.substr(dot);
  for (const auto& t : kTypes) {
    if (EqualFoldASCII(t.extension, ext)) return t.type;
  }
  return "";
}

// HTML tags are looked for before the control bytes, after leading blanks. Empty content counts as
// plain text.
std::string_view SniffContentType(std::string_view content) {
  std::string_view head = content.substr(0, 512);
  size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r')) ++i;
  std::string_view rest = head.substr(i);
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<!--"}) {
    if (rest.size() >= tag.size() && EqualFoldASCII(rest.substr(0, tag.size()), tag)) {
      return "text/html; charset=utf-8";
    }
  }
  // Unsigned, because bytes from 0x80 up, as in UTF-8 text, could otherwise be negative and pass
  // for control bytes.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void ServeContent(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                  std::optional<std::time_t> modified, std::string_view content) {
  auto& h = w.Header();
  if (modified) {
    if (auto since = ParseHTTPDate(r.header.Get("If-Unmodified-Since")); since && *modified > *since) {
      w.WriteHeader(412);
      return;
    }
    if (r.method == "GET" || r.method == "HEAD") {
      // Equal times count as unchanged, so a client that sends back the Last-Modified it was given
      // gets the 304.
      if (auto since = ParseHTTPDate(r.header.Get("If-Modified-Since")); since && *modified <= *since) {
        h.Del("Content-Type");
        h.Del("Content-Length");
        h.Set("Last-Modified", HTTPDate(*modified));
        w.WriteHeader(304);
        return;
      }
    }
    h.Set("Last-Modified", HTTPDate(*modified));
  }
  if (!h.Has("Content-Type")) {
    std::string_view type = TypeByExtension(name);
    h.Set("Content-Type", type.empty() ? SniffContentType(content) : type);
  }
  h.Set("Accept-Ranges", "bytes");

  std::string_view range = r.header.Get("Range");
  if (std::string_view ifRange = r.header.Get("If-Range"); !ifRange.empty()) {
    // Only a date can match here (no entity tags are sent); anything else asks for the whole.
    if (!modified || ifRange != HTTPDate(*modified)) range = {};
  }
  ByteRange byteRange;
  std::string_view body = content;
  int status = 200;
  switch (ParseRange(range, content.size(), byteRange)) {
    case RangeOutcome::kNone:
    case RangeOutcome::kWhole:
      break;
    case RangeOutcome::kUnsatisfiable:
      h.Set("Content-Range", "bytes */" + std::to_string(content.size()));
      h.Del("Content-Type");
      h.Set("Content-Type", "text/plain; charset=utf-8");
      h.Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(416);
      (void)w.Write("invalid range: failed to overlap\n");
      return;
    case RangeOutcome::kOne:
      status = 206;
      body = content.substr(byteRange.start, byteRange.length);
      // The header names the last byte, not the length: start 900 and length 100 of 1000 give
      // "bytes 900-999/1000".
      h.Set("Content-Range", "bytes " + std::to_string(byteRange.start) + "-" +
                                 std::to_string(byteRange.start + byteRange.length - 1) + "/" +
                                 std::to_string(content.size()));
      break;
  }
  // With an encoding set, for instance by GZIPMiddleware, the bytes sent differ from body, and its
  // size would be a wrong length.
  if (!h.Has("Content-Encoding")) h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  // A HEAD gets the same status and headers as the GET, but no body.
  if (r.method != "HEAD" && !body.empty()) (void)w.Write(body);
}

}  // namespace korvala::utils::httputils
