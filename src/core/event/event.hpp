// The event of the write-ahead store and the candidate a client submits for it. An Event is made
// only by NewEvent, so its hash always matches its other fields; the hash of one event is the
// predecessor hash of the next.
//
// The hash is one SHA-256, as lower-case hex, of the text
//   specversion|id|predecessorhash|time|source|subject|type|datacontenttype|data
// with the time in UTC (RFC 3339, up to nine fraction digits, trailing zeros left out), the source's
// re-written text and the data's canonical JSON text ("{}" when absent). Trace context is carried
// but not hashed.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "core/event/values.hpp"

namespace korvala::core::event {

inline constexpr std::string_view kSpecVersion = "1.0";
inline constexpr std::string_view kDataContentType = "application/json";

extern const Error ErrTraceStateWithoutTraceParent;  // "traceparent must be set when tracestate is set"

class Candidate {
 public:
  Candidate() = default;
  const event::Source& Source() const { return source_; }
  const event::Subject& Subject() const { return subject_; }
  const event::Type& Type() const { return eventType_; }
  const event::Data& Data() const { return data_; }
  const std::optional<event::TraceParent>& TraceParent() const { return traceParent_; }
  const std::optional<event::TraceState>& TraceState() const { return traceState_; }

 private:
  friend Result<Candidate> NewCandidate(event::Source, event::Subject, event::Type, event::Data,
                                        std::optional<event::TraceParent>, std::optional<event::TraceState>);
  event::Source source_;
  event::Subject subject_;
  event::Type eventType_;
  event::Data data_;
  std::optional<event::TraceParent> traceParent_;
  std::optional<event::TraceState> traceState_;
};

// Refuses a trace state without a trace parent.
Result<Candidate> NewCandidate(Source source, Subject subject, Type type, Data data,
                               std::optional<TraceParent> traceParent, std::optional<TraceState> traceState);

class Event {
 public:
  const event::Data& Data() const { return data_; }
  std::string_view DataContentType() const { return kDataContentType; }
  const event::Hash& Hash() const { return hash_; }
  const event::ID& ID() const { return id_; }
  const event::Hash& PredecessorHash() const { return predecessorHash_; }
  const event::Source& Source() const { return source_; }
  std::string_view SpecVersion() const { return kSpecVersion; }
  const event::Subject& Subject() const { return subject_; }
  const Timestamp& Time() const { return time_; }
  const std::optional<event::TraceParent>& TraceParent() const { return traceParent_; }
  const std::optional<event::TraceState>& TraceState() const { return traceState_; }
  const event::Type& Type() const { return eventType_; }

  friend bool operator==(const Event&, const Event&) = default;

 private:
  friend Result<std::pair<Event, event::Hash>> NewEvent(event::ID, event::Source, event::Subject, event::Type,
                                                        event::Hash, Timestamp, event::Data,
                                                        std::optional<event::TraceParent>,
                                                        std::optional<event::TraceState>);
  Event() = default;
  // Spec version and content type are fixed, so they are not stored.
  event::ID id_;
  event::Source source_;
  event::Subject subject_;
  event::Type eventType_;
  Timestamp time_;
  event::Hash predecessorHash_;
  event::Data data_;  // canonical text only
  std::optional<event::TraceParent> traceParent_;
  std::optional<event::TraceState> traceState_;
  event::Hash hash_;
};

// The event with spec version "1.0", content type "application/json" and its hash, which is also
// returned beside it. Fails for a trace state without a trace parent, and with the encoder's error
// for data that cannot be written as JSON.
Result<std::pair<Event, Hash>> NewEvent(ID id, Source source, Subject subject, Type type, Hash predecessorHash,
                                        Timestamp time, Data data, std::optional<TraceParent> traceParent,
                                        std::optional<TraceState> traceState);

}  // namespace korvala::core::event
