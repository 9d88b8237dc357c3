// Decoding a stored line straight into its item, without a JSON value tree for the frame and the
// event's fields: the read road decodes every line it hands over, and building the tree first was
// most of its cost.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "old/shared/store_item.hpp"

namespace korvala::old::storage::modules::repositories::eventsrepository {

// The item of one line, exactly as json::Unmarshal<shared::StoreItem> gives it (the same item, the
// same error). A line in the shape the store writes ({"event":{"source",...,"data"},"hash"} with
// the keys in the order Event::WriteJSON writes them) is read directly; any other line, and any line
// the direct reading does not take, goes the general way.
Result<shared::StoreItem> DecodeStoredLine(std::string_view line);

// Only the direct reading: nullopt where DecodeStoredLine would go the general way. For tests.
std::optional<shared::StoreItem> DecodeStoredLineDirectly(std::string_view line);

}  // namespace korvala::old::storage::modules::repositories::eventsrepository
