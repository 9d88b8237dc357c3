/*
 * Answers an audit request by running the store's audit on its own thread while the request thread
 * streams heartbeats and then one last line. The body is checked against a JSON schema, decoded
 * into a RequestBody and turned into the signature that the store is asked to confirm. The audit's
 * outcome travels through a one-slot channel to the stream, which encodes it as a result or an
 * error line. Failures before the stream starts are plain HTTP errors; later ones can only be
 * lines.
 */
#include "old/server/api/audithistory/audithistory.hpp"

#include <thread>

#include "old/httputil/deadlines.hpp"
#include "old/server/api/schemas.hpp"
#include "utils/httputils/request.hpp"
#include "utils/httputils/response.hpp"
#include "utils/openapiutils/jsonschema.hpp"

namespace korvala::old::server::api::audithistory {

namespace httputils = utils::httputils;

namespace {

// IDs travel as decimal strings: "7" matches, while the number 7 and "-1" do not.
openapi::JSONSchemaString IDSchema() {
  return openapi::NewJSONSchemaString().WithPattern("^\\d+$").WithExamples({"1", "2", "3", "4"});
}

openapi::JSONSchemaString HashSchema() { return openapi::NewJSONSchemaString().WithPattern("^[a-fA-F0-9]{64}$"); }

// Built on the first call and then shared. The published API description and the validator both
// start from this object, so they can't drift apart.
const openapi::JSONSchemaObject& RequestBodySchema() {
  static const openapi::JSONSchemaObject schema = openapi::NewJSONSchemaObject(
      {{"latestEventId", IDSchema()}, {"latestEventHash", HashSchema()}}, {"latestEventId", "latestEventHash"});
  return schema;
}

const jsonutil::Schema& RequestBodyValidator() {
  static const jsonutil::Schema validator =
      utils::openapiutils::ParseJSONSchema(openapi::Schema(RequestBodySchema()).ToJSONValue());
  return validator;
}

// What the audit thread hands to the stream. The signature means something only while err is
// unset.
struct auditResult {
  storage::LatestEventSignature signature;
  Error err;
};

}  // namespace

// Absent and null members leave the defaults in place. That both members are there is enforced by
// the schema, not here, so a caller that skips the validator can get an ID without a hash.
Result<RequestBody> RequestBody::FromJSON(const json::Value& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type request body"));
  RequestBody body;
  if (const json::Value* id = v.Find("latestEventId"); id && !id->IsNull()) {
    auto decoded = event::ID::FromJSON(*id);
    if (!decoded) return Unexpected(decoded.error());
    body.LatestEventID = *decoded;
  }
  if (const json::Value* hash = v.Find("latestEventHash"); hash && !hash->IsNull()) {
    auto decoded = event::Hash::FromJSON(*hash);
    if (!decoded) return Unexpected(decoded.error());
    body.LatestEventHash = std::move(*decoded);
  }
  return body;
}

// An unset member is left out rather than written as null, so a payload with neither becomes {}.
void ResultPayload::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  if (LatestEventID) w.Member("latestEventId", *LatestEventID);
  if (LatestEventHash) w.Member("latestEventHash", *LatestEventHash);
  w.EndObject();
}

ResponseBodyLine<httputil::HeartbeatPayload> newHeartbeatResponseBodyLine() { return {"heartbeat", {}}; }

ResponseBodyLine<httputil::ErrorPayload> newErrorResponseBodyLine(std::string message) {
  return {"error", httputil::ErrorPayload{std::move(message)}};
}

// A pristine store ignores id and hash and gives an empty payload. Otherwise both are set, even
// for ID 0 with an empty hash, which gives "0" and "" and so stays distinct from pristine.
ResponseBodyLine<ResultPayload> newResultResponseBodyLine(int64_t id, const event::Hash& hash, bool isStorePristine) {
  if (isStorePristine) return {"result", {}};
  return {"result", ResultPayload{event::ID(id).String(), hash.String()}};
}

