/*
 * Turns a write-events request into one store call and a JSON answer. The handler checks the body
 * against the size limit and the compiled schema, decodes it into event candidates and still raw
 * preconditions, and then decodes those by their type into the store's form. The store is called
 * only after all of this has succeeded. The schema that checks requests is compiled from the same
 * object that the OpenAPI operation publishes, so the two cannot drift apart.
 */
#include "old/server/api/writeevents/writeevents.hpp"

#include "logging/logging.hpp"
#include "old/httputil/deadlines.hpp"
#include "old/httputil/store_errors.hpp"
#include "old/server/api/event_payload.hpp"
#include "old/server/api/schemas.hpp"
#include "utils/httputils/request.hpp"
#include "utils/httputils/response.hpp"
#include "utils/openapiutils/jsonschema.hpp"

namespace korvala::old::server::api::writeevents {

namespace httputils = utils::httputils;

// Returned for a precondition type that getPreconditionsFromRequestBody does not know. The schema
// names the same two types, so a new kind has to be added in both places.
const Error ErrInvalidPrecondition = Error::New("invalid precondition");

// Missing members are no error here: an absent type stays empty and is refused later as unknown.
// Requiring both members is the schema's task. The payload is kept as raw JSON because its shape
// depends on the type.
Result<RequestBodyPrecondition> RequestBodyPrecondition::FromJSON(const json::Value& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type precondition"));
  RequestBodyPrecondition p;
  if (const json::Value* type = v.Find("type")) {
    auto text = json::GetString(*type, "type");
    if (!text) return Unexpected(text.error());
    p.Type = std::move(*text);
  }
  if (const json::Value* payload = v.Find("payload")) p.Payload = *payload;
  return p;
}

// Keeps the request order and stops at the first item that cannot be decoded. A null list is
// refused like any other value that is not an array.
Result<RequestBodyPreconditions> RequestBodyPreconditions::FromJSON(const json::Value& v) {
  if (!v.IsArray()) return Unexpected(json::TypeMismatch(v, "field \"preconditions\" of type array"));
  RequestBodyPreconditions out;
  out.items.reserve(v.AsArray().size());
  for (const json::Value& item : v.AsArray()) {
    auto p = RequestBodyPrecondition::FromJSON(item);
    if (!p) return Unexpected(p.error());
    out.items.push_back(std::move(*p));
  }
  return out;
}

Result<RequestBody> RequestBody::FromJSON(const json::Value& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type write-events request body"));
  RequestBody body;
  // Absent and null both leave Events empty without an error; that at least one event is present
  // is ensured by the schema's minimum, not here.
  if (const json::Value* events = v.Find("events"); events != nullptr && !events->IsNull()) {
    if (!events->IsArray()) return Unexpected(json::TypeMismatch(*events, "field \"events\" of type array"));
    body.Events.reserve(events->AsArray().size());
    for (const json::Value& e : events->AsArray()) {
      auto candidate = event::Candidate::FromJSON(e);
      if (!candidate) return Unexpected(candidate.error());
      body.Events.push_back(std::move(*candidate));
    }
  }
  auto preconditions = storage::Optional<RequestBodyPreconditions>::FromMember(v, "preconditions");
  if (!preconditions) return Unexpected(preconditions.error());
  body.Preconditions = std::move(*preconditions);
  return body;
}

namespace {

// An absent subject gives a default Subject instead of an error, since the schema already requires
// the member. A present one must pass the rules of event::Subject.
Result<event::Subject> DecodeSubject(const json::Value& payload) {
  const json::Value* subject = payload.Find("subject");
  if (subject == nullptr) return event::Subject();
  return event::Subject::FromJSON(*subject);
}

}  // namespace

Result<RequestBodyIsSubjectPristinePrecondition> RequestBodyIsSubjectPristinePrecondition::FromJSON(
    const json::Value& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type IsSubjectPristinePayload"));
  auto subject = DecodeSubject(v);
  if (!subject) return Unexpected(subject.error());
  return RequestBodyIsSubjectPristinePrecondition{std::move(*subject)};
}

// The ID's range is checked here and not by the schema: "9223372036854775808" matches the digits
// pattern but is one above the largest int64_t, so event::ID refuses it.
Result<RequestBodyIsSubjectOnEventIDPrecondition> RequestBodyIsSubjectOnEventIDPrecondition::FromJSON(
    const json::Value& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type IsSubjectOnEventIDPayload"));
  RequestBodyIsSubjectOnEventIDPrecondition p;
  auto subject = DecodeSubject(v);
  if (!subject) return Unexpected(subject.error());
  p.Subject = std::move(*subject);
  if (const json::Value* id = v.Find("eventId")) {
    auto decoded = event::ID::FromJSON(*id);
    if (!decoded) return Unexpected(decoded.error());
    p.EventID = *decoded;
  }
  return p;
}

// Sorts the one request list into the store's two lists. For pristine /b, on-event /c, pristine /a
// the result is pristine [/b, /a] and on-event [/c], so the order between kinds is lost. An absent
// list and an empty one both give empty preconditions.
Result<storage::Preconditions> getPreconditionsFromRequestBody(const storage::Optional<RequestBodyPreconditions>& in) {
  storage::Preconditions out;
  const RequestBodyPreconditions* list = in.Get();
  if (list == nullptr) return out;
  for (const RequestBodyPrecondition& p : list->items) {
    if (p.Type == "isSubjectPristine") {
      auto payload = RequestBodyIsSubjectPristinePrecondition::FromJSON(p.Payload);
      if (!payload) {
        return Unexpected(Wrapf(payload.error(), "failed to unmarshal precondition payload IsSubjectPristinePayload: {}",
                                payload.error()));
      }
      // The subject is moved out of the decoded payload, which is not used again.
      out.isSubjectPristinePreconditions.push_back({std::move(payload->Subject)});
    } else if (p.Type == "isSubjectOnEventId") {
      auto payload = RequestBodyIsSubjectOnEventIDPrecondition::FromJSON(p.Payload);
      if (!payload) {
        return Unexpected(Wrapf(payload.error(), "failed to unmarshal precondition payload IsSubjectOnEventIDPayload: {}",
                                payload.error()));
      }
      out.isSubjectOnEventIDPrecondition.push_back({std::move(payload->Subject), payload->EventID});
    } else {
      return Unexpected(ErrInvalidPrecondition);
    }
  }
  return out;
}

const openapi::JSONSchemaObject& RequestBodySchema() {
  using namespace openapi;
  // Built once, on the first call; initialisation of a function-local static is thread-safe, and
  // the returned reference stays valid until the program ends.
  static const JSONSchemaObject schema = [] {
    const Schema& data = EventDataSchema();
    JSONSchemaObject candidate = NewJSONSchemaObject(
        {
            {"source", NewJSONSchemaString().WithFormat("uri")},
            {"subject", SubjectSchema()},
            {"type", EventTypeSchema()},
            {"data", data},
            {"traceparent", TraceParentSchema()},
            {"tracestate", TraceStateSchema()},
        },
        {"source", "subject", "type", "data"});
    // The constant in "type" differs between the two precondition objects, so a value can match at
    // most one of them, as a one-of demands.
    JSONSchemaObject pristine = NewJSONSchemaObject(
        {
            {"type", JSONSchemaConst{"isSubjectPristine"}},
            {"payload", NewJSONSchemaObject({{"subject", SubjectSchema()}}, {"subject"})},
        },
        {"type", "payload"});
    // The event ID is a string of digits: "007" passes the pattern, the number 1 does not.
    JSONSchemaObject onEventID = NewJSONSchemaObject(
        {
            {"type", JSONSchemaConst{"isSubjectOnEventId"}},
            {"payload", NewJSONSchemaObject(
                            {
                                {"subject", SubjectSchema()},
                                {"eventId", NewJSONSchemaString().WithPattern("^\\d+$").WithExamples({"1", "2", "3", "4"})},
                            },
                            {"subject", "eventId"})},
        },
        {"type", "payload"});
    // An empty "events" array is refused, while "preconditions" may be left out or be empty, but
    // may not be null.
    return NewJSONSchemaObject(
        {
            {"events", NewJSONSchemaArray(candidate).WithMinItems(1)},
            {"preconditions", NewJSONSchemaArray(JSONSchemaOneOf{{pristine, onEventID}})},
        },
        {"events"});
  }();
  return schema;
}

const jsonutil::Schema& CompiledRequestBodySchema() {
  static const jsonutil::Schema schema = utils::openapiutils::ParseJSONSchema(openapi::Schema(RequestBodySchema()).ToJSONValue());
  return schema;
}

namespace {

// Holds only a reference, so the items must outlive it; in the handler they belong to the store's
// result, which lives until the answer is written.
struct ResponseBody {
  const std::vector<shared::StoreItem>& items;
  void WriteJSON(json::Writer& w) const {
    w.BeginArray();
    for (const shared::StoreItem& item : items) WriteEventWithHash(w, item.event, item.hash);
    w.EndArray();
  }
};

}  // namespace

http::Handler Endpoint::Handler() const {
  // Compiled while the handler is being built, so that no request has to wait for it. The pointer
  // refers to a static and stays valid for every later call.
  const jsonutil::Schema* schema = &CompiledRequestBodySchema();
  // Captures the store pointer and the limit instead of this, so the handler may outlive its
  // Endpoint but not the store.
  return [store = store_, limit = maxRequestBodyLength_, schema](http::ResponseWriter& w, http::Request& r) {
    // Set up before the body is read, because the time limits cover its arrival as well.
    httputil::ResponseDeadlines deadlines(w);
    auto timeout = httputil::NewEventAPITimeout(deadlines);

    RequestBody body;
    // The parser chooses the status, for example 413 for a body over the limit and 400 for one
    // that breaks the schema.
    if (auto parsed = httputils::ParseRequestBodyJSONWithSchema(w, r, limit, schema, body); parsed.err) {
      httputils::WriteHTTPError(w, parsed.status, parsed.err.Message(), parsed.err);
      return;
    }
    // Must come before the write: a body can satisfy the schema and still fail here, and then
    // nothing may have been stored.
    auto preconditions = getPreconditionsFromRequestBody(body.Preconditions);
    if (!preconditions) {
      httputils::WriteHTTPError(w, 400, preconditions.error().Message(), preconditions.error());
      return;
    }

    // A long write must not run into the deadline before there is anything to answer.
    auto restoreWriteTimeout = timeout.HaltWriteTimeout();
    // The candidates are moved into the store, so body.Events must not be read after this call.
    auto written = store->WriteEvents(std::move(body.Events), *preconditions);
    // Comes before the result is looked at, so that an error answer and a success answer both go
    // out under a running deadline again.
    restoreWriteTimeout();

    if (!written) {
      // The status follows from the kind of store error, such as 409 for a failed precondition or
      // 503 in read-only mode.
      httputil::HandleStoreError(w, written.error());
      return;
    }
    if (Error err = httputils::WriteJSONResponse(w, ResponseBody{*written})) {
      // Only a number that JSON cannot hold fails here, and decoded data has none.
      httputils::WriteHTTPError(w, 500, "", err);
    }
  };
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  Operation op;
  op.Summary = "Writes events to the database.";
  op.Tags = {"Data"};
  op.Security_ = BearerSecurity();
  op.RequestBody_ = openapi::RequestBody{true, "", Content{.ApplicationJSON = MediaType{RequestBodySchema()}}};
  op.Responses = StandardResponses({"400", "401", "409", "413", "500", "503"});
  Response ok{"The events were written to the database."};
  ok.Content_.ApplicationJSON = MediaType{NewJSONSchemaArray(EventWithHashSchema())};
  // Added to the standard error responses, which do not include the success case.
  op.Responses["200"] = ok;
  return op;
}

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store, int64_t maxRequestBodyLength) {
  return std::make_unique<Endpoint>(store, maxRequestBodyLength);
}

}  // namespace korvala::old::server::api::writeevents
