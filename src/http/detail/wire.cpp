// Small pieces of the wire format shared by both protocols.
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/request.hpp"

namespace korvala::http::detail {

std::string HttpDate() {
  // Formatting costs more than a request of a trivial handler; once a second is enough.
  thread_local time_t cachedAt = 0;
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  // The starting value 0 matches no present-day clock, so the first call on each thread formats.
  // Testing for a difference, not for a later time, also refreshes the text when the clock is set
  // back.
  if (now != cachedAt) {
    struct tm tm;
    ::gmtime_r(&now, &tm);
    char buf[64];
    size_t n = ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedAt = now;
  }
  return cached;
}

// Looks at 512 bytes at most: HTML tags first, then binary signatures, then control bytes. Empty
// input passes them all and counts as plain text.
std::string_view SniffContentType(std::string_view head) {
  head = head.substr(0, 512);
  size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
  std::string_view rest = head.substr(i);
  // Only the input is folded to upper case, so the tags passed in must be upper case already: "
  // <html>" loses its blanks and matches "<HTML".
  auto startsFold = [&](std::string_view prefix) {
    if (rest.size() < prefix.size()) return false;
    for (size_t k = 0; k < prefix.size(); ++k) {
      char c = rest[k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != prefix[k]) return false;
    }
    return true;
  };
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<SCRIPT", "<!--", "<P", "<DIV"}) {
    if (startsFold(tag)) return "text/html; charset=utf-8";
  }
  // Signatures are matched against head, not rest, as they must start at the very first byte.
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  // Unsigned, so that UTF-8 bytes from 0x80 up count as text; as signed chars they would be
  // negative and fall below 0x20.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

Error SplitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (target.empty()) return Error::New("empty request target");
  if (target == "*") {  // asterisk-form, for OPTIONS
    path = "*";
    rawQuery.clear();
    return Error();
  }
  if (target.front() != '/') {
    // absolute-form: scheme://authority/path
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return Errorf("invalid request target {}", Quote(target));
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  size_t hash = rawQuery.find('#');
  if (hash != std::string::npos) rawQuery.resize(hash);
  // Decoding comes after the split at '?', so an encoded %3F remains part of the path.
  auto decoded = PercentDecode(rawPath, false);
  if (!decoded) return decoded.error();
  path = std::move(*decoded);
  return Error();
}

}  // namespace korvala::http::detail
