/*
 * Answers each ping with a stamped copy of one event template, and describes that answer from the
 * same constants, so the two agree.
 */
#include "cmd/server/api/ping/ping.hpp"

#include "utils/httputils/response.hpp"

namespace korvala::cmd::server::api::ping {

namespace {

constexpr const char* kType = "io.korvala.api.ping-received";
constexpr const char* kSubject = "/api/v1/ping";
constexpr const char* kMessage = "My God, it's full of stars.";

const ResponseBody& Template() {
  // Built on the first call and then shared by all requests; initialisation of a local static is
  // thread-safe in C++.
  static const ResponseBody body = NewResponseBodyTemplate(kType, kSubject, ResponseBodyData{kMessage});
  return body;
}

}  // namespace

http::Handler Endpoint::Handler() const {
  // Captures the counter pointer rather than the endpoint, so the handler may outlive the endpoint
  // but not the counter.
  return [counter = counter_](http::ResponseWriter& w, http::Request&) {
    (void)utils::httputils::WriteJSONResponse(w, StampResponseBody(Template(), *counter));
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  JSONSchemaObject data = NewJSONSchemaObject({{"message", JSONSchemaConst{json::Value(kMessage)}}}, {"message"});
  Operation op;
  op.Summary = "Pings the server.";
  op.Tags = {"Status"};
  op.Responses = StandardResponses({"503"});
  Response ok{"The server is available."};
  ok.Content_.ApplicationJSON = MediaType{ResponseBodySchema(kType, kSubject, data, "The ping-received event.")};
  // Added to the standard responses, which cover only the error case here.
  op.Responses["200"] = ok;
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(ResponseEventIDCounter& counter) { return std::make_unique<Endpoint>(counter); }

}  // namespace korvala::cmd::server::api::ping
