#include "cmd/server/api/ping/ping.hpp"

#include "utils/httputils/response.hpp"

namespace korvala::cmd::server::api::ping {

namespace {

constexpr const char* kType = "io.korvala.api.ping-received";
constexpr const char* kSubject = "/api/v1/ping";
constexpr const char* kMessage = "My God, it's full of stars.";

const ResponseBody& Template() {
  static const ResponseBody body{"1.0", kType, kEventSource, "", "", kSubject, "application/json", {kMessage}};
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
      .Member("message", Data.Message)
      .EndObject()
      .EndObject();
}

http::Handler Endpoint::Handler() const {
  return [counter = counter_](http::ResponseWriter& w, http::Request&) {
    ResponseBody body = Template();
    body.ID = counter->Next();  // drawn before the time is taken
    body.Time = NowUTCRFC3339();
    (void)utils::httputils::WriteJSONResponse(w, body);
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  auto constant = [](const char* v) { return JSONSchemaConst{json::Value(v)}; };
  JSONSchemaObject data = NewJSONSchemaObject({{"message", constant(kMessage)}}, {"message"});
  JSONSchemaObject answer =
      NewJSONSchemaObject(
          {
              {"data", data},
              {"datacontenttype", constant("application/json")},
              {"id", NewJSONSchemaString().WithPattern("^\\d+$").WithExamples({"1", "2", "3", "4"})},
              {"source", constant(kEventSource)},
              {"specversion", constant("1.0")},
              {"subject", constant(kSubject)},
              {"time", NewJSONSchemaString().WithFormat("date-time")},
              {"type", constant(kType)},
          },
          {"data", "datacontenttype", "id", "source", "specversion", "subject", "time", "type"})
          .WithDescription("The ping-received event.");
  Operation op;
  op.Summary = "Pings the server.";
  op.Tags = {"Status"};
  op.Responses = StandardResponses({"503"});
  Response ok{"The server is available."};
  ok.Content_.ApplicationJSON = MediaType{answer};
  op.Responses["200"] = ok;
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(ResponseEventIDCounter& counter) { return std::make_unique<Endpoint>(counter); }

}  // namespace korvala::cmd::server::api::ping
