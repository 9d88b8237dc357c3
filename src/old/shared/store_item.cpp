#include "old/shared/store_item.hpp"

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

std::optional<size_t> StoredLineEventEnd(std::string_view line) {
  constexpr std::string_view kHead = R"({"event":{)";
  constexpr std::string_view kHashKey = R"(},"hash":")";
  constexpr std::string_view kTail = R"("})";
  if (!line.starts_with(kHead) || !line.ends_with(kTail)) return std::nullopt;
  // The hash is hex: no quote or escape can stand in it, so its opening quote is the last one
  // before the tail.
  size_t end = line.size() - kTail.size();
  size_t start = end;
  while (start > 0) {
    char c = line[start - 1];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) break;
    --start;
  }
  if (start <= kHead.size() + kHashKey.size()) return std::nullopt;  // an empty event too
  if (line.substr(start - kHashKey.size(), kHashKey.size()) != kHashKey) return std::nullopt;
  return start - kHashKey.size();
}
Result<StoreItem> StoreItem::FromJSON(json::Value&& v) { return DecodeStoreItem(std::move(v)); }

}  // namespace korvala::old::shared
