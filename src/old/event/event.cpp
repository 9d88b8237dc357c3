/*
 * Converts candidates and events to and from JSON and computes the hash that links an event to its
 * predecessor. Both decoders share the helpers for the common members and stop at the first error;
 * they take the data member last, because it may be moved out of the input. An event's hash joins
 * the digest of a text made from its context fields with the digest of its canonical data.
 * NewEvent therefore fills the whole record before hashing it.
 */
#include "old/event/event.hpp"

#include <charconv>

#include "utils/cryptoutils/sha256.hpp"

namespace korvala::old::event {

namespace cu = utils::cryptoutils;

namespace {

// Decodes the member `key` into out when present; a missing key leaves the default.
template <class T>
Error DecodeMember(const json::Value& object, std::string_view key, T& out) {
  const json::Value* v = object.Find(key);
  if (v == nullptr) return Error();
  // A null reaches T::FromJSON here, which decides whether it is valid, unlike in
  // DecodeOptionalMember.
  auto decoded = T::FromJSON(*v);
  if (!decoded) return decoded.error();
  out = std::move(*decoded);
  return Error();
}

// Optional members: absent or null both mean "not given".
template <class T>
Error DecodeOptionalMember(const json::Value& object, std::string_view key, std::optional<T>& out) {
  const json::Value* v = object.Find(key);
  if (v == nullptr || v->IsNull()) return Error();
  auto decoded = T::FromJSON(*v);
  if (!decoded) return decoded.error();
  out = std::move(*decoded);
  return Error();
}

// Takes the string without judging its content. A missing key leaves out as it was, which is an
// empty string when DecodeEvent calls this.
Error DecodeText(const json::Value& object, std::string_view key, std::string& out) {
  const json::Value* v = object.Find(key);
  if (v == nullptr) return Error();
  auto text = json::GetString(*v, key);
  if (!text) return text.error();
  out = std::move(*text);
  return Error();
}

// The order of the calls decides which error is reported: with both a bad source and a bad type,
// the source's is returned.
Error DecodeCandidateContext(const json::Value& v, CandidateContext& out) {
  if (Error err = DecodeMember(v, "source", out.source)) return err;
  if (Error err = DecodeMember(v, "subject", out.subject)) return err;
  if (Error err = DecodeMember(v, "type", out.type)) return err;
  if (Error err = DecodeOptionalMember(v, "traceparent", out.traceParent)) return err;
  return DecodeOptionalMember(v, "tracestate", out.traceState);
}

// Writes into an object the caller has already opened, so candidates and events share the same
// leading keys in the same order.
void WriteCandidateContext(json::Writer& w, const CandidateContext& c) {
  w.Key("source");
  c.source.WriteJSON(w);
  w.Key("subject");
  c.subject.WriteJSON(w);
  w.Key("type");
  c.type.WriteJSON(w);
  if (c.traceParent) {
    w.Key("traceparent");
    c.traceParent->WriteJSON(w);
  }
  if (c.traceState) {
    w.Key("tracestate");
    c.traceState->WriteJSON(w);
  }
}

}  // namespace

Error Candidate::Validate() const {
  // Tests presence, not content: an empty trace state needs a trace parent too.
  if (traceState && !traceParent) return Error::New("traceparent is required when tracestate is set");
  return Error();
}

void Candidate::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  WriteCandidateContext(w, *this);
  w.Key("data");
  // Absent data is written as null, so the key is there in either case.
  data.WriteJSON(w);
  w.EndObject();
}

namespace {

// Decodes the data member, taking it over when the value is no longer needed.
template <class V>
Error DecodeData(V&& object, Data& out) {
  auto* v = object.AsObject().Find("data");
  if (v == nullptr) return Error();
  Result<Data> decoded;
  // V&& is an rvalue reference only when the caller gave the value up. The object is then moved
  // out of the tree; otherwise it is copied and the tree stays intact.
  if constexpr (std::is_rvalue_reference_v<V&&>) {
    decoded = Data::FromJSON(std::move(*v));
  } else {
    decoded = Data::FromJSON(std::as_const(*v));
  }
  if (!decoded) return decoded.error();
  out = std::move(*decoded);
  return Error();
}

template <class V>
Result<Candidate> DecodeCandidate(V&& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type event candidate"));
  Candidate c;
  if (Error err = DecodeCandidateContext(v, c)) return Unexpected(err);
  // The named v was an lvalue in the calls above, so they only read it. Forwarding it here may
  // empty its data member, so nothing may read that member afterwards.
  if (Error err = DecodeData(std::forward<V>(v), c.data)) return Unexpected(err);
  return c;
}

template <class V>
Result<Event> DecodeEvent(V&& v) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type event"));
  Event e;
  // Event derives from CandidateContext, so the same helper fills its leading fields.
  if (Error err = DecodeCandidateContext(v, e)) return Unexpected(err);
  if (Error err = DecodeText(v, "specversion", e.specVersion)) return Unexpected(err);
  if (Error err = DecodeMember(v, "id", e.id)) return Unexpected(err);
  if (Error err = DecodeMember(v, "time", e.time)) return Unexpected(err);
  if (Error err = DecodeText(v, "datacontenttype", e.dataContentType)) return Unexpected(err);
  if (Error err = DecodeMember(v, "predecessorhash", e.predecessorHash)) return Unexpected(err);
  if (Error err = DecodeData(std::forward<V>(v), e.data)) return Unexpected(err);
  return e;
}

}  // namespace

