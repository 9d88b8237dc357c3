// The stored form of one event in a batch file. It carries no hash: the hash is computed again
// whenever a record becomes an event, so a record whose fields were changed gives another hash.
//
// Written with the members in this order, compact, with the canonical escapes: "specversion",
// "id", "source", "subject", "type", "time", "predecessorhash", "datacontenttype", "data" (null
// when absent), then "traceparent" and "tracestate" only when present. Read with keys matched
// without regard to letter case, unknown keys ignored, missing keys left empty.
#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/event/event.hpp"

namespace korvala::persistence::filesystemstore {

struct Record {
  std::string specVersion;
  std::string id;
  core::event::Source source;  // empty when missing or null
  std::string subject;
  std::string type;
  std::optional<old::event::Timestamp> time;
  std::string predecessorHash;
  std::string dataContentType;
  std::optional<core::event::Data> data;  // none when missing or null
  std::optional<core::event::TraceParent> traceParent;
  std::optional<core::event::TraceState> traceState;

  // The first empty required field, in the order of the members.
  Error Validate() const;
  // The event rebuilt from the record, its hash computed anew; spec version and content type are
  // always "1.0" and "application/json".
  Result<core::event::Event> ToCoreEvent() const;

  void WriteJSON(json::Writer& w) const;
  static Result<Record> FromJSON(const json::Value& v);
};

Record FromCoreEvent(const core::event::Event& e);
// The record of the event written straight from it, without the copies of FromCoreEvent.
void WriteRecordJSON(json::Writer& w, const core::event::Event& e);

}  // namespace korvala::persistence::filesystemstore
