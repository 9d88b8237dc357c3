// POST /api/v1/put-into-read-only-mode: from now on every write of the store is refused, until the
// server restarts. Repeating it changes nothing.
#pragma once

#include <memory>
#include <string>

#include "cmd/server/endpoint/endpoint.hpp"
#include "old/storage/store.hpp"

namespace korvala::cmd::server::api::putintoreadonlymode {

struct ResponseBody {
  void WriteJSON(json::Writer& w) const { w.BeginObject().EndObject(); }
};

class Endpoint final : public endpoint::Endpoint {
 public:
  explicit Endpoint(old::storage::Store& store) : store_(&store) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "POST"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/put-into-read-only-mode"; }

 private:
  old::storage::Store* store_;
};

std::unique_ptr<Endpoint> NewEndpoint(old::storage::Store& store);

}  // namespace korvala::cmd::server::api::putintoreadonlymode
