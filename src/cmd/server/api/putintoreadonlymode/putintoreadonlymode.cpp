/*
 * Switches the store to read-only mode on request and answers with an empty JSON object.
 */
#include "cmd/server/api/putintoreadonlymode/putintoreadonlymode.hpp"

#include "utils/httputils/response.hpp"

namespace korvala::cmd::server::api::putintoreadonlymode {

http::Handler Endpoint::Handler() const {
  // Holds the store pointer, not the endpoint, so the store must outlive the handler.
  return [store = store_](http::ResponseWriter& w, http::Request&) {
    // Comes before the answer, so a client that receives it knows the switch was made. If writing
    // the answer fails, the switch stays.
    store->PutIntoReadOnlyMode();
    (void)utils::httputils::WriteJSONResponse(w, ResponseBody{});
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  Operation op;
  op.Summary = "Puts the database instance into read-only mode.";
  op.Tags = {"Management"};
  op.Security_ = BearerSecurity();
  op.Responses = StandardResponses({"400", "401", "413", "500", "503"});
  Response ok{"The database was put into read-only mode."};
  ok.Content_.ApplicationJSON = MediaType{NewJSONSchemaObject({}, {})};
  op.Responses["200"] = ok;
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(old::storage::Store& store) { return std::make_unique<Endpoint>(store); }

}  // namespace korvala::cmd::server::api::putintoreadonlymode
