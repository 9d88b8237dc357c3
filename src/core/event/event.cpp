/*
 * Builds candidates and events from already typed values and fixes the text that an event's hash
 * covers. Both functions refuse a trace state without a trace parent before they move anything.
 * NewEvent then fills the event, joins its fields into one text, hashes that and returns the event
 * with a copy of the hash.
 */
#include "core/event/event.hpp"

namespace korvala::core::event {

const Error ErrTraceStateWithoutTraceParent = Error::New("traceparent must be set when tracestate is set");

Result<Candidate> NewCandidate(Source source, Subject subject, Type type, Data data,
                               std::optional<TraceParent> traceParent, std::optional<TraceState> traceState) {
  if (traceState && !traceParent) return Unexpected(ErrTraceStateWithoutTraceParent);
  Candidate c;
  c.source_ = std::move(source);
  c.subject_ = std::move(subject);
  c.eventType_ = std::move(type);
  c.data_ = std::move(data);
  c.traceParent_ = std::move(traceParent);
  c.traceState_ = std::move(traceState);
  return c;
}

Result<std::pair<Event, Hash>> NewEvent(ID id, Source source, Subject subject, Type type, Hash predecessorHash,
                                        Timestamp time, Data data, std::optional<TraceParent> traceParent,
                                        std::optional<TraceState> traceState) {
  if (traceState && !traceParent) return Unexpected(ErrTraceStateWithoutTraceParent);
  Event e;
  e.id_ = std::move(id);
  e.source_ = std::move(source);
  e.subject_ = std::move(subject);
  e.eventType_ = std::move(type);
  e.time_ = time;
  e.predecessorHash_ = std::move(predecessorHash);
  e.data_ = std::move(data);
  e.traceParent_ = std::move(traceParent);
  e.traceState_ = std::move(traceState);

  // A view into e.data_, so it is taken after the data has moved into e and used before e itself
  // is moved out.
  std::string_view dataText = e.data_.CanonicalText();
  std::string text;
  text.reserve(200 + dataText.size());
  // The order and the separators are part of the hash: changing either changes the hashes, and
  // predecessor hashes already stored would no longer match.
  text += kSpecVersion;
  text += '|';
  text += e.id_.String();
  text += '|';
  text += e.predecessorHash_.String();
  text += '|';
  e.time_.AppendTo(text);
  text += '|';
  text += e.source_.String();
  text += '|';
  text += e.subject_.String();
  text += '|';
  text += e.eventType_.String();
  text += '|';
  text += kDataContentType;
  text += '|';
  text += dataText;
  e.hash_ = NewHash(utils::cryptoutils::Sum256(text));
  // Copied before e is moved from, which may leave its hash empty.
  Hash hash = e.hash_;
  return std::pair<Event, Hash>(std::move(e), std::move(hash));
}

}  // namespace korvala::core::event
