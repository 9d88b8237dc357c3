/*
 * Converts events to and from the JSON object stored for each in a batch file. Writing goes either
 * through a Record or straight from the event, and both writers must keep the same members in the
 * same order. Reading takes three steps: FromJSON tolerates missing members, Validate reports the
 * first required one that is empty, and ToCoreEvent rebuilds the event. Validate has to come
 * before ToCoreEvent, which replaces a missing time or missing data with a default instead of
 * failing.
 */
#include "persistence/filesystemstore/record.hpp"

#include "core/event/json_forms.hpp"

namespace korvala::persistence::filesystemstore {

namespace ev = core::event;

Record FromCoreEvent(const ev::Event& e) {
  Record r;
  r.specVersion = e.SpecVersion();
  r.id = e.ID().String();
  r.source = e.Source();
  r.subject = e.Subject().String();
  r.type = e.Type().String();
  r.time = e.Time().Time();
  r.predecessorHash = e.PredecessorHash().String();
  r.dataContentType = e.DataContentType();
  // Absent data leaves the optional empty, which WriteJSON writes as null and Validate refuses.
  if (!e.Data().IsAbsent()) r.data = e.Data();
  r.traceParent = e.TraceParent();
  r.traceState = e.TraceState();
  return r;
}

void Record::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("specversion", specVersion);
  w.Member("id", id);
  w.Member("source", source.String());
  w.Member("subject", subject);
  w.Member("type", type);
  w.Key("time");
  if (time) {
    w.String(time->String());
  } else {
    // The key is already written, so a value must follow; a record without a time gets this fixed
    // one.
    w.String(ev::NewTimestamp(old::event::Timestamp::FromUnix(-62135596800)).String());
  }
  w.Member("predecessorhash", predecessorHash);
  w.Member("datacontenttype", dataContentType);
  w.Key("data");
  if (data) {
    // The canonical text is already JSON and goes in as it is; written as a string it would be
    // quoted and escaped.
    w.RawJSON(data->CanonicalText());
  } else {
    w.Null();
  }
  // Unlike data, an absent trace member is left out altogether, not written as null.
  if (traceParent) w.Member("traceparent", traceParent->String());
  if (traceState) w.Member("tracestate", traceState->String());
  w.EndObject();
}

// Has to stay in step with WriteJSON: a member added, renamed or moved in one must change in the
// other, or the stored text would depend on which writer was used.
void WriteRecordJSON(json::Writer& w, const ev::Event& e) {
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
  w.Key("data");
  if (e.Data().IsAbsent()) {
    w.Null();
  } else {
    w.RawJSON(e.Data().CanonicalText());
  }
  if (e.TraceParent()) w.Member("traceparent", e.TraceParent()->String());
  if (e.TraceState()) w.Member("tracestate", e.TraceState()->String());
  w.EndObject();
}

namespace {

Error ReadText(const json::Value& v, std::string_view key, std::string& out) {
  const json::Value* m = ev::FindMemberFold(v, key);
  // A missing key is no error here and leaves out unchanged, so in FromJSON the field stays empty
  // until Validate names it.
  if (m == nullptr) return Error();
  auto text = json::GetString(*m, key);
  if (!text) return text.error();
  out = std::move(*text);
  return Error();
}

// Reads an optional member whose null means "none".
template <class T, class F>
Error ReadOptional(const json::Value& v, std::string_view key, std::optional<T>& out, F read) {
  const json::Value* m = ev::FindMemberFold(v, key);
  // Null and missing look the same afterwards: both leave out empty, and read is never called with
  // a null.
  if (m == nullptr || m->IsNull()) return Error();
  auto value = read(*m);
  if (!value) return value.error();
  out = std::move(*value);
  return Error();
}

}  // namespace

Result<Record> Record::FromJSON(const json::Value& v) {
  // Stops at the first member that cannot be read, in the order below, and returns its error
  // without a partial record.
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type Event"));
  Record r;
  if (Error err = ReadText(v, "specversion", r.specVersion)) return Unexpected(err);
  if (Error err = ReadText(v, "id", r.id)) return Unexpected(err);
  // Source has its own reader, and a null is passed on to it instead of being skipped as
  // ReadOptional does.
  if (const json::Value* m = ev::FindMemberFold(v, "source")) {
    auto source = ev::SourceFromJSON(*m);
    if (!source) return Unexpected(source.error());
    r.source = std::move(*source);
  }
  if (Error err = ReadText(v, "subject", r.subject)) return Unexpected(err);
  if (Error err = ReadText(v, "type", r.type)) return Unexpected(err);
  if (Error err = ReadOptional(v, "time", r.time, ev::TimeFromJSON)) return Unexpected(err);
  if (Error err = ReadText(v, "predecessorhash", r.predecessorHash)) return Unexpected(err);
  if (Error err = ReadText(v, "datacontenttype", r.dataContentType)) return Unexpected(err);
  auto readData = [](const json::Value& m) -> Result<ev::Data> {
    // Null was dealt with by ReadOptional, so this refuses the other non-objects, such as an array
    // or a number.
    if (!m.IsObject()) return Unexpected(json::TypeMismatch(m, "field \"data\" of type object"));
    return ev::Data::FromObject(m.AsObject());
  };
  if (Error err = ReadOptional(v, "data", r.data, readData)) return Unexpected(err);
  if (Error err = ReadOptional(v, "traceparent", r.traceParent, ev::TraceParentFromJSON)) return Unexpected(err);
  if (Error err = ReadOptional(v, "tracestate", r.traceState, ev::TraceStateFromJSON)) return Unexpected(err);
  return r;
}

// Looks for emptiness, not for correct form, and stops at the first hit: a record lacking both id
// and type reports id.
Error Record::Validate() const {
  if (specVersion.empty()) return Error::New("specversion must not be empty");
  if (id.empty()) return Error::New("id must not be empty");
  if (source.IsEmpty()) return Error::New("source must not be empty");
  if (subject.empty()) return Error::New("subject must not be empty");
  if (type.empty()) return Error::New("type must not be empty");
  // A time that is present but zero counts as missing.
  if (!time || ev::IsZeroTime(*time)) return Error::New("time must be set");
  if (predecessorHash.empty()) return Error::New("predecessorhash must not be empty");
  if (dataContentType.empty()) return Error::New("datacontenttype must not be empty");
  if (!data) return Error::New("data must not be nil");
  return Error();
}

Result<ev::Event> Record::ToCoreEvent() const {
  // Subject and type are built through functions that can fail, so stored text they refuse ends
  // the conversion here with their error.
  auto s = ev::NewSubject(subject);
  if (!s) return Unexpected(s.error());
  auto t = ev::NewType(type);
  if (!t) return Unexpected(t.error());
  ev::Timestamp when = time ? ev::NewTimestamp(*time) : ev::Timestamp();
  // The stored spec version and content type are not passed on, so their values have no effect on
  // the rebuilt event.
  auto made = ev::NewEvent(ev::ID(id), source, std::move(*s), std::move(*t), ev::Hash(predecessorHash), when,
                           data.value_or(ev::Data()), traceParent, traceState);
  if (!made) return Unexpected(made.error());
  // Returning a member of a local does not move it implicitly; without std::move the event would
  // be copied.
  return std::move(made->first);
}

}  // namespace korvala::persistence::filesystemstore
