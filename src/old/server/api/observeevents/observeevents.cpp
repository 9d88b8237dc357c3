/*
 * Turns one request into a long-running stream of events. The body is decoded and checked against
 * a schema, the store is asked for a queue, and each result from that queue becomes one NDJSON
 * line, with heartbeats between them. Until the stream starts, a failure is answered with an HTTP
 * status and plain text; afterwards it can only be a last error line. The same schema object
 * checks requests and describes them in the API document, so the two agree.
 */
#include "old/server/api/observeevents/observeevents.hpp"

#include "old/httputil/deadlines.hpp"
#include "old/httputil/store_errors.hpp"
#include "old/server/api/decoding.hpp"
#include "old/server/api/schemas.hpp"
#include "utils/httputils/request.hpp"
#include "utils/httputils/response.hpp"
#include "utils/openapiutils/jsonschema.hpp"

namespace korvala::old::server::api::observeevents {

namespace httputils = utils::httputils;

// Members it does not know, such as "order", pass unnoticed here; the schema refuses them. The
// first member that does not decode ends the work with its error.
Result<Options> Options::FromJSON(const json::Value& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "field \"options\" of type object"));
  Options o;
  // The members are decoded straight into the store's own option record, so the handler can pass
  // it on without converting.
  storage::ObserveEventsOptions& out = o.value;
  if (Error err = DecodeMember(v, "recursive", out.recursive)) return Unexpected(err);
  if (Error err = DecodeOptionalMember(v, "lowerBound", out.lowerBound)) return Unexpected(err);
  if (Error err = DecodeFromLatestEvent<storage::ObserveEventsFromLatestEvent>(v, out.fromLatestEvent)) {
    return Unexpected(err);
  }
  return o;
}

Result<RequestBody> RequestBody::FromJSON(const json::Value& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type observe-events request body"));
  RequestBody body;
  if (Error err = DecodeMember(v, "subject", body.Subject)) return Unexpected(err);
  // A null "options" counts as absent at this point, and it is the schema, which asks for an
  // object, that turns it into a 400.
  if (Error err = DecodeOptionalMember(v, "options", body.Options_)) return Unexpected(err);
  return body;
}

ResponseBodyLine newItemResponseBodyLine(shared::StoreItem item) { return {"event", EventPayload{std::move(item)}}; }

const openapi::JSONSchemaObject& RequestBodySchema() {
  using namespace openapi;
  // Built once, on first use, and kept until the program ends, so the returned reference stays
  // valid. Initialising a local static is thread-safe, so concurrent first calls are fine.
  static const JSONSchemaObject schema = [] {
    JSONSchemaObject options = NewJSONSchemaObject(
        {
            {"recursive", JSONSchemaBoolean{}},
            {"lowerBound",
             NewJSONSchemaObject(
                 {
                     {"id", NewJSONSchemaString().WithPattern("^\\d+$").WithExamples({"1", "2", "3", "4"})},
                     {"type", NewJSONSchemaStringEnum({"inclusive", "exclusive"})},
                 },
                 {"id", "type"})},
            {"fromLatestEvent",
             NewJSONSchemaObject(
                 {
                     {"subject", SubjectSchema()},
                     {"type", EventTypeSchema()},
                     {"ifEventIsMissing", NewJSONSchemaStringEnum({"read-everything", "wait-for-event"})},
                 },
                 {"subject", "type", "ifEventIsMissing"})},
        },
        {"recursive"});
    // Only "subject" is required, but once "options" is given, "recursive" must be in it:
    // {"subject":"/"} passes, {"subject":"/","options":{}} does not.
    return NewJSONSchemaObject({{"subject", SubjectSchema()}, {"options", options}}, {"subject"});
  }();
  return schema;
}

const jsonutil::Schema& CompiledRequestBodySchema() {
  static const jsonutil::Schema schema = utils::openapiutils::ParseJSONSchema(openapi::Schema(RequestBodySchema()).ToJSONValue());
  return schema;
}

