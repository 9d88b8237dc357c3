// POST /api/v1/verify-api-token: answers only behind the authorisation middleware, so a 200 is the
// proof that the caller's token is right. The handler itself checks nothing and reads nothing.
#pragma once

#include <memory>
#include <string>

#include "cmd/server/api/counter.hpp"
#include "cmd/server/api/response_body.hpp"
#include "cmd/server/endpoint/endpoint.hpp"

namespace korvala::cmd::server::api::verifyapitoken {

struct ResponseBodyData {
  void WriteJSON(json::Writer& w) const { w.BeginObject().EndObject(); }
};

using ResponseBody = api::ResponseBody<ResponseBodyData>;

class Endpoint final : public endpoint::Endpoint {
 public:
  explicit Endpoint(ResponseEventIDCounter& counter) : counter_(&counter) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "POST"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/verify-api-token"; }

 private:
  ResponseEventIDCounter* counter_;
};

std::unique_ptr<Endpoint> NewEndpoint(ResponseEventIDCounter& counter);

}  // namespace korvala::cmd::server::api::verifyapitoken
