/*
 * Turns a JSON request body into a store read and streams the result as NDJSON. The body is
 * checked and decoded before the store is called, and the store's read is started before the
 * deadlines and the connection are set up, so a failure in these stages is still answered with an
 * HTTP status. The store picks the path: one that serves stored lines has its raw text rewrapped
 * in batches, while any other hands over decoded items that are encoded one by one. Both paths
 * share the same error line and the same renewal of the write deadline.
 */
#include "old/server/api/readevents/readevents.hpp"

#include "old/httputil/deadlines.hpp"
#include "old/httputil/store_errors.hpp"
#include "old/server/api/decoding.hpp"
#include "old/server/api/schemas.hpp"
#include "utils/httputils/request.hpp"
#include "utils/httputils/response.hpp"
#include "utils/openapiutils/jsonschema.hpp"

namespace korvala::old::server::api::readevents {

namespace httputils = utils::httputils;

// Decoding stops at the first member that fails, and its error is returned in place of partly
// filled options. "recursive" goes through DecodeMember and the others through the optional
// variants, in step with the schema, which requires "recursive" alone.
Result<Options> Options::FromJSON(const json::Value& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "field \"options\" of type object"));
  Options o;
  storage::ReadEventsOptions& out = o.value;
  if (Error err = DecodeMember(v, "recursive", out.recursive)) return Unexpected(err);
  if (Error err = DecodeOptionalText(v, "order", out.order)) return Unexpected(err);
  if (Error err = DecodeOptionalMember(v, "lowerBound", out.lowerBound)) return Unexpected(err);
  if (Error err = DecodeOptionalMember(v, "upperBound", out.upperBound)) return Unexpected(err);
  if (Error err = DecodeFromLatestEvent<storage::ReadEventsFromLatestEvent>(v, out.fromLatestEvent)) {
    return Unexpected(err);
  }
  return o;
}

// A body without "options" leaves Options_ unset; Handler then puts default options in its place.
Result<RequestBody> RequestBody::FromJSON(const json::Value& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type read-events request body"));
  RequestBody body;
  if (Error err = DecodeMember(v, "subject", body.Subject)) return Unexpected(err);
  if (Error err = DecodeOptionalMember(v, "options", body.Options_)) return Unexpected(err);
  return body;
}

ResponseBodyLine newItemResponseBodyLine(shared::StoreItem item) { return {"event", EventPayload{std::move(item)}}; }

// Built on the first call and kept for the life of the program, so the reference stays valid.
// Request checking and the OpenAPI description both use this schema, so a change here alters what
// is accepted as well as what is documented.
const openapi::JSONSchemaObject& RequestBodySchema() {
  using namespace openapi;
  static const JSONSchemaObject schema = [] {
    // IDs are strings of digits, not JSON numbers: "007" matches, the number 1 does not. The
    // pattern limits neither the length nor the value.
    auto bound = [](std::vector<std::string> examples) {
      return NewJSONSchemaObject(
          {
              {"id", NewJSONSchemaString().WithPattern("^\\d+$").WithExamples(std::move(examples))},
              {"type", NewJSONSchemaStringEnum({"inclusive", "exclusive"})},
          },
          {"id", "type"});
    };
    // Once "options" is given, "recursive" must be in it, so {} is refused although leaving
    // "options" out is fine. The event type pattern wants at least three parts joined by dots, the
    // first of two or more characters: "io.example.x" passes, "x.y" does not.
    JSONSchemaObject options = NewJSONSchemaObject(
        {
            {"recursive", JSONSchemaBoolean{}},
            {"order", NewJSONSchemaStringEnum({"chronological", "antichronological"})},
            {"lowerBound", bound({"0", "1", "2"})},
            {"upperBound", bound({"9223372036854775807"})},
            {"fromLatestEvent",
             NewJSONSchemaObject(
                 {
                     {"subject", SubjectSchema()},
                     {"type", NewJSONSchemaString()
                                  .WithPattern("^[0-9A-Za-z_-]{2,}\\.([0-9A-Za-z_-]+\\.)+[0-9A-Za-z_-]+$")
                                  .WithExamples({"com.example.event-type"})},
                     {"ifEventIsMissing", NewJSONSchemaStringEnum({"read-everything", "read-nothing"})},
                 },
                 {"subject", "type", "ifEventIsMissing"})},
        },
        {"recursive"});
    return NewJSONSchemaObject({{"subject", SubjectSchema()}, {"options", options}}, {"subject"});
  }();
  return schema;
}

// Compiled once from the JSON form of the schema above. Being static, it can be held by address in
// the handlers.
const jsonutil::Schema& CompiledRequestBodySchema() {
  static const jsonutil::Schema schema = utils::openapiutils::ParseJSONSchema(openapi::Schema(RequestBodySchema()).ToJSONValue());
  return schema;
}

