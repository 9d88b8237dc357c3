/*
 * Turns stored items into JSON and back, and finds where the event ends in a stored line without
 * parsing it. WriteJSON puts the event before the hash, and StoredLineEventEnd depends on that
 * order and on there being no spaces between the members. Both FromJSON overloads share one
 * decoder, so they accept the same input.
 */
#include "old/shared/store_item.hpp"

#include <string.h>

namespace korvala::old::shared {

void StoreItem::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("event");
  event.WriteJSON(w);
  w.Key("hash");
  hash.WriteJSON(w);
  w.EndObject();
}

namespace {

// A missing member is no error: the item keeps its default event or hash. After a failure on an
// rvalue, the value may already have given up its event.
template <class V>
Result<StoreItem> DecodeStoreItem(V&& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type store item"));
  StoreItem item;
  if (auto* e = v.AsObject().Find("event")) {
    Result<event::Event> decoded;
    if constexpr (std::is_rvalue_reference_v<V&&>) {
      decoded = event::Event::FromJSON(std::move(*e));
    } else {
      decoded = event::Event::FromJSON(std::as_const(*e));
    }
    if (!decoded) return Unexpected(decoded.error());
    item.event = std::move(*decoded);
  }
  if (const json::Value* h = v.Find("hash")) {
    auto decoded = event::Hash::FromJSON(*h);
    if (!decoded) return Unexpected(decoded.error());
    item.hash = std::move(*decoded);
  }
  return item;
}

}  // namespace

Result<StoreItem> StoreItem::FromJSON(const json::Value& v) { return DecodeStoreItem(v); }
Result<StoreItem> StoreItem::FromJSON(json::Value&& v) { return DecodeStoreItem(std::move(v)); }

std::optional<size_t> StoredLineEventEnd(std::string_view line) {
  constexpr std::string_view kHead = R"({"event":{)";
  constexpr std::string_view kHashKey = R"(},"hash":")";
  constexpr std::string_view kTail = R"("})";
  if (!line.starts_with(kHead) || !line.ends_with(kTail)) return std::nullopt;
  // The hash's text holds no quote but an escaped one, and then the key cannot stand right
  // before it: the last quote before the tail opens the hash, or the line has another shape.
  const void* quote = ::memrchr(line.data(), '"', line.size() - kTail.size());
  if (quote == nullptr) return std::nullopt;
  size_t open = static_cast<size_t>(static_cast<const char*>(quote) - line.data());
  // Keeps the subtraction from wrapping. In {"event":{"id":"3"},"hash":"ab"} open is 27, so the
  // event's brace is at 27 + 1 - 10 = 18.
  if (open < kHead.size() + kHashKey.size()) return std::nullopt;
  size_t eventEnd = open + 1 - kHashKey.size();
  if (line.substr(eventEnd, kHashKey.size()) != kHashKey) return std::nullopt;
  return eventEnd;
}

}  // namespace korvala::old::shared
