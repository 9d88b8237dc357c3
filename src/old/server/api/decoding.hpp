// Typed decoding of request bodies: a member that is absent keeps its default, one that is present
// must decode by its type's own rules (subject, event type, ID). The schema check comes after and
// refuses what these let through.
#pragma once

#include <string_view>

#include "base/json.hpp"

namespace korvala::old::server::api {

// A record's member through T::FromJSON, or a text or boolean member.
template <class T>
Error DecodeMember(const json::Value& object, std::string_view key, T& out) {
  const json::Value* v = object.Find(key);
  if (v == nullptr) return Error();
  if constexpr (std::is_same_v<T, std::string>) {
    auto text = json::GetString(*v, key);
    if (!text) return text.error();
    out = std::move(*text);
  } else if constexpr (std::is_same_v<T, bool>) {
    auto b = json::GetBool(*v, key);
    if (!b) return b.error();
    out = *b;
  } else {
    auto decoded = json::Decode<T>(*v);
    if (!decoded) return decoded.error();
    out = std::move(*decoded);
  }
  return Error();
}

// For Optional members (absent or null: empty).
template <class O>
Error DecodeOptionalMember(const json::Value& object, std::string_view key, O& out) {
  auto decoded = O::FromMember(object, key);
  if (!decoded) return decoded.error();
  out = std::move(*decoded);
  return Error();
}

// An optional text member (absent or null: empty).
template <class O>
Error DecodeOptionalText(const json::Value& object, std::string_view key, O& out) {
  const json::Value* v = object.Find(key);
  if (v == nullptr || v->IsNull()) return Error();
  auto text = json::GetString(*v, key);
  if (!text) return text.error();
  out = O(std::move(*text));
  return Error();
}

// The "fromLatestEvent" member of the read and observe options, when present and not null; the two
// option records share its three fields and differ in the texts ifEventIsMissing may take.
template <class From, class O>
Error DecodeFromLatestEvent(const json::Value& options, O& out) {
  const json::Value* v = options.Find("fromLatestEvent");
  if (v == nullptr || v->IsNull()) return Error();
  if (!v->IsObject()) return json::TypeMismatch(*v, "field \"fromLatestEvent\" of type object");
  From from;
  if (Error err = DecodeMember(*v, "subject", from.subject)) return err;
  if (Error err = DecodeMember(*v, "type", from.type)) return err;
  if (Error err = DecodeMember(*v, "ifEventIsMissing", from.ifEventIsMissing)) return err;
  out = O(std::move(from));
  return Error();
}

}  // namespace korvala::old::server::api