Result<Candidate> Candidate::FromJSON(const json::Value& v) { return DecodeCandidate(v); }
Result<Candidate> Candidate::FromJSON(json::Value&& v) { return DecodeCandidate(std::move(v)); }

void Context::AppendHashText(std::string& out) const {
  char id[24];
  // to_chars writes no terminator, so idEnd marks where the digits stop. With spec version 1.0 and
  // ID 7 the text begins "1.0|7|".
  auto idEnd = std::to_chars(id, id + sizeof id, this->id.Value()).ptr;
  out.append(specVersion).append(1, '|').append(id, idEnd).append(1, '|').append(predecessorHash.String());
  out += '|';
  time.AppendTo(out);
  // Field order and separators are part of the hash: changing either gives existing events
  // different hashes.
  out.append(1, '|').append(source.String()).append(1, '|').append(subject.String()).append(1, '|');
  out.append(type.String()).append(1, '|').append(dataContentType);
}

crypto::SHA256 Context::GetHash() const {
  std::string text;
  // Only saves reallocations; longer texts still grow the string.
  text.reserve(256);
  AppendHashText(text);
  return crypto::NewSHA256(text);
}

// Hides Context::GetHash, which covers the context alone. The context text is hashed again here to
// get the raw digest directly.
Result<Hash> Event::GetHash() const {
  std::string text;
  text.reserve(256);
  AppendHashText(text);
  cu::Digest contextDigest = cu::Sum256(text);

  // Reuses the buffer; without the clear, the data digest would cover the context text as well.
  text.clear();
  if (Error err = data.AppendCanonical(text)) return Unexpected(err);
  cu::Digest dataDigest = cu::Sum256(text);

  // Each 32-byte digest becomes 64 hexadecimal digits: the context fills 0 to 63, the data 64 to
  // 127. There is no terminator, so the size is passed explicitly.
  char both[128];
  cu::HexInto(contextDigest, both);
  cu::HexInto(dataDigest, both + 64);
  return Hash(cu::HexString(cu::Sum256(std::string_view(both, sizeof both))));
}

void Event::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  WriteCandidateContext(w, *this);
  w.Member("specversion", specVersion);
  w.Key("id");
  id.WriteJSON(w);
  w.Key("time");
  time.WriteJSON(w);
  w.Member("datacontenttype", dataContentType);
  w.Key("predecessorhash");
  predecessorHash.WriteJSON(w);
  w.Key("data");
  data.WriteJSON(w);
  w.EndObject();
}

Result<Event> Event::FromJSON(const json::Value& v) { return DecodeEvent(v); }
Result<Event> Event::FromJSON(json::Value&& v) { return DecodeEvent(std::move(v)); }

Result<std::pair<Hash, Event>> NewEvent(ID id, Hash predecessorHash, Timestamp time, Source source, Subject subject,
                                        Type type, Data data, std::optional<TraceParent> traceParent,
                                        std::optional<TraceState> traceState) {
  Event e;
  e.source = std::move(source);
  e.subject = std::move(subject);
  e.type = std::move(type);
  e.traceParent = std::move(traceParent);
  e.traceState = std::move(traceState);
  e.specVersion = kSpecVersion;
  e.id = id;
  e.time = time;
  e.dataContentType = kDataContentType;
  e.predecessorHash = std::move(predecessorHash);
  e.data = std::move(data);
  // Must follow the last assignment, since the hash covers the fields set above except the trace
  // context, and must come before e is moved into the result.
  auto hash = e.GetHash();
  if (!hash) return Unexpected(hash.error());
  return std::pair<Hash, Event>(std::move(*hash), std::move(e));
}

}  // namespace korvala::old::event