http::Handler Endpoint::Handler() const {
  // Taken while the handler is being made, so the schema is compiled before the first request. The
  // pointer refers to a static and does not dangle.
  const jsonutil::Schema* schema = &CompiledRequestBodySchema();
  // Everything is captured by value and nothing through this, so the handler may outlive its
  // Endpoint; the store behind the pointer must outlive both.
  return [store = store_, limit = maxRequestBodyLength_, interval = heartbeatInterval_, shutdown = shutdownContext_,
          schema](http::ResponseWriter& w, http::Request& r) {
    httputil::ResponseDeadlines deadlines(w);
    auto timeout = httputil::NewEventAPITimeout(deadlines);
    // Comes before the body is read and the store is called: a writer that cannot flush would hold
    // lines back, so it is refused with 500 and no observation starts.
    auto connection = httputils::NewConnection(w);
    if (!connection) {
      httputils::WriteHTTPError(w, 500, connection.error().Message(), connection.error());
      return;
    }
    RequestBody body;
    if (auto parsed = httputils::ParseRequestBodyJSONWithSchema(w, r, limit, schema, body); parsed.err) {
      httputils::WriteHTTPError(w, parsed.status, parsed.err.Message(), parsed.err);
      return;
    }

    httputil::Ticker ticker(interval);
    // The observation ends with the request and with the server's shutdown; the callback goes with
    // the handler, so nothing of it outlives the request.
    Context observation = Context::WithCancel(r.ctx);
    // Registered before the store is asked, so a shutdown raised earlier also cancels this
    // observation and the stream ends at once.
    DoneCallback onShutdown(shutdown, [observation] { observation.Cancel(); });

    // Without "options" the defaults apply: not recursive, no lower bound and no latest event to
    // start from.
    storage::ObserveEventsOptions options = body.Options_.GetValueOrDefault(Options{}).value;
    auto queue = store->ObserveEvents(observation, body.Subject, options);
    // Nothing has been sent yet, so the store's refusal can still choose the status, for example
    // 400 for a bad request.
    if (!queue) {
      httputil::HandleStoreError(w, queue.error());
      return;
    }

    httputil::StreamSettings<httputil::ResponseBodyLine<httputil::ErrorPayload>> settings;
    settings.newErrorLine = newErrorResponseBodyLine;
    settings.onWriteFailure = httputil::OnWriteFailure::kErrorLine;
    settings.connection = &*connection;
    settings.ticker = &ticker;
    // An event may be followed by nothing for a long time, so it has to be flushed as soon as no
    // further line is waiting; otherwise the client would see it only with the next line.
    settings.flushWhenIdle = true;
    settings.openEnded = true;
    // Heartbeats count as lines too, so a quiet stream keeps renewing its write deadline. The
    // reference to timeout is valid because the streaming call returns only when the stream is
    // over.
    settings.afterLine = [&timeout] { timeout.ExtendWriteTimeout(); };
    httputil::StreamNDJSON(
        w, observation, *queue,
        [](shared::ReadEventsResult result) -> Result<std::string> {
          // An error inside the queue is passed on as such and becomes the error line that ends
          // the stream.
          if (result.err) return Unexpected(result.err);
          return serializationutils::ndjson::MarshalItem(newItemResponseBodyLine(std::move(result.item)));
        },
        settings);
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  Operation op;
  op.Summary = "Observes events written to the database.";
  op.Tags = {"Data"};
  op.Security_ = BearerSecurity();
  op.RequestBody_ = openapi::RequestBody{true, "", Content{.ApplicationJSON = MediaType{RequestBodySchema()}}};
  op.Responses = StandardResponses({"400", "401", "413", "500", "503"});
  Response ok{"The events written to the database are being observed."};
  ok.Content_.ApplicationXNDJSON = MediaType{JSONSchemaOneOf{{
      EventLineSchema().WithDescription("An event was written to the database."),
      HeartbeatLineSchema(),
      ErrorLineSchema().WithDescription("An error occurred while observing the events written to the database."),
  }}};
  // Added to the map of standard error answers, because the success answer is the one that differs
  // by endpoint.
  op.Responses["200"] = ok;
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store, int64_t maxRequestBodyLength,
                                      std::chrono::steady_clock::duration heartbeatInterval, Context shutdown) {
  return std::make_unique<Endpoint>(store, maxRequestBodyLength, heartbeatInterval, std::move(shutdown));
}

}  // namespace korvala::old::server::api::observeevents
