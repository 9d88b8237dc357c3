// An event as the API answers it: the event's own fields at the top level, then its "hash". The
// write answer's elements and the payload of every "event" line.
#pragma once

#include "base/json.hpp"
#include "old/shared/store_item.hpp"

namespace korvala::old::server::api {

// Keys: "source", "subject", "type", "traceparent" and "tracestate" (when set), "specversion", "id",
// "time", "datacontenttype", "predecessorhash", "data", "hash".
void WriteEventWithHash(json::Writer& w, const event::Event& e, const event::Hash& hash);

struct EventPayload {
  shared::StoreItem item;
  void WriteJSON(json::Writer& w) const { WriteEventWithHash(w, item.event, item.hash); }
};

}  // namespace korvala::old::server::api
