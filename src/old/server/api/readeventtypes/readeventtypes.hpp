// POST /api/v1/read-event-types: every event type, with its registered JSON Schema where it has one
// and a flag for types that have a schema but no event yet, one NDJSON "eventType" line each. It
// reads no request body.
#pragma once

#include <memory>
#include <string>

#include "cmd/server/endpoint/endpoint.hpp"
#include "old/httputil/ndjson_stream.hpp"
#include "old/storage/store.hpp"

namespace korvala::old::server::api::readeventtypes {

namespace openapi = cmd::server::openapi;

struct EventTypePayload {
  std::string EventType;
  bool IsPhantom = false;
  json::Object Schema;  // left out of the JSON when empty

  void WriteJSON(json::Writer& w) const;
};

httputil::ResponseBodyLine<EventTypePayload> NewEventTypePayloadResponseLine(EventTypePayload payload);
inline httputil::ResponseBodyLine<httputil::ErrorPayload> NewErrorPayloadResponseLine(std::string message) {
  return httputil::NewErrorResponseBodyLine(std::move(message));
}

// The "eventType" line of a store result: the stored schema text decoded again, so it comes out
// compact with sorted keys. A stored text that is not a JSON object is the error.
Result<std::string> MarshalEventTypeLine(const storage::ReadEventTypesResult& result);

class Endpoint final : public cmd::server::endpoint::Endpoint {
 public:
  explicit Endpoint(storage::Store& store) : store_(&store) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "POST"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/read-event-types"; }

 private:
  storage::Store* store_;
};

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store);

}  // namespace korvala::old::server::api::readeventtypes
