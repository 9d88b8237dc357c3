/*
 * Registers a JSON Schema for an event type and answers with an event-shaped record of what was
 * registered. The handler parses the body, has RequestBody::Validate compile the schema, encodes
 * it, passes the text to the store, and only then stamps a copy of a shared template with an id
 * from the counter. A failure at one of these steps ends the request with an HTTP error. The
 * request schema, the validator and the template are each built once and shared by all requests.
 */
#include "old/server/api/registereventschema/registereventschema.hpp"

#include "old/httputil/deadlines.hpp"
#include "old/httputil/store_errors.hpp"
#include "old/jsonutil/jsonschema.hpp"
#include "old/server/api/schemas.hpp"
#include "utils/httputils/request.hpp"
#include "utils/httputils/response.hpp"
#include "utils/openapiutils/jsonschema.hpp"

namespace korvala::old::server::api::registereventschema {

namespace httputils = utils::httputils;

namespace {

// The type and subject go into both the answers and the published response schema, so the two
// agree as long as both use these constants.
constexpr const char* kType = "io.korvala.api.event-schema-registered";
constexpr const char* kSubject = "/api/v1/register-event-schema";

const openapi::JSONSchemaObject& RequestBodySchema() {
  static const openapi::JSONSchemaObject schema = openapi::NewJSONSchemaObject(
      {{"eventType", EventTypeSchema()}, {"schema", SchemaDocumentSchema()}}, {"eventType", "schema"});
  return schema;
}

const jsonutil::Schema& RequestBodyValidator() {
  static const jsonutil::Schema validator = 
      utils::openapiutils::ParseJSONSchema(openapi::Schema(RequestBodySchema()).ToJSONValue());
  return validator;
}

const ResponseBody& Template() {
  // Holds the parts that are the same in every answer. The id and the data are supplied per
  // request by StampResponseBody.
  static const ResponseBody body = cmd::server::api::NewResponseBodyTemplate(kType, kSubject, ResponseBodyData{});
  return body;
}

}  // namespace

Result<RequestBody> RequestBody::FromJSON(const json::Value& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type request body"));
  RequestBody body;
  const json::Object& members = v.AsObject();
  // A missing or null member keeps its default and is not refused here; it is the request schema
  // that lists both members as required.
  if (const json::Value* t = members.Find("eventType"); t && !t->IsNull()) {
    auto decoded = event::Type::FromJSON(*t);
    if (!decoded) return Unexpected(decoded.error());
    body.EventType = std::move(*decoded);
  }
  if (const json::Value* s = members.Find("schema"); s && !s->IsNull()) {
    // Gives a schema such as "x" an error that names the field and the wrong type.
    if (!s->IsObject()) return Unexpected(json::TypeMismatch(*s, "field \"schema\" of type object"));
    body.Schema = s->AsObject();
  }
  return body;
}

Result<std::string> RequestBody::SchemaString() const {
  // For example, {"type":"object","properties":{}} becomes {"properties":{},"type":"object"}.
  auto text = json::Encode(json::Value(Schema));
  if (!text) return Unexpected(Wrapf(text.error(), "failed to marshal schema: {}", text.error()));
  return text;
}

Error RequestBody::Validate() const {
  auto text = SchemaString();
  if (!text) return text.error();
  // Compiles the very encoding that SchemaString yields for the store, so the text checked and the
  // text stored are the same.
  if (auto compiled = jsonutil::CompileJSONSchema("received_schema", *text); !compiled) return compiled.error();
  const json::Value* type = Schema.Find("type");
  // A schema without "type" may well compile, yet it would let through data that is no object. A
  // list such as ["object"] is refused too, since only the plain string counts.
  if (type == nullptr || !type->IsString() || type->AsString() != "object") {
    return Error::New("event data needs to be of type 'object'");
  }
  return Error();
}

void ResponseBodyData::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("eventType", EventType).Key("schema").Write(json::Value(Schema)).EndObject();
}

http::Handler Endpoint::Handler() const {
  // Compiled before the first request, so that a defect stops the start rather than a request.
  (void)RequestBodyValidator();
  // Copies the pointers, so the store and the counter must outlive the handler, while the Endpoint
  // itself need not.
  return [store = store_, maxLength = maxRequestBodyLength_, counter = counter_](http::ResponseWriter& w,
                                                                                 http::Request& r) {
    httputil::ResponseDeadlines deadlines(w);
    (void)httputil::NewEventAPITimeout(deadlines);  // a connection without deadlines is served all the same
    RequestBody body;
    httputils::ParseResult parsed =
        httputils::ParseRequestBodyJSONWithSchema(w, r, maxLength, &RequestBodyValidator(), body);
    if (parsed.err) {
      httputils::WriteHTTPError(w, parsed.status, parsed.err.Message(), parsed.err);
      return;
    }
    if (Error err = body.Validate()) {
      httputils::WriteHTTPError(w, 400, err.Message(), err);
      return;
    }
    // Validate keeps its encoding to itself, so the text is made again. This has to happen before
    // the schema is moved into the answer below.
    auto text = body.SchemaString();
    if (!text) {
      httputils::WriteHTTPError(w, 400, text.error().Message(), text.error());
      return;
    }
    // Comes before the stamping, so a registration the store refuses uses up no id.
    if (Error err = store->RegisterEventSchema(body.EventType, *text)) {
      httputil::HandleStoreError(w, err);
      return;
    }
    // The schema is moved out of body here, so body.Schema must not be used afterwards.
    ResponseBody answer = cmd::server::api::StampResponseBody(
        Template(), *counter, ResponseBodyData{body.EventType.String(), std::move(body.Schema)});
    (void)httputils::WriteJSONResponse(w, answer);
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  // Describes the "data" member of the answer, which has the same two members as the request.
  JSONSchemaObject data = NewJSONSchemaObject({{"eventType", EventTypeSchema()}, {"schema", SchemaDocumentSchema()}},
                                              {"eventType", "schema"});
  Operation op;
  op.Summary = "Registers a schema for an event type in the database.";
  op.Tags = {"Data"};
  op.Security_ = BearerSecurity();
  op.RequestBody_ = openapi::RequestBody{true, "", {}};
  op.RequestBody_->Content_.ApplicationJSON = MediaType{RequestBodySchema()};
  // 409 covers a conflict with a schema already registered, and 503 an operation mode that does
  // not allow the request.
  op.Responses = StandardResponses({"400", "401", "409", "413", "500", "503"});
  Response ok{"The schema for the event type was registered in the database."};
  ok.Content_.ApplicationJSON =
      MediaType{cmd::server::api::ResponseBodySchema(kType, kSubject, data, "The event-type-registered event.")};
  op.Responses["200"] = ok;
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store, int64_t maxRequestBodyLength,
                                      cmd::server::api::ResponseEventIDCounter& counter) {
  return std::make_unique<Endpoint>(store, maxRequestBodyLength, counter);
}

}  // namespace korvala::old::server::api::registereventschema
