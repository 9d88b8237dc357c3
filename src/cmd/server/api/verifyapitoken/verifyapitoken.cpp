#include "cmd/server/api/verifyapitoken/verifyapitoken.hpp"

#include "utils/httputils/response.hpp"

namespace korvala::cmd::server::api::verifyapitoken {

namespace {

constexpr const char* kType = "io.korvala.api.api-token-verified";
constexpr const char* kSubject = "/api/v1/verify-api-token";

const ResponseBody& Template() {
  static const ResponseBody body{"1.0", kType, kEventSource, "", "", kSubject, "application/json", {}};
  return body;
}

}  // namespace

void ResponseBody::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Member("specversion", SpecVersion)
      .Member("type", Type)
      .Member("source", Source)
      .Member("id", ID)
      .Member("time", Time)
      .Member("subject", Subject)
      .Member("datacontenttype", DataContentType)
      .Key("data")
      .BeginObject()
      .EndObject()
      .EndObject();
}

http::Handler Endpoint::Handler() const {
  return [counter = counter_](http::ResponseWriter& w, http::Request&) {
    ResponseBody body = Template();
    body.ID = counter->Next();
    body.Time = NowUTCRFC3339();
    (void)utils::httputils::WriteJSONResponse(w, body);
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  auto constant = [](const char* v) { return JSONSchemaConst{json::Value(v)}; };
  JSONSchemaObject answer =
      NewJSONSchemaObject(
          {
              {"data", NewJSONSchemaObject({}, {})},
              {"datacontenttype", constant("application/json")},
              {"id", NewJSONSchemaString().WithPattern("^\\d+$").WithExamples({"1", "2", "3", "4"})},
              {"source", constant(kEventSource)},
              {"specversion", constant("1.0")},
              {"subject", constant(kSubject)},
              {"time", NewJSONSchemaString().WithFormat("date-time")},
              {"type", constant(kType)},
          },
          {"data", "datacontenttype", "id", "source", "specversion", "subject", "time", "type"})
          .WithDescription("The api-token-verified event.");
  Operation op;
  op.Summary = "Verifies the API token.";
  op.Tags = {"Management"};
  op.Security_ = BearerSecurity();
  op.Responses = StandardResponses({"400", "401", "413", "500", "503"});
  Response ok{"The API token was verified."};
  ok.Content_.ApplicationJSON = MediaType{answer};
  op.Responses["200"] = ok;
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(ResponseEventIDCounter& counter) { return std::make_unique<Endpoint>(counter); }

}  // namespace korvala::cmd::server::api::verifyapitoken