namespace {

// The same answer from the stored lines themselves: each becomes its "event" line without being
// decoded, and the lines leave in as few writes as the client's pace allows.
void streamStoredLines(storage::Store& store, http::ResponseWriter& w, http::Request& r, const event::Subject& subject,
                       const storage::ReadEventsOptions& options) {
  // A refusal here can still choose the HTTP status, because nothing has been sent yet.
  auto queue = store.ReadStoredLines(r.ctx, subject, options);
  if (!queue) {
    httputil::HandleStoreError(w, queue.error());
    return;
  }
  httputil::ResponseDeadlines deadlines(w);
  auto timeout = httputil::NewEventAPITimeout(deadlines);
  auto connection = httputils::NewConnection(w);
  if (!connection) {
    httputils::WriteHTTPError(w, 500, connection.error().Message(), connection.error());
    return;
  }
  httputil::StreamSettings<httputil::ResponseBodyLine<httputil::ErrorPayload>> settings;
  settings.newErrorLine = NewErrorResponseBodyLine;
  settings.onWriteFailure = httputil::OnWriteFailure::kLog;
  // The settings keep the address of connection and a reference to timeout, so both locals must
  // live until the streaming call returns.
  settings.connection = &*connection;
  settings.afterLine = [&timeout] { timeout.ExtendWriteTimeout(); };
  httputil::StreamNDJSONBatches(
      w, r.ctx, *queue,
      [](storage::StoredLines batch, std::string& out) -> Error {
        // Leaves an eighth on top for the text that wrapping adds: 8,000 stored bytes reserve
        // 9,000. It is only a size hint, as the string grows further if needed.
        out.reserve(batch.lines.size() + batch.lines.size() / 8);
        std::string_view rest = batch.lines;
        while (!rest.empty()) {
          size_t end = rest.find('\n');
          // The line keeps its newline, and a last line without one runs to the end. For "ab\ncd"
          // the first pass takes the three bytes "ab\n", the second takes "cd". A line is at least
          // one byte long, so the loop ends.
          std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
          if (!AppendEventLineOfStoredLine(line, out)) return Error::New("malformed stored event line");
          rest.remove_prefix(line.size());
        }
        // Returned after the loop, so lines that came along with an error are converted before it
        // is reported.
        return batch.err;
      },
      settings);
}

}  // namespace

http::Handler Endpoint::Handler() const {
  const jsonutil::Schema* schema = &CompiledRequestBodySchema();
  // Captures copies of the pointers and the limit, not the endpoint itself, so the handler does
  // not depend on the endpoint staying alive. The store must outlive it.
  return [store = store_, limit = maxRequestBodyLength_, schema](http::ResponseWriter& w, http::Request& r) {
    RequestBody body;
    if (auto parsed = httputils::ParseRequestBodyJSONWithSchema(w, r, limit, schema, body); parsed.err) {
      httputils::WriteHTTPError(w, parsed.status, parsed.err.Message(), parsed.err);
      return;
    }
    storage::ReadEventsOptions options = body.Options_.GetValueOrDefault(Options{}).value;
    // Both paths must give the same bytes for the same events; a change to the "event" line has to
    // be made in both.
    if (store->ServesStoredLines()) return streamStoredLines(*store, w, r, body.Subject, options);

    auto queue = store->ReadEvents(r.ctx, body.Subject, options);
    if (!queue) {
      httputil::HandleStoreError(w, queue.error());
      return;
    }

    httputil::ResponseDeadlines deadlines(w);
    auto timeout = httputil::NewEventAPITimeout(deadlines);
    auto connection = httputils::NewConnection(w);
    if (!connection) {
      // The store's producer ends with the request, which ends as the handler returns.
      httputils::WriteHTTPError(w, 500, connection.error().Message(), connection.error());
      return;
    }

    httputil::StreamSettings<httputil::ResponseBodyLine<httputil::ErrorPayload>> settings;
    settings.newErrorLine = NewErrorResponseBodyLine;
    settings.onWriteFailure = httputil::OnWriteFailure::kLog;
    settings.connection = &*connection;
    settings.afterLine = [&timeout] { timeout.ExtendWriteTimeout(); };
    httputil::StreamNDJSON(
        w, r.ctx, *queue,
        [](shared::ReadEventsResult result) -> Result<std::string> {
          // A read error arrives as an item in the queue. Passing it on as the failed result makes
          // it the last line of the stream.
          if (result.err) return Unexpected(result.err);
          return serializationutils::ndjson::MarshalItem(newItemResponseBodyLine(std::move(result.item)));
        },
        settings);
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  Operation op;
  op.Summary = "Reads events from the database.";
  op.Tags = {"Data"};
  op.Security_ = BearerSecurity();
  op.RequestBody_ = openapi::RequestBody{true, "", Content{.ApplicationJSON = MediaType{RequestBodySchema()}}};
  // This assignment replaces the whole map, so the "200" entry has to be added after it.
  op.Responses = StandardResponses({"400", "401", "409", "413", "500", "503"});
  Response ok{"The events are being read from the database."};
  ok.Content_.ApplicationXNDJSON = MediaType{JSONSchemaOneOf{{
      EventLineSchema().WithDescription("An event was read from the database."),
      ErrorLineSchema().WithDescription("An error occurred while reading the events from the database."),
  }}};
  op.Responses["200"] = ok;
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store, int64_t maxRequestBodyLength) {
  return std::make_unique<Endpoint>(store, maxRequestBodyLength);
}

}  // namespace korvala::old::server::api::readevents
