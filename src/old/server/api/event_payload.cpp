/*
 * Builds the API's form of an event in two ways: field by field through a JSON writer, or by
 * cutting up a stored line without decoding it. Both must give the same bytes, so a change to the
 * key order in one path needs the same order in the stored lines.
 */
#include "old/server/api/event_payload.hpp"

namespace korvala::old::server::api {

void WriteEventWithHash(json::Writer& w, const event::Event& e, const event::Hash& hash) {
  w.BeginObject();
  w.Key("source");
  e.source.WriteJSON(w);
  w.Key("subject");
  e.subject.WriteJSON(w);
  w.Key("type");
  e.type.WriteJSON(w);
  if (e.traceParent) {
    w.Key("traceparent");
    e.traceParent->WriteJSON(w);
  }
  if (e.traceState) {
    w.Key("tracestate");
    e.traceState->WriteJSON(w);
  }
  w.Member("specversion", e.specVersion);
  w.Key("id");
  e.id.WriteJSON(w);
  w.Key("time");
  e.time.WriteJSON(w);
  w.Member("datacontenttype", e.dataContentType);
  w.Key("predecessorhash");
  e.predecessorHash.WriteJSON(w);
  w.Key("data");
  e.data.WriteJSON(w);
  w.Key("hash");
  hash.WriteJSON(w);
  w.EndObject();
}

bool AppendEventLineOfStoredLine(std::string_view stored, std::string& out) {
  constexpr std::string_view kHead = R"({"event":)";
  constexpr std::string_view kLineHead = R"({"type":"event","payload":)";
  if (!stored.ends_with('\n')) return false;
  std::string_view line = stored.substr(0, stored.size() - 1);
  // The result is the index of the event's closing brace. In {"event":{"id":"1"},"hash":"ab"} that
  // is 18: characters 9 to 17 are copied first, then everything from 19.
  std::optional<size_t> eventEnd = shared::StoredLineEventEnd(line);
  if (!eventEnd) return false;
  out.append(kLineHead);
  out.append(line.substr(kHead.size(), *eventEnd - kHead.size()));  // the event without its closing brace
  out.append(line.substr(*eventEnd + 1));                           // ,"hash":"..."} closes the payload
  out.append("}\n");
  return true;
}

}  // namespace korvala::old::server::api
