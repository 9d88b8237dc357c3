/*
 * Turns a JSON body into event candidates and preconditions, has the store write them and answers
 * with the written events. Handle runs the steps in a fixed order: decoding, validation of the
 * whole batch, conversion of the candidates, conversion of the preconditions, then the write. The
 * first failure ends the request, so the store sees nothing until the whole body has been
 * accepted. Refusals before the write carry the body parser's status or 400, while StatusOf maps
 * the errors of the store.
 */
#include "cmd/server/api/writeevents/writeevents.hpp"

#include "core/event/json_forms.hpp"
#include "logging/logging.hpp"
#include "utils/httputils/request.hpp"
#include "utils/httputils/response.hpp"

namespace korvala::cmd::server::api::writeevents {

namespace ev = core::event;
namespace httputils = utils::httputils;

namespace {

constexpr std::string_view kPristine = "isSubjectPristine";
constexpr std::string_view kOnEventID = "isSubjectOnEventId";

// A null item is no error here: it becomes a precondition with an empty type, which
// ToCorePreconditions refuses later as an unknown kind.
Result<RequestBodyPrecondition> DecodePrecondition(const json::Value& v) {
  if (v.IsNull()) return RequestBodyPrecondition{};
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type precondition"));
  RequestBodyPrecondition p;
  if (const json::Value* t = ev::FindMemberFold(v, "type"); t != nullptr && !t->IsNull()) {
    auto text = json::GetString(*t, "type");
    if (!text) return Unexpected(text.error());
    p.type = std::move(*text);
  }
  // A null payload is stored like any other value, and just an absent member leaves the field
  // unset. The two part ways later: null reads as an empty subject, while absence is answered with
  // "unexpected end of JSON input".
  if (const json::Value* payload = ev::FindMemberFold(v, "payload")) p.payload = *payload;
  return p;
}

// Reads the text member key of a payload object; a null payload or member leaves it empty.
Result<std::string> PayloadText(const json::Value& payload, std::string_view key) {
  if (payload.IsNull()) return std::string();
  if (!payload.IsObject()) return Unexpected(json::TypeMismatch(payload, "value of type precondition payload"));
  const json::Value* m = ev::FindMemberFold(payload, key);
  if (m == nullptr || m->IsNull()) return std::string();
  return json::GetString(*m, key);
}

// The cause is passed twice, once as the error to wrap and once as the text that ends the message.
Error PayloadError(std::string_view kind, const Error& cause) {
  return Wrapf(cause, "failed to unmarshal precondition payload {}Payload: {}", kind, cause);
}

}  // namespace

// A null body decodes to an empty request without an error; the store refuses the empty batch
// later. Members other than the two read here are ignored, and the first bad item ends the
// decoding.
Result<RequestBody> RequestBody::FromJSON(const json::Value& v) {
  RequestBody body;
  if (v.IsNull()) return body;
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type request body"));
  if (const json::Value* events = ev::FindMemberFold(v, "events"); events != nullptr && !events->IsNull()) {
    if (!events->IsArray()) return Unexpected(json::TypeMismatch(*events, "field \"events\" of type array"));
    body.events.reserve(events->AsArray().size());
    for (const json::Value& item : events->AsArray()) {
      auto c = event::Candidate::FromJSON(item);
      if (!c) return Unexpected(c.error());
      body.events.push_back(std::move(*c));
    }
  }
  if (const json::Value* list = ev::FindMemberFold(v, "preconditions"); list != nullptr && !list->IsNull()) {
    if (!list->IsArray()) return Unexpected(json::TypeMismatch(*list, "field \"preconditions\" of type array"));
    // Makes an empty list differ from a missing one, although ToCorePreconditions gets no
    // preconditions out of either.
    body.preconditions.emplace();
    for (const json::Value& item : list->AsArray()) {
      auto p = DecodePrecondition(item);
      if (!p) return Unexpected(p.error());
      body.preconditions->push_back(std::move(*p));
    }
  }
  return body;
}

// Handle calls this before it converts any candidate, so a missing subject in the second candidate
// is reported ahead of a malformed path in the first. An empty list passes.
Error RequestBody::Validate() const {
  for (const auto& c : events) {
    if (Error err = c.Validate()) return err;
  }
  return Error();
}

// Sorts the preconditions into one list for each kind: the order within a kind is kept, the order
// between the kinds is lost. The first one that fails ends the conversion.
Result<core::Preconditions> ToCorePreconditions(const RequestBodyPreconditions& preconditions) {
  std::vector<core::IsSubjectPristinePrecondition> pristine;
  std::vector<core::IsSubjectOnEventIDPrecondition> onEventID;
  if (preconditions) {
    for (const RequestBodyPrecondition& p : *preconditions) {
      if (p.type == kPristine || p.type == kOnEventID) {
        bool isPristine = p.type == kPristine;
        // The names for error texts differ from those in the request: a bad payload of
        // isSubjectOnEventId is reported as IsSubjectOnEventIDPayload.
        std::string_view kind = isPristine ? "IsSubjectPristine" : "IsSubjectOnEventID";
        // A missing payload is no JSON at all, as an empty text would be.
        if (!p.payload) return Unexpected(PayloadError(kind, Error::New("unexpected end of JSON input")));
        auto subjectText = PayloadText(*p.payload, "subject");
        if (!subjectText) return Unexpected(PayloadError(kind, subjectText.error()));
        std::string eventID;
        if (!isPristine) {
          // Decoded before the subject is checked, so {"subject":"a","eventId":0} fails on the
          // payload and not on the subject's path.
          auto id = PayloadText(*p.payload, "eventId");
          if (!id) return Unexpected(PayloadError(kind, id.error()));
          eventID = std::move(*id);
        }
        // An error from NewSubject goes out as it is, without the payload prefix, because the JSON
        // itself was readable.
        auto subject = ev::NewSubject(*subjectText);
        if (!subject) return Unexpected(subject.error());
        if (isPristine) {
          pristine.emplace_back(std::move(*subject));
        } else {
          onEventID.emplace_back(std::move(*subject), ev::ID(std::move(eventID)));
        }
        continue;
      }
      // Reached when neither kind matched, which includes the empty type of a null item.
      return Unexpected(Error::New("failed to parse precondition"));
    }
  }
  return core::NewPreconditions(std::move(pristine), std::move(onEventID));
}

ResponseBodyEvent FromCoreEvent(const ev::Event& e) {
  ResponseBodyEvent r;
  r.specVersion = e.SpecVersion();
  r.id = e.ID().String();
  r.source = e.Source().String();
  r.subject = e.Subject().String();
  r.type = e.Type().String();
  r.time = e.Time().String();
  r.predecessorHash = e.PredecessorHash().String();
  r.dataContentType = e.DataContentType();
  // Set just when the event has the value, so an empty trace state stays distinct from none.
  if (e.TraceParent()) r.traceParent = e.TraceParent()->String();
  if (e.TraceState()) r.traceState = e.TraceState()->String();
  r.hash = e.Hash().String();
  return r;
}

void ResponseBodyEvent::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("specversion", specVersion);
  w.Member("id", id);
  w.Member("source", source);
  w.Member("subject", subject);
  w.Member("type", type);
  w.Member("time", time);
  w.Member("predecessorhash", predecessorHash);
  w.Member("datacontenttype", dataContentType);
  w.Key("traceparent");
  // Null stands for an absent value; one that is present but empty is written as "".
  traceParent ? w.String(*traceParent) : w.Null();
  w.Key("tracestate");
  traceState ? w.String(*traceState) : w.Null();
  w.Member("hash", hash);
  w.EndObject();
}

