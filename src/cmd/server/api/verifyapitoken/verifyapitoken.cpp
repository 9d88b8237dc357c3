/*
 * Answers each request with a constant event that carries no data, stamped with the next id and
 * the current time. The handler and the OpenAPI schema take type and subject from the same two
 * constants, so answer and description agree.
 */
#include "cmd/server/api/verifyapitoken/verifyapitoken.hpp"

#include "utils/httputils/response.hpp"

namespace korvala::cmd::server::api::verifyapitoken {

namespace {

constexpr const char* kType = "io.korvala.api.api-token-verified";
constexpr const char* kSubject = "/api/v1/verify-api-token";

// Built on the first call and then shared by the requests; StampResponseBody works on a copy, so
// the template keeps its empty id and time.
const ResponseBody& Template() {
  static const ResponseBody body = NewResponseBodyTemplate(kType, kSubject, ResponseBodyData{});
  return body;
}

}  // namespace

http::Handler Endpoint::Handler() const {
  // Captures the pointer alone: the counter must outlive the handler, the endpoint need not.
  return [counter = counter_](http::ResponseWriter& w, http::Request&) {
    (void)utils::httputils::WriteJSONResponse(w, StampResponseBody(Template(), *counter));
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  Operation op;
  op.Summary = "Verifies the API token.";
  op.Tags = {"Management"};
  op.Security_ = BearerSecurity();
  op.Responses = StandardResponses({"400", "401", "413", "500", "503"});
  Response ok{"The API token was verified."};
  ok.Content_.ApplicationJSON =
      MediaType{ResponseBodySchema(kType, kSubject, NewJSONSchemaObject({}, {}), "The api-token-verified event.")};
  op.Responses["200"] = ok;
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(ResponseEventIDCounter& counter) { return std::make_unique<Endpoint>(counter); }

}  // namespace korvala::cmd::server::api::verifyapitoken
