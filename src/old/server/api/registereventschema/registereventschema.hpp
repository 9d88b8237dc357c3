// POST /api/v1/register-event-schema: registers a JSON Schema for an event type, after which the
// store checks the data of every event of that type against it. The schema must compile on its
// own (no reference leaves the document) and describe an object; the store keeps its compact
// encoding with sorted keys, and the answer, an event-shaped record, repeats that same object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "cmd/server/api/counter.hpp"
#include "cmd/server/api/response_body.hpp"
#include "cmd/server/endpoint/endpoint.hpp"
#include "old/event/type.hpp"
#include "old/storage/store.hpp"

namespace korvala::old::server::api::registereventschema {

namespace openapi = cmd::server::openapi;

struct RequestBody {
  event::Type EventType;
  json::Object Schema;

  static Result<RequestBody> FromJSON(const json::Value& v);
  // Compact, keys sorted, "<" ">" "&" escaped: "failed to marshal schema: ..." on failure.
  Result<std::string> SchemaString() const;
  // The schema compiles, and its top-level "type" is "object".
  Error Validate() const;
};

struct ResponseBodyData {
  std::string EventType;
  json::Object Schema;

  void WriteJSON(json::Writer& w) const;
};

using ResponseBody = cmd::server::api::ResponseBody<ResponseBodyData>;

class Endpoint final : public cmd::server::endpoint::Endpoint {
 public:
  Endpoint(storage::Store& store, int64_t maxRequestBodyLength, cmd::server::api::ResponseEventIDCounter& counter)
      : store_(&store), maxRequestBodyLength_(maxRequestBodyLength), counter_(&counter) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "POST"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/register-event-schema"; }

 private:
  storage::Store* store_;
  int64_t maxRequestBodyLength_;
  cmd::server::api::ResponseEventIDCounter* counter_;
};

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store, int64_t maxRequestBodyLength,
                                      cmd::server::api::ResponseEventIDCounter& counter);

}  // namespace korvala::old::server::api::registereventschema
