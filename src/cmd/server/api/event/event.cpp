/*
 * Decodes an event candidate from JSON, checks that its required parts are present, and converts
 * it to the core type. The steps are meant to run as FromJSON, Validate, ToCoreCandidate: decoding
 * accepts missing members, and the conversion does not report missing data itself.
 */
#include "cmd/server/api/event/event.hpp"

#include "core/event/json_forms.hpp"

namespace korvala::cmd::server::api::event {

namespace ev = core::event;

namespace {

// Leaves the output as it was when the member is missing or null, so Validate later sees an empty
// string.
Error ReadText(const json::Value& v, std::string_view key, std::string& out) {
  const json::Value* m = ev::FindMemberFold(v, key);
  if (m == nullptr || m->IsNull()) return Error();
  auto text = json::GetString(*m, key);
  if (!text) return text.error();
  out = std::move(*text);
  return Error();
}

// The reader is called just for a member that is present and not null, so it needs no null case of
// its own.
template <class T, class F>
Error ReadOptional(const json::Value& v, std::string_view key, std::optional<T>& out, F read) {
  const json::Value* m = ev::FindMemberFold(v, key);
  if (m == nullptr || m->IsNull()) return Error();
  auto value = read(*m);
  if (!value) return value.error();
  out = std::move(*value);
  return Error();
}

}  // namespace

Result<Candidate> Candidate::FromJSON(const json::Value& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type event candidate"));
  Candidate c;
  // Null is not filtered here, unlike in the helpers above; SourceFromJSON decides about it.
  if (const json::Value* m = ev::FindMemberFold(v, "source")) {
    auto source = ev::SourceFromJSON(*m);
    if (!source) return Unexpected(source.error());
    c.source = std::move(*source);
  }
  if (Error err = ReadText(v, "subject", c.subject)) return Unexpected(err);
  if (Error err = ReadText(v, "type", c.type)) return Unexpected(err);
  auto readData = [](const json::Value& m) -> Result<ev::Data> {
    if (!m.IsObject()) return Unexpected(json::TypeMismatch(m, "field \"data\" of type object"));
    return ev::Data::FromObject(m.AsObject());
  };
  if (Error err = ReadOptional(v, "data", c.data, readData)) return Unexpected(err);
  if (Error err = ReadOptional(v, "traceparent", c.traceParent, ev::TraceParentFromJSON)) return Unexpected(err);
  if (Error err = ReadOptional(v, "tracestate", c.traceState, ev::TraceStateFromJSON)) return Unexpected(err);
  return c;
}

Error Candidate::Validate() const {
  if (source.IsEmpty()) return Error::New("source must not be empty");
  if (subject.empty()) return Error::New("subject must not be empty");
  if (type.empty()) return Error::New("type must not be empty");
  if (!data) return Error::New("data must not be nil");
  return Error();
}

// The subject is checked before the type, so its error wins when both are bad. Missing data turns
// into a default Data value, which is why Validate has to run first.
Result<ev::Candidate> Candidate::ToCoreCandidate() const {
  auto s = ev::NewSubject(subject);
  if (!s) return Unexpected(s.error());
  auto t = ev::NewType(type);
  if (!t) return Unexpected(t.error());
  return ev::NewCandidate(source, std::move(*s), std::move(*t), data.value_or(ev::Data()), traceParent, traceState);
}

}  // namespace korvala::cmd::server::api::event
