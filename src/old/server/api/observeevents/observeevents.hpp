// POST /api/v1/observe-events: the events of one subject (with "recursive", also of the subjects
// below it) as NDJSON "event" lines, first the stored ones, then each new one as it is written, with
// a "heartbeat" line every interval, until the client goes or the server shuts down.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cmd/server/endpoint/endpoint.hpp"
#include "old/httputil/ndjson_stream.hpp"
#include "old/jsonutil/jsonschema.hpp"
#include "old/server/api/event_payload.hpp"
#include "old/storage/store.hpp"

namespace korvala::old::server::api::observeevents {

namespace openapi = cmd::server::openapi;

struct Options {
  storage::ObserveEventsOptions value;
  static Result<Options> FromJSON(const json::Value& v);
};

struct RequestBody {
  event::Subject Subject;
  storage::Optional<Options> Options_;

  static Result<RequestBody> FromJSON(const json::Value& v);
};

using ResponseBodyLine = httputil::ResponseBodyLine<EventPayload>;
ResponseBodyLine newItemResponseBodyLine(shared::StoreItem item);
inline httputil::ResponseBodyLine<httputil::ErrorPayload> newErrorResponseBodyLine(std::string message) {
  return httputil::NewErrorResponseBodyLine(std::move(message));
}

const openapi::JSONSchemaObject& RequestBodySchema();
const jsonutil::Schema& CompiledRequestBodySchema();

class Endpoint final : public cmd::server::endpoint::Endpoint {
 public:
  // shutdown: the run's cancellation; raising it ends every observation.
  Endpoint(storage::Store& store, int64_t maxRequestBodyLength, std::chrono::steady_clock::duration heartbeatInterval,
           Context shutdown)
      : store_(&store),
        maxRequestBodyLength_(maxRequestBodyLength),
        heartbeatInterval_(heartbeatInterval),
        shutdownContext_(std::move(shutdown)) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "POST"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/observe-events"; }

 private:
  storage::Store* store_;
  int64_t maxRequestBodyLength_;
  std::chrono::steady_clock::duration heartbeatInterval_;
  Context shutdownContext_;
};

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store, int64_t maxRequestBodyLength,
                                      std::chrono::steady_clock::duration heartbeatInterval, Context shutdown);

}  // namespace korvala::old::server::api::observeevents
