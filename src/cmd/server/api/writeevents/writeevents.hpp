// POST /api/v2/write-events: a batch of event candidates with optional preconditions, checked field
// by field, written by the second-generation core store and answered with the written events and
// their hashes (without their data).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "cmd/server/api/event/event.hpp"
#include "core/store.hpp"
#include "http/handler.hpp"

namespace korvala::cmd::server::api::writeevents {

struct RequestBodyPrecondition {
  std::string type;
  std::optional<json::Value> payload;  // kept raw, decoded by the type; none when missing
};

using RequestBodyPreconditions = std::optional<std::vector<RequestBodyPrecondition>>;

struct RequestBody {
  std::vector<event::Candidate> events;  // a missing or null list is empty
  RequestBodyPreconditions preconditions;

  // The first failure of the candidates' Validate, in list order.
  Error Validate() const;

  static Result<RequestBody> FromJSON(const json::Value& v);
};

// Kinds matched exactly: "isSubjectPristine" and "isSubjectOnEventId"; any other fails with
// "failed to parse precondition". A payload that cannot be decoded fails with
// "failed to unmarshal precondition payload <kind>Payload: <cause>", keeping the cause.
Result<core::Preconditions> ToCorePreconditions(const RequestBodyPreconditions& preconditions);

// One written event as answered: "specversion", "id", "source", "subject", "type", "time",
// "predecessorhash", "datacontenttype", "traceparent" and "tracestate" (null when none), "hash".
struct ResponseBodyEvent {
  std::string specVersion;
  std::string id;
  std::string source;
  std::string subject;
  std::string type;
  std::string time;
  std::string predecessorHash;
  std::string dataContentType;
  std::optional<std::string> traceParent;
  std::optional<std::string> traceState;
  std::string hash;

  void WriteJSON(json::Writer& w) const;
};

ResponseBodyEvent FromCoreEvent(const core::event::Event& e);
// The answer of one event written straight from it, the same bytes as FromCoreEvent's.
void WriteResponseEventJSON(json::Writer& w, const core::event::Event& e);

// The route's handler. Statuses: 400 for a body or a candidate that is refused and for an empty
// batch, 413 for a body over the limit, 409 for a failed precondition, 503 when the store does not
// take writes, 500 for any other failure.
http::Handler Handle(int64_t maxBodyLength, core::Store& store);

}  // namespace korvala::cmd::server::api::writeevents
