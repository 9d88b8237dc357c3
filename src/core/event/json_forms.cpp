#include "core/event/json_forms.hpp"

namespace korvala::core::event {

namespace {
const std::string* StringOf(const json::Value& v) { return v.IsString() ? &v.AsString() : nullptr; }
Error NotAString(const json::Value& v) { return json::TypeMismatch(v, "value of type string"); }
}  // namespace

Result<old::event::Timestamp> TimeFromJSON(const json::Value& v) {
  const std::string* s = StringOf(v);
  if (!s) return Unexpected(NotAString(v));
  return old::event::ParseTimestamp(*s);
}

Result<Source> SourceFromJSON(const json::Value& v) {
  if (v.IsNull()) return Source();
  const std::string* s = StringOf(v);
  if (!s) return Unexpected(NotAString(v));
  return NewSource(*s);
}

Result<TraceParent> TraceParentFromJSON(const json::Value& v) {
  const std::string* s = StringOf(v);
  if (!s) return Unexpected(NotAString(v));
  return ParseTraceParent(*s);
}

Result<TraceState> TraceStateFromJSON(const json::Value& v) {
  const std::string* s = StringOf(v);
  if (!s) return Unexpected(NotAString(v));
  return ParseTraceState(*s);
}

bool IsZeroTime(const old::event::Timestamp& t) {
  return t.UnixSeconds() == -62135596800 && t.Nanoseconds() == 0;
}

}  // namespace korvala::core::event
