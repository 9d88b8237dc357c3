/*
 * Answers a request for subjects with a stream of NDJSON lines. The handler parses the body into a
 * RequestBody under a size limit and a compiled schema, asks the store for a queue, and has
 * StreamNDJSON turn each result into a line. Up to the moment the queue is open, a failure is
 * answered with an HTTP error; a failed result later on becomes an error line within the stream.
 * The OpenAPI operation publishes the same request schema that the handler enforces.
 */
#include "old/server/api/readsubjects/readsubjects.hpp"

#include "old/httputil/deadlines.hpp"
#include "old/httputil/store_errors.hpp"
#include "old/server/api/decoding.hpp"
#include "old/server/api/schemas.hpp"
#include "utils/httputils/request.hpp"
#include "utils/httputils/response.hpp"
#include "utils/openapiutils/jsonschema.hpp"

namespace korvala::old::server::api::readsubjects {

namespace httputils = utils::httputils;

Result<RequestBody> RequestBody::FromJSON(const json::Value& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type read-subjects request body"));
  RequestBody body;
  // Members other than baseSubject are not looked at here, so refusing a body such as
  // {"baseSubject":"/","recursive":true} is left to the schema.
  if (Error err = DecodeMember(v, "baseSubject", body.BaseSubject)) return Unexpected(err);
  return body;
}

httputil::ResponseBodyLine<SubjectPayload> NewSubjectsResponseBodyLine(std::string subject) {
  return {"subject", SubjectPayload{std::move(subject)}};
}

const openapi::JSONSchemaObject& RequestBodySchema() {
  using namespace openapi;
  static const JSONSchemaObject schema = [] {
    JSONSchemaObject s = NewJSONSchemaObject({}, {"baseSubject"});
    s.Properties["baseSubject"] = SubjectSchema();
    return s;
  }();
  return schema;
}

const jsonutil::Schema& CompiledRequestBodySchema() {
  // Built on the first call, which C++ makes safe for concurrent callers, and alive until the
  // program ends, so handlers may keep a pointer to it.
  static const jsonutil::Schema schema = utils::openapiutils::ParseJSONSchema(openapi::Schema(RequestBodySchema()).ToJSONValue());
  return schema;
}

http::Handler Endpoint::Handler() const {
  // Fetched while the handler is being made, so the schema is compiled before a request runs and
  // not during one.
  const jsonutil::Schema* schema = &CompiledRequestBodySchema();
  // The store pointer and the limit are copied, so the handler does not depend on the Endpoint,
  // but the store has to outlive it.
  return [store = store_, limit = maxRequestBodyLength_, schema](http::ResponseWriter& w, http::Request& r) {
    httputil::ResponseDeadlines deadlines(w);
    auto timeout = httputil::NewEventAPITimeout(deadlines);
    auto connection = httputils::NewConnection(w);
    // Checked before the body is read and the store is asked, while a plain 500 can still be sent.
    if (!connection) {
      httputils::WriteHTTPError(w, 500, connection.error().Message(), connection.error());
      return;
    }
    RequestBody body;
    if (auto parsed = httputils::ParseRequestBodyJSONWithSchema(w, r, limit, schema, body); parsed.err) {
      httputils::WriteHTTPError(w, parsed.status, parsed.err.Message(), parsed.err);
      return;
    }
    auto queue = store->ReadSubjects(r.ctx, body.BaseSubject);
    if (!queue) {
      httputil::HandleStoreError(w, queue.error());
      return;
    }
    httputil::StreamSettings<httputil::ResponseBodyLine<httputil::ErrorPayload>> settings;
    settings.newErrorLine = NewErrorResponseBodyLine;
    settings.onWriteFailure = httputil::OnWriteFailure::kErrorLine;
    settings.connection = &*connection;
    // Each line that goes out renews the write deadline, so a long stream is not cut off for its
    // total length. The lambda refers to the local timeout, which lives until StreamNDJSON has
    // returned.
    settings.afterLine = [&timeout] { timeout.ExtendWriteTimeout(); };
    httputil::StreamNDJSON(
        w, r.ctx, *queue,
        [](storage::ReadSubjectsResult result) -> Result<std::string> {
          // Handing the error back in place of a line makes the stream write it as an error line
          // and end there.
          if (result.err) return Unexpected(result.err);
          return serializationutils::ndjson::MarshalItem(NewSubjectsResponseBodyLine(result.subject.String()));
        },
        settings);
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  Operation op;
  op.Summary = "Reads subjects from the database.";
  op.Tags = {"Data"};
  op.Security_ = BearerSecurity();
  op.RequestBody_ = openapi::RequestBody{true, "", Content{.ApplicationJSON = MediaType{RequestBodySchema()}}};
  op.Responses = StandardResponses({"400", "401", "413", "500", "503"});
  JSONSchemaObject subjectLine =
      NewJSONSchemaObject({{"type", JSONSchemaConst{"subject"}},
                           {"payload", NewJSONSchemaObject({{"subject", SubjectSchema()}}, {"subject"})}},
                          {"type", "payload"});
  Response ok{"The subjects are being read from the database."};
  // A line is either a subject or an error, told apart by its "type" member.
  ok.Content_.ApplicationXNDJSON = MediaType{JSONSchemaOneOf{{
      subjectLine.WithDescription("A subject was read from the database."),
      ErrorLineSchema().WithDescription("An error occurred while reading the subjects from the database."),
  }}};
  op.Responses["200"] = ok;
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store, int64_t maxRequestBodyLength) {
  return std::make_unique<Endpoint>(store, maxRequestBodyLength);
}

}  // namespace korvala::old::server::api::readsubjects
