/*
 * Scans event type text in one pass and builds a Type from it only when it passes; JSON strings go
 * through the same check.
 */
#include "old/event/type.hpp"

#include "old/event/text_scan.hpp"

namespace korvala::old::event {

bool IsWellFormedType(std::string_view text) {
  size_t parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < text.size() && IsNameChar(text[i])) ++i;
    size_t length = i - start;
    // "io.a.b." steps past its last dot, finds length 0 here and fails, as "io..b" does.
    if (length == 0 || (parts == 0 && length < 2)) return false;
    ++parts;
    if (i == text.size()) break;
    if (text[i] != '.') return false;
    ++i;
  }
  return parts >= 3;
}

Result<Type> NewType(std::string_view text) {
  if (!IsWellFormedType(text)) return Unexpected(Error::New("malformed event type"));
  return Type(std::string(text));
}

Result<Type> Type::FromJSON(const json::Value& v) {
  if (!v.IsString()) return Unexpected(json::TypeMismatch(v, "value of type string"));
  return NewType(v.AsString());
}

}  // namespace korvala::old::event
