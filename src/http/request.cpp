/*
 * Decodes percent escapes, looks up values in a request's raw query, and serves a body held in
 * memory. Lookups use a parsed copy of the query, rebuilt with the same decoder whenever the raw
 * string has changed, so the query may be rewritten between calls.
 */
#include "http/request.hpp"

#include <cstring>

namespace korvala::http {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text, so "%4" fails instead of being read past its end.
      int hi = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Unexpected(Errorf("invalid URL escape {}", Quote(text.substr(i, 3))));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The view points into the parsed copy and dies when a changed rawQuery is parsed again. Pairs
// keep their order, so "a=1&a=2" yields "1".
std::string_view Request::Query(std::string_view key) const {
  if (!queryParsed_ || queryParsedFrom_ != rawQuery) {
    query_.clear();
    std::string_view rest = rawQuery;
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      auto k = PercentDecode(pair.substr(0, eq), true);
      auto v = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
      if (!k || !v) continue;  // a malformed pair is skipped, as if it were absent
      query_.emplace_back(std::move(*k), std::move(*v));
    }
    queryParsedFrom_ = rawQuery;
    queryParsed_ = true;
  }
  for (const auto& [k, v] : query_) {
    if (k == key) return v;
  }
  return {};
}

Result<size_t> StringBody::Read(std::span<char> into) {
  // n is 0 once pos_ reaches the end, which tells the reader that the body is over.
  size_t n = std::min(into.size(), text_.size() - pos_);
  std::memcpy(into.data(), text_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace korvala::http
