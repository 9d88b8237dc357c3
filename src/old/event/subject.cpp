#include "old/event/subject.hpp"

#include "old/event/text_scan.hpp"

namespace korvala::old::event {

bool IsWellFormedSubject(std::string_view text) {
  // Scans once, without backtracking: a regular expression engine that recurses per character
  // would let a long subject exhaust the stack.
  if (text.empty() || text[0] != '/') return false;
  size_t i = 1;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && IsNameChar(text[i])) ++i;
    if (i == start) return false;
    if (i == text.size()) break;
    if (text[i] != '/') return false;
    ++i;  // a slash after a segment; at the end it is the optional trailing one
  }
  return true;
}

Result<Subject> NewSubject(std::string_view text) {
  if (!IsWellFormedSubject(text)) return Unexpected(Error::New("malformed subject"));
  std::string_view inner = text.substr(1);
  if (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
  std::string normal;
  normal.reserve(inner.size() + 1);
  normal += '/';
  normal.append(inner);
  return Subject(std::move(normal));
}

bool Subject::IsChildOf(const Subject& parent) const {
  std::string_view p = parent.text_;
  std::string_view s = text_;
  if (!p.empty() && p.back() == '/') return s.starts_with(p);
  return s.size() > p.size() && s.starts_with(p) && s[p.size()] == '/';
}

bool Subject::IsContainedIn(const Subject& parent) const { return *this == parent || IsChildOf(parent); }

std::vector<Subject> Subject::WithParents() const {
  std::string_view s = text_;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::vector<Subject> out;
  out.push_back(Root());
  // Every "/" after the leading one ends a parent; the whole text ends the last.
  for (size_t i = 1; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') out.push_back(Subject(std::string(s.substr(0, i))));
  }
  return out;
}

Result<Subject> Subject::FromJSON(const json::Value& v) {
  if (!v.IsString()) return Unexpected(json::TypeMismatch(v, "value of type string"));
  return NewSubject(v.AsString());
}

}  // namespace korvala::old::event
