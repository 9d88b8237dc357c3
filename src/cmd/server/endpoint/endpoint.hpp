// An endpoint below "/api/v1": its handler, its method and path, and its entry in the OpenAPI
// document. The multiplexer asks for the handler once, when it registers the endpoint.
#pragma once

#include <string>

#include "cmd/server/openapi/model.hpp"
#include "http/handler.hpp"

namespace korvala::cmd::server::endpoint {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual http::Handler Handler() const = 0;
  virtual std::string Method() const = 0;  // "GET" or "POST"
  virtual openapi::Operation OpenAPIOperation() const = 0;
  virtual std::string Path() const = 0;  // below "/api/v1", e.g. "/write-events"
};

}  // namespace korvala::cmd::server::endpoint
