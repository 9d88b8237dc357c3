/*
 * Parses a URL reference and writes it back in a form that parses to itself. ParseSource refuses
 * control characters, cuts the text into views of scheme, authority, fragment, query and path, and
 * then joins them again. CheckAuthority looks only at structure, and AppendEscaped encodes the
 * path and the fragment. FromJSON goes through the same function, so decoded sources obey the same
 * rules.
 */
#include "old/event/source.hpp"

namespace korvala::old::event {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSchemeChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }

// Bytes that RFC 3986 never allows literally; percent-encoding them changes nothing a reader of the
// reference could tell apart, and the result contains none of them, so encoding twice is a no-op.
bool MustEscape(char c) {
  // A plain char may be signed, in which case bytes from 0x80 up would be negative and miss the
  // comparison.
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;
  switch (c) {
    case ' ': case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

// Characters a host name must not hold (beyond the control characters refused everywhere).
bool IsBadHostChar(char c) {
  switch (c) {
    case ' ': case '{': case '}': case '|': case '\\': case '^': case '`':
      return true;
    default:
      return false;
  }
}

// Works byte by byte, so ü in UTF-8 becomes %C3%BC. The percent sign itself is left alone;
// encoding it would turn %20 into %2520 on the next parse.
void AppendEscaped(std::string& out, std::string_view part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : part) {
    if (MustEscape(c)) {
      unsigned char u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
}

Error ParseError(std::string_view text, std::string_view reason) {
  return Errorf("parse {}: {}", Quote(text), reason);
}

Error CheckAuthority(std::string_view text, std::string_view authority) {
  // The last @ ends the user information, so an earlier one counts as part of it.
  size_t at = authority.rfind('@');
  std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view port;
  // Brackets enclose an IP literal whose colons must not be taken for the port separator. For
  // [::1]:3000 the rest is :3000 and the port 3000.
  if (!hostPort.empty() && hostPort[0] == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return ParseError(text, "missing \"]\" in host");
    std::string_view rest = hostPort.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return ParseError(text, fmt::format("invalid text {} after host", Quote(rest)));
      port = rest.substr(1);
    }
  } else {
    size_t colon = hostPort.rfind(':');
    // Without a colon the length is npos, and substr then takes the whole text as host.
    std::string_view host = hostPort.substr(0, colon);
    if (colon != std::string_view::npos) port = hostPort.substr(colon + 1);
    for (char c : host) {
      if (IsBadHostChar(c)) {
        return ParseError(text, fmt::format("invalid character {} in host name", Quote(std::string_view(&c, 1))));
      }
    }
  }
  for (char c : port) {
    if (!IsDigit(c)) return ParseError(text, fmt::format("invalid port {} after host", Quote(port)));
  }
  return Error();
}

}  // namespace

Result<Source> ParseSource(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return Unexpected(ParseError(text, "invalid control character in URL"));
  }

  // The split of RFC 3986, appendix B: scheme ":" "//" authority path "?" query "#" fragment.
  std::string_view rest = text;
  std::string_view scheme;
  // A colon ends a scheme only if it comes before any slash, question mark or hash. In ./a:b the
  // slash comes first, so the text is a relative reference.
  size_t delimiter = rest.find_first_of(":/?#");
  if (delimiter != std::string_view::npos && rest[delimiter] == ':') {
    scheme = rest.substr(0, delimiter);
    if (scheme.empty()) return Unexpected(ParseError(text, "missing protocol scheme"));
    bool valid = IsAlpha(scheme[0]);
    for (char c : scheme) valid = valid && IsSchemeChar(c);
    // Not a scheme: then a relative reference, whose first segment must not hold a colon.
    if (!valid) return Unexpected(ParseError(text, "first path segment in URL cannot contain colon"));
    rest.remove_prefix(delimiter + 1);
  }
  std::string_view authority;
  bool hasAuthority = rest.starts_with("//");
  if (hasAuthority) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    authority = rest.substr(0, end);
    rest.remove_prefix(authority.size());
    if (Error err = CheckAuthority(text, authority)) return Unexpected(err);
  }
  // The fragment is cut off before the query is looked for, because a question mark after the hash
  // belongs to the fragment.
  size_t fragmentStart = rest.find('#');
  std::string_view fragment;
  bool hasFragment = fragmentStart != std::string_view::npos;
  if (hasFragment) {
    fragment = rest.substr(fragmentStart + 1);
    rest = rest.substr(0, fragmentStart);
  }
  size_t queryStart = rest.find('?');
  std::string_view query;
  // Remembered apart from the text, so that an empty query keeps its delimiter: /p?# comes back
  // unchanged.
  bool hasQuery = queryStart != std::string_view::npos;
  if (hasQuery) {
    query = rest.substr(queryStart + 1);
    rest = rest.substr(0, queryStart);
  }
  std::string_view path = rest;

  Source source;
  std::string& out = source.text_.Own();
  out.reserve(text.size());
  for (char c : scheme) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // Scheme() cuts this many characters off the front of the text, which works because lowering the
  // case keeps the length.
  source.schemeLength_ = scheme.size();
  if (!scheme.empty()) out += ':';
  if (hasAuthority) {
    out += "//";
    // Copied as it came: the case of the host is kept, and CheckAuthority has already refused the
    // characters that a host name must not hold.
    out.append(authority);
  }
  AppendEscaped(out, path);
  if (hasQuery) {
    out += '?';
    out.append(query);
  }
  if (hasFragment) {
    out += '#';
    AppendEscaped(out, fragment);
  }
  return source;
}

Result<Source> Source::FromJSON(const json::Value& v) {
  if (!v.IsString()) return Unexpected(json::TypeMismatch(v, "value of type string"));
  return ParseSource(v.AsString());
}

}  // namespace korvala::old::event
