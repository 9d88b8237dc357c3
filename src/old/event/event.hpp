// The event the store keeps and the candidate a client submits, with their JSON forms and the hash
// rule that chains every event to its predecessor.
//
// Decoding checks subject, type, ID, source, time and trace context; "specversion",
// "datacontenttype", "predecessorhash" are taken as plain texts (verification judges them). Keys
// that are not known are ignored; the first field that fails, in the order of the record's fields,
// gives the error.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "old/crypto/sha256.hpp"
#include "old/event/data.hpp"
#include "old/event/hash.hpp"
#include "old/event/id.hpp"
#include "old/event/source.hpp"
#include "old/event/subject.hpp"
#include "old/event/timestamp.hpp"
#include "old/event/trace_context.hpp"
#include "old/event/type.hpp"

namespace korvala::old::event {

inline constexpr std::string_view kSpecVersion = "1.0";
inline constexpr std::string_view kDataContentType = "application/json";

struct CandidateContext {
  Source source;
  Subject subject;
  Type type;
  std::optional<TraceParent> traceParent;  // left out of the JSON when absent
  std::optional<TraceState> traceState;    // left out when absent; an empty one is present

  friend bool operator==(const CandidateContext&, const CandidateContext&) = default;
};

// What a client submits for writing: "source", "subject", "type", "traceparent", "tracestate", "data".
struct Candidate : CandidateContext {
  Data data;

  // A trace state needs a trace parent; every other field was checked while decoding.
  Error Validate() const;

  friend bool operator==(const Candidate&, const Candidate&) = default;

  void WriteJSON(json::Writer& w) const;
  static Result<Candidate> FromJSON(const json::Value& v);
  static Result<Candidate> FromJSON(json::Value&& v);  // takes the data over
};

struct Context : CandidateContext {
  std::string specVersion;
  ID id;
  Timestamp time;
  std::string dataContentType;
  Hash predecessorHash;

  // SHA-256 of "specversion|id|predecessorhash|time|source|subject|type|datacontenttype"; the trace
  // context is not part of it.
  crypto::SHA256 GetHash() const;
  // The text GetHash hashes, appended to out.
  void AppendHashText(std::string& out) const;

  friend bool operator==(const Context&, const Context&) = default;
};

// The stored record. Its JSON keys come in exactly this order: "source", "subject", "type",
// "traceparent" and "tracestate" (when present), "specversion", "id", "time", "datacontenttype",
// "predecessorhash", "data" (null when absent).
struct Event : Context {
  Data data;

  // SHA-256 of the context digest's hex followed by the data digest's hex, as hex. Fails only when
  // the data cannot be encoded.
  Result<Hash> GetHash() const;

  friend bool operator==(const Event&, const Event&) = default;

  void WriteJSON(json::Writer& w) const;
  static Result<Event> FromJSON(const json::Value& v);
  static Result<Event> FromJSON(json::Value&& v);  // takes the data over
};

// An event with spec version "1.0" and content type "application/json", and its hash.
Result<std::pair<Hash, Event>> NewEvent(ID id, Hash predecessorHash, Timestamp time, Source source, Subject subject,
                                        Type type, Data data, std::optional<TraceParent> traceParent,
                                        std::optional<TraceState> traceState);

}  // namespace korvala::old::event
