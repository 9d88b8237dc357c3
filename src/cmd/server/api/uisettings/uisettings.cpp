/*
 * Answers each request with the UI settings given at construction, written as JSON without a look
 * at the request, and describes that answer for the OpenAPI document.
 */
#include "cmd/server/api/uisettings/uisettings.hpp"

#include "utils/httputils/response.hpp"

namespace korvala::cmd::server::api::uisettings {

http::Handler Endpoint::Handler() const {
  // The lambda holds its own copy of the settings, so the handler does not reach back into the
  // endpoint and may outlive it.
  return [settings = settings_](http::ResponseWriter& w, http::Request&) {
    (void)utils::httputils::WriteJSONResponse(w, settings);
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  Operation op;
  op.Summary = "Gets the UI settings.";
  op.Tags = {"Status"};
  op.Security_ = BearerSecurity();
  op.Responses = StandardResponses({"401", "500", "503"});
  Response ok{"The UI settings were retrieved."};
  JSONSchemaBoolean flag;
  ok.Content_.ApplicationJSON = MediaType{NewJSONSchemaObject({{"isOstrelAiEnabled", flag}}, {"isOstrelAiEnabled"})};
  op.Responses["200"] = ok;
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(ui::Settings settings) { return std::make_unique<Endpoint>(settings); }

}  // namespace korvala::cmd::server::api::uisettings
