// The stored unit: an event with its hash. One line of an events file and of a backup, the element
// of reads and writes, and the unit of chain checks.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "old/event/event.hpp"

namespace korvala::old::shared {

struct StoreItem {
  event::Event event;
  event::Hash hash;

  friend bool operator==(const StoreItem&, const StoreItem&) = default;

  // {"event": ..., "hash": ...}
  void WriteJSON(json::Writer& w) const;
  static Result<StoreItem> FromJSON(const json::Value& v);
  static Result<StoreItem> FromJSON(json::Value&& v);  // takes the event's data over
};

// A stored item's line as the store writes it, {"event":{...},"hash":"<hex>"} without its line
// feed: the position of the brace that closes the event object, or nullopt for a line of any other
// shape. Only the frame is looked at, not the event inside it.
std::optional<size_t> StoredLineEventEnd(std::string_view line);

// The element of the read and observe streams: an item, or the error that ends the stream.
struct ReadEventsResult {
  StoreItem item;
  Error err;
};

}  // namespace korvala::old::shared
