// GET /api/v1/ping: that the server is up, as an event-shaped answer, without any authorisation.
#pragma once

#include <memory>
#include <string>

#include "cmd/server/api/counter.hpp"
#include "cmd/server/api/response_body.hpp"
#include "cmd/server/endpoint/endpoint.hpp"

namespace korvala::cmd::server::api::ping {

struct ResponseBodyData {
  std::string Message;

  // The key has to match the required "message" property in the OpenAPI schema, which is written
  // separately.
  void WriteJSON(json::Writer& w) const { w.BeginObject().Member("message", Message).EndObject(); }
};

using ResponseBody = api::ResponseBody<ResponseBodyData>;

class Endpoint final : public endpoint::Endpoint {
 public:
  // Keeps only the address, so the counter must outlive the endpoint and every handler made from
  // it.
  explicit Endpoint(ResponseEventIDCounter& counter) : counter_(&counter) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "GET"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/ping"; }

 private:
  // Not owned. The const Handler can still pass on a counter that may be changed, because only the
  // pointer itself is const there.
  ResponseEventIDCounter* counter_;
};

std::unique_ptr<Endpoint> NewEndpoint(ResponseEventIDCounter& counter);

}  // namespace korvala::cmd::server::api::ping
