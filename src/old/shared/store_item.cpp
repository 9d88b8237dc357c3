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

Result<StoreItem> StoreItem::FromJSON(const json::Value& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type store item"));
  StoreItem item;
  if (const json::Value* e = v.Find("event")) {
    auto decoded = event::Event::FromJSON(*e);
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

}  // namespace korvala::old::shared
