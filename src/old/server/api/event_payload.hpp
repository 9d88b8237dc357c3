// An event as the API answers it: the event's own fields at the top level, then its "hash". The
// write answer's elements and the payload of every "event" line.
#pragma once

#include "base/json.hpp"
#include "old/shared/store_item.hpp"

namespace korvala::old::server::api {

// Keys: "source", "subject", "type", "traceparent" and "tracestate" (when set), "specversion", "id",
// "time", "datacontenttype", "predecessorhash", "data", "hash".
void WriteEventWithHash(json::Writer& w, const event::Event& e, const event::Hash& hash);

// Appends the "event" answer line of a stored item line ({"event":{...},"hash":"..."}, line feed
// included), the same bytes as decoding the item and writing its EventPayload line: the event's
// members are taken over as they stand and the hash moves inside the payload. False, and out as it
// was, for a line of any other shape.
bool AppendEventLineOfStoredLine(std::string_view stored, std::string& out);

struct EventPayload {
  shared::StoreItem item;
  void WriteJSON(json::Writer& w) const { WriteEventWithHash(w, item.event, item.hash); }
};

}  // namespace korvala::old::server::api
