// POST /api/v1/read-events: the stored events of one subject (with "recursive", also of every
// subject below it) as NDJSON "event" lines, in either order, within ID bounds or from the latest
// event of a type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cmd/server/endpoint/endpoint.hpp"
#include "old/httputil/ndjson_stream.hpp"
#include "old/jsonutil/jsonschema.hpp"
#include "old/server/api/event_payload.hpp"
#include "old/storage/store.hpp"

namespace korvala::old::server::api::readevents {

namespace openapi = cmd::server::openapi;

struct Options {
  storage::ReadEventsOptions value;
  static Result<Options> FromJSON(const json::Value& v);
};

struct RequestBody {
  event::Subject Subject;
  storage::Optional<Options> Options_;

  static Result<RequestBody> FromJSON(const json::Value& v);
};

using ResponseBodyLine = httputil::ResponseBodyLine<EventPayload>;
ResponseBodyLine newItemResponseBodyLine(shared::StoreItem item);
using httputil::NewErrorResponseBodyLine;

const openapi::JSONSchemaObject& RequestBodySchema();
const jsonutil::Schema& CompiledRequestBodySchema();

class Endpoint final : public cmd::server::endpoint::Endpoint {
 public:
  Endpoint(storage::Store& store, int64_t maxRequestBodyLength)
      : store_(&store), maxRequestBodyLength_(maxRequestBodyLength) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "POST"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/read-events"; }

 private:
  storage::Store* store_;
  int64_t maxRequestBodyLength_;
};

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store, int64_t maxRequestBodyLength);

}  // namespace korvala::old::server::api::readevents