// Spares the intermediate record. The member names and their order are repeated from
// ResponseBodyEvent::WriteJSON, so a change to one has to be made in the other too.
void WriteResponseEventJSON(json::Writer& w, const ev::Event& e) {
  std::string time;
  e.Time().AppendTo(time);
  w.BeginObject();
  w.Member("specversion", e.SpecVersion());
  w.Member("id", e.ID().String());
  w.Member("source", e.Source().String());
  w.Member("subject", e.Subject().String());
  w.Member("type", e.Type().String());
  w.Member("time", time);
  w.Member("predecessorhash", e.PredecessorHash().String());
  w.Member("datacontenttype", e.DataContentType());
  w.Key("traceparent");
  e.TraceParent() ? w.String(e.TraceParent()->String()) : w.Null();
  w.Key("tracestate");
  e.TraceState() ? w.String(e.TraceState()->String()) : w.Null();
  w.Member("hash", e.Hash().String());
  w.EndObject();
}

namespace {

// Sees the errors of WriteEvents alone. A new store error answers 500 until it gets a line here.
int StatusOf(const Error& err) {
  if (Is(err, core::ErrEmptyCandidates)) return 400;
  if (Is(err, core::ErrPreconditionFailed)) return 409;
  if (Is(err, core::ErrNotReadWrite) || Is(err, core::ErrStoreClosed)) return 503;
  return 500;
}

// Holds a reference and no copy, so the written events must live until the answer has been sent.
struct ResponseBody {
  const std::vector<ev::Event>& events;
  void WriteJSON(json::Writer& w) const {
    w.BeginArray();
    for (const auto& e : events) WriteResponseEventJSON(w, e);
    w.EndArray();
  }
};

}  // namespace

// The limit is copied into the lambda but the store is held by reference, so the store must
// outlive the handler.
http::Handler Handle(int64_t maxBodyLength, core::Store& store) {
  return [maxBodyLength, &store](http::ResponseWriter& w, http::Request& r) {
    RequestBody body;
    // The parser supplies the status itself, since a body over the limit needs another one than
    // malformed JSON.
    if (auto parsed = httputils::ParseRequestBodyJSON(w, r, maxBodyLength, body); parsed.err) {
      httputils::WriteHTTPError(w, parsed.status, parsed.err.Message(), parsed.err);
      return;
    }
    if (Error err = body.Validate()) {
      httputils::WriteHTTPError(w, 400, err.Message(), err);
      return;
    }
    std::vector<ev::Candidate> candidates;
    candidates.reserve(body.events.size());
    for (const auto& c : body.events) {
      auto converted = c.ToCoreCandidate();
      if (!converted) {
        httputils::WriteHTTPError(w, 400, converted.error().Message(), converted.error());
        return;
      }
      candidates.push_back(std::move(*converted));
    }
    auto preconditions = ToCorePreconditions(body.preconditions);
    if (!preconditions) {
      httputils::WriteHTTPError(w, 400, preconditions.error().Message(), preconditions.error());
      return;
    }
    // An empty batch gets this far and is refused by the store, which is why a bad precondition is
    // reported ahead of it.
    auto written = store.WriteEvents(candidates, *preconditions);
    if (!written) {
      httputils::WriteHTTPError(w, StatusOf(written.error()), written.error().Message(), written.error());
      return;
    }
    ResponseBody answer{*written};
    // The events are already written, so a failed send is logged and does not change the outcome.
    if (Error err = httputils::WriteJSONResponse(w, answer)) logging::Error("failed to send response", "error", err);
  };
}

}  // namespace korvala::cmd::server::api::writeevents