// The validator is built here, when the handler is made, so the first request doesn't pay for it.
// The handler copies the store pointer and the limits, so it may outlive the Endpoint but not the
// store.
http::Handler Endpoint::Handler() const {
  (void)RequestBodyValidator();
  return [store = store_, maxLength = maxRequestBodyLength_, interval = heartbeatInterval_](http::ResponseWriter& w,
                                                                                           http::Request& r) {
    httputil::ResponseDeadlines deadlines(w);
    netutils::httputils::Timeout timeout = httputil::NewEventAPITimeout(deadlines);
    // Checked before the body is read and the audit starts, so that a response that can't be
    // flushed still gets a real 500 status.
    auto connection = httputils::NewConnection(w);
    if (!connection) {
      httputils::WriteHTTPError(w, 500, connection.error().Message(), connection.error());
      return;
    }

    // No body at all: the client names no event, and only the chain itself is verified.
    storage::LatestEventSignature expected{0, event::Hash(), true};
    if (r.body && !r.body->IsNoBody()) {
      RequestBody body;
      httputils::ParseResult parsed =
          httputils::ParseRequestBodyJSONWithSchema(w, r, maxLength, &RequestBodyValidator(), body);
      if (parsed.err) {
        httputils::WriteHTTPError(w, parsed.status, parsed.err.Message(), parsed.err);
        return;
      }
      // A body that names an event clears the pristine flag, also for ID 0, so the store is told
      // to look for that event.
      expected = {body.LatestEventID.Value(), std::move(body.LatestEventHash), false};
    }

    httputil::Ticker ticker(interval);
    // One slot is enough for the single outcome, so TrySend doesn't wait even when the stream has
    // already stopped reading.
    Channel<auditResult> results(1);
    // The thread captures locals by reference and must stay declared after them: the jthread
    // destructor joins it before results, expected and store go away. The handler therefore
    // doesn't return until AuditHistory has, even when the client is gone.
    std::jthread audit([&] {
      auto signature = store->AuditHistory(r.ctx, expected);
      auditResult result;
      if (signature) {
        result.signature = std::move(*signature);
      } else {
        result.err = signature.error();
      }
      (void)results.TrySend(std::move(result));
      results.Close();
    });

    // A failed audit is returned as an error, which the stream turns into the last line through
    // newErrorLine.
    auto toLine = [](auditResult result) -> Result<std::string> {
      if (result.err) return Unexpected(result.err);
      const storage::LatestEventSignature& s = result.signature;
      return serializationutils::ndjson::MarshalItem(
          newResultResponseBodyLine(s.latestEventID, s.latestEventHash, s.isStorePristine));
    };
    httputil::StreamSettings<ResponseBodyLine<httputil::ErrorPayload>> settings;
    settings.newErrorLine = newErrorResponseBodyLine;
    settings.connection = &*connection;
    settings.ticker = &ticker;
    // Each line sent moves the write deadline on, so heartbeats let an audit run longer than a
    // single write timeout.
    settings.afterLine = [timeout] { timeout.ExtendWriteTimeout(); };
    httputil::StreamNDJSON(w, r.ctx, results, toLine, settings);
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  JSONSchemaObject found = NewJSONSchemaObject({{"latestEventId", IDSchema()}, {"latestEventHash", HashSchema()}},
                                               {"latestEventId", "latestEventHash"});
  Operation op;
  op.Summary = "Audits the database.";
  op.Tags = {"Data"};
  op.Security_ = BearerSecurity();
  op.RequestBody_ = openapi::RequestBody{false, "", {}};
  op.RequestBody_->Content_.ApplicationJSON = MediaType{RequestBodySchema()};
  op.Responses = StandardResponses({"400", "401", "409", "413", "500", "503"});
  // The payload has two forms, both members or none. The required members keep {} from matching
  // the first form.
  JSONSchemaObject resultLine =
      NewJSONSchemaObject({{"type", JSONSchemaConst{json::Value("result")}},
                           {"payload", JSONSchemaOneOf{{found, NewJSONSchemaObject({}, {})}}}},
                          {"type", "payload"})
          .WithDescription("The latest event of the audited history; an empty object for an empty database.");
  Response ok{"The database was audited."};
  ok.Content_.ApplicationXNDJSON = MediaType{JSONSchemaOneOf{{
      resultLine,
      HeartbeatLineSchema(),
      ErrorLineSchema().WithDescription("An error occurred while auditing the database."),
  }}};
  op.Responses["200"] = ok;
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store, int64_t maxRequestBodyLength,
                                      std::chrono::milliseconds heartbeatInterval) {
  return std::make_unique<Endpoint>(store, maxRequestBodyLength, heartbeatInterval);
}

}  // namespace korvala::old::server::api::audithistory
