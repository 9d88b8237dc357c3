// The JSON string forms of an event's parts, shared by the stored record and the write endpoint so
// that both read and write them alike. Each part is one JSON string; a value of another kind fails
// with the decoder's type-mismatch error.
#pragma once

#include "base/json.hpp"
#include "core/event/values.hpp"

namespace korvala::core::event {

// An RFC 3339 date-time, fraction optional, "Z" or a numeric offset; kept in its own zone.
Result<old::event::Timestamp> TimeFromJSON(const json::Value& v);
// Any URI reference, the empty one included; null reads as the empty reference.
Result<Source> SourceFromJSON(const json::Value& v);
Result<TraceParent> TraceParentFromJSON(const json::Value& v);
Result<TraceState> TraceStateFromJSON(const json::Value& v);

// The member of an object whose key equals key, else the first whose key equals it ignoring ASCII
// letter case (in the object's byte order of keys); nullptr when none or when v is no object.
const json::Value* FindMemberFold(const json::Value& v, std::string_view key);

// The point in time of year 1, January 1, 00:00:00 UTC: the "not set" time of a decoded record.
bool IsZeroTime(const old::event::Timestamp& t);

}  // namespace korvala::core::event
