/*
 * Streams the store's event types as NDJSON, with MarshalEventTypeLine turning each result into a
 * line. The handler sets up the deadlines and the connection before it starts the read, so a
 * connection that cannot be used is answered with 500 without asking the store. Store errors
 * inside the stream and schema texts that do not decode take the same way out, as a failed result
 * handed to the streaming call.
 */
#include "old/server/api/readeventtypes/readeventtypes.hpp"

#include "old/httputil/deadlines.hpp"
#include "old/httputil/store_errors.hpp"
#include "old/server/api/schemas.hpp"
#include "utils/httputils/response.hpp"

namespace korvala::old::server::api::readeventtypes {

namespace httputils = utils::httputils;

void EventTypePayload::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("eventType", EventType).Key("isPhantom").Bool(IsPhantom);
  // A registered schema of {} is empty as well, so its line has no "schema" member either.
  if (!Schema.empty()) w.Key("schema").Write(json::Value(Schema));
  w.EndObject();
}

httputil::ResponseBodyLine<EventTypePayload> NewEventTypePayloadResponseLine(EventTypePayload payload) {
  return {"eventType", std::move(payload)};
}

Result<std::string> MarshalEventTypeLine(const storage::ReadEventTypesResult& result) {
  if (result.err) return Unexpected(result.err);
  // The schema starts out empty and is filled only for a type that has one.
  EventTypePayload payload{result.eventSchema.eventType.String(), result.isPhantom, {}};
  if (result.eventSchema.HasJSONSchema()) {
    auto decoded = json::Parse(result.eventSchema.schema);
    if (!decoded) return Unexpected(decoded.error());
    // Texts such as true or [1] parse without error, so the kind of value needs its own check
    // before AsObject.
    if (!decoded->IsObject()) return Unexpected(json::TypeMismatch(*decoded, "value of type object"));
    payload.Schema = std::move(decoded->AsObject());
  }
  return serializationutils::ndjson::MarshalItem(NewEventTypePayloadResponseLine(std::move(payload)));
}

http::Handler Endpoint::Handler() const {
  return [store = store_](http::ResponseWriter& w, http::Request& r) {
    httputil::ResponseDeadlines deadlines(w);
    auto timeout = httputil::NewEventAPITimeout(deadlines);
    auto connection = httputils::NewConnection(w);
    if (!connection) {
      httputils::WriteHTTPError(w, 500, connection.error().Message(), connection.error());
      return;
    }
    auto queue = store->ReadEventTypes(r.ctx);
    if (!queue) {
      httputil::HandleStoreError(w, queue.error());
      return;
    }
    httputil::StreamSettings<httputil::ResponseBodyLine<httputil::ErrorPayload>> settings;
    settings.newErrorLine = NewErrorPayloadResponseLine;
    // Differs from read-events, which chooses kLog here.
    settings.onWriteFailure = httputil::OnWriteFailure::kErrorLine;
    settings.connection = &*connection;
    // Refers to the local timeout, which must live until the streaming call returns, as must
    // connection.
    settings.afterLine = [&timeout] { timeout.ExtendWriteTimeout(); };
    httputil::StreamNDJSON(
        w, r.ctx, *queue, [](storage::ReadEventTypesResult result) { return MarshalEventTypeLine(result); }, settings);
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  Operation op;
  op.Summary = "Reads event types from the database.";
  op.Tags = {"Data"};
  op.Security_ = BearerSecurity();
  op.Responses = StandardResponses({"401", "500", "503"});
  Response ok{"The event types are being read from the database."};
  // The stream has two kinds of line, since an error after the 200 status can only be reported
  // inside the body.
  ok.Content_.ApplicationXNDJSON = MediaType{JSONSchemaOneOf{{
      EventTypeLineSchema().WithDescription("An event type was read from the database."),
      ErrorLineSchema().WithDescription("An error occurred while reading the event types from the database."),
  }}};
  op.Responses["200"] = ok;
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store) { return std::make_unique<Endpoint>(store); }

}  // namespace korvala::old::server::api::readeventtypes
