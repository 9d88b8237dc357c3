// GET /api/v1/ping: that the server is up, as an event-shaped answer, without any authorisation.
#pragma once

#include <memory>
#include <string>

#include "cmd/server/api/counter.hpp"
#include "cmd/server/endpoint/endpoint.hpp"

namespace korvala::cmd::server::api::ping {

struct ResponseBodyData {
  std::string Message;
};

struct ResponseBody {
  std::string SpecVersion;
  std::string Type;
  std::string Source;
  std::string ID;
  std::string Time;
  std::string Subject;
  std::string DataContentType;
  ResponseBodyData Data;

  void WriteJSON(json::Writer& w) const;
};

class Endpoint final : public endpoint::Endpoint {
 public:
  explicit Endpoint(ResponseEventIDCounter& counter) : counter_(&counter) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "GET"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/ping"; }

 private:
  ResponseEventIDCounter* counter_;
};

std::unique_ptr<Endpoint> NewEndpoint(ResponseEventIDCounter& counter);

}  // namespace korvala::cmd::server::api::ping
