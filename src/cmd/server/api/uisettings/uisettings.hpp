// GET /api/v1/ui-settings: which optional features the management UI may offer. Registered only
// with the UI switched on.
#pragma once

#include <memory>
#include <string>

#include "cmd/server/endpoint/endpoint.hpp"
#include "cmd/server/ui/settings.hpp"

namespace korvala::cmd::server::api::uisettings {

class Endpoint final : public endpoint::Endpoint {
 public:
  explicit Endpoint(ui::Settings settings) : settings_(settings) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "GET"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/ui-settings"; }

 private:
  ui::Settings settings_;
};

std::unique_ptr<Endpoint> NewEndpoint(ui::Settings settings);

}  // namespace korvala::cmd::server::api::uisettings
