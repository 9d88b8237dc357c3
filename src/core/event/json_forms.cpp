/*
 * Turns decoded JSON values into event parts: each reader first demands a string, then hands its
 * text to that part's parser and passes on the parser's error. Two helpers for decoded records
 * find a member by key regardless of ASCII case and recognise the unset time.
 */
#include "core/event/json_forms.hpp"

namespace korvala::core::event {

namespace {
// Points into v, so the result must not outlive it; nullptr stands for another kind of value.
const std::string* StringOf(const json::Value& v) { return v.IsString() ? &v.AsString() : nullptr; }
Error NotAString(const json::Value& v) { return json::TypeMismatch(v, "value of type string"); }
}  // namespace

Result<old::event::Timestamp> TimeFromJSON(const json::Value& v) {
  const std::string* s = StringOf(v);
  if (!s) return Unexpected(NotAString(v));
  return old::event::ParseTimestamp(*s);
}

Result<Source> SourceFromJSON(const json::Value& v) {
  // Null is accepted here alone; the other readers report it as a type mismatch.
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

const json::Value* FindMemberFold(const json::Value& v, std::string_view key) {
  if (!v.IsObject()) return nullptr;
  // An exact match wins even when a key differing in case comes earlier in the object.
  if (const json::Value* exact = v.Find(key)) return exact;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [name, member] : v.AsObject()) {
    // Equal sizes also keep key[i] in range in the loop below.
    if (name.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = lower(name[i]) == lower(key[i]);
    if (same) return &member;
  }
  return nullptr;
}

bool IsZeroTime(const old::event::Timestamp& t) {
  // 719162 days of 86400 seconds lie between that date and 1970, hence the negative count.
  return t.UnixSeconds() == -62135596800 && t.Nanoseconds() == 0;
}

}  // namespace korvala::core::event
