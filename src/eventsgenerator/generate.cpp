/*
 * Runs a simulated domain and turns its events into the lines of a backup. GenerateDomainEvents
 * sends the schemas to its sink, then lets Simulate push domain events one by one through an
 * EventWriter, which numbers and chains them; CompatOutputLineWriter prints the items that reach
 * it. Two separate hash chains are kept: the second-generation one in EventWriter, the printed one
 * in the line writer. Both depend on order, so a run needs a line writer of its own and must hand
 * it the items in sequence.
 */
#include "eventsgenerator/generate.hpp"

#include "base/json.hpp"
#include "old/event/event.hpp"
#include "utils/cryptoutils/sha256.hpp"

namespace korvala::eventsgenerator {

namespace cu = utils::cryptoutils;

Error Simulate(Domain& domain, const Time& start, const Time& end,
               const std::function<Error(domain::Event&&)>& sink) {
  for (domain::Event& e : domain.GetEvents()) {
    if (Error err = sink(std::move(e))) return err;
  }
  // Readers who join during the run are members but never act.
  const std::vector<Actor*> actors = domain.GetActors();
  // Whole days are simulated from midnight, so a 09:00 start still runs the early hours and lets
  // them change the domain. An end at midnight adds no day of its own.
  for (Time day = NormalizeTime(start); day.Before(end); day = Add(day, kDay)) {
    for (domain::Event& e : SimulateDay(domain, actors, day)) {
      // Both bounds are inclusive: an event stamped exactly at end is kept.
      if (e.Timestamp.Before(start) || end.Before(e.Timestamp)) continue;
      if (Error err = sink(std::move(e))) return err;
    }
  }
  return Error();
}

Result<core::event::Event> EventWriter::DomainEventToKVLAEvent(const domain::Event& event) {
  auto subject = core::event::NewSubject(event.Subject);
  if (!subject) return Unexpected(subject.error());
  auto type = core::event::NewType(event.Type);
  if (!type) return Unexpected(type.error());
  core::event::Data data;
  if (event.Data) {
    // The one canonical text of the payload: hashed here, hashed again and printed by the line writer.
    std::string text;
    text.reserve(192);
    if (!event.Data->AppendCanonical(text)) {
      return Unexpected(Error::New("json: unsupported value: NaN or infinite number"));
    }
    data = core::event::Data::FromCanonicalText(std::move(text));
  }
  auto made = core::event::NewEvent(core::event::ID::FromInt(nextID_), source_, std::move(*subject), std::move(*type),
                                    previousHash_, core::event::NewTimestamp(event.Timestamp), std::move(data),
                                    std::nullopt, std::nullopt);
  if (!made) return Unexpected(made.error());
  // The ID and the hash advance only after success, so a refused event uses up no ID and the next
  // one still links to the last good event.
  ++nextID_;
  previousHash_ = made->second;
  return std::move(made->first);
}

Error GenerateDomainEvents(Domain& domain, const Time& start, const Time& end, const core::event::Source& source,
                           const std::function<Error(const core::BackupItem&)>& sink) {
  for (const auto& [name, schema] : domain.GetSchemas()) {
    auto type = core::event::NewType(name);
    if (!type) return type.error();
    if (Error err = sink(core::NewBackupItemEventType(std::move(*type), schema, 0))) return err;
  }
  // Lives for one call, so the IDs start at 0 again in each run.
  EventWriter writer(source);
  return Simulate(domain, start, end, [&](domain::Event&& e) -> Error {
    auto event = writer.DomainEventToKVLAEvent(e);
    if (!event) return event.error();
    return sink(core::NewBackupItemEvent(std::move(*event)));
  });
}

Error CompatOutputLineWriter::AppendOutputLine(const core::BackupItem& item, std::string& out) {
  if (item.IsEvent()) {
    auto payload = item.EventPayload();
    if (!payload) return payload.error();
    return AppendEventLine(payload->Event(), out);
  }
  if (item.IsEventType()) {
    auto payload = item.EventTypePayload();
    if (!payload) return payload.error();
    // The schema is held as text and parsed here so that it is printed as a nested object, not as
    // a quoted string. The checks come before the Writer is made, so a schema such as [1] leaves
    // out unchanged.
    auto schema = json::Parse(payload->Schema());
    if (!schema) return schema.error();
    if (!schema->IsObject()) return json::TypeMismatch(*schema, "value of type object");
    json::Writer w(out);
    w.BeginObject().Member("type", "schema").Key("payload").BeginObject();
    w.Member("eventType", payload->EventType().String()).Key("schema").Write(*schema);
    w.EndObject().EndObject();
    if (w.error()) return w.error();
    out += '\n';
    return Error();
  }
  return Error::New("unknown backup item type");
}

Error CompatOutputLineWriter::AppendEventLine(const core::event::Event& event, std::string& out) {
  auto id = event.ID().Int();
  if (!id) return id.error();
  auto subject = old::event::NewSubject(event.Subject().String());
  if (!subject) return subject.error();
  auto type = old::event::NewType(event.Type().String());
  if (!type) return type.error();

  old::event::Context context;
  context.source = event.Source().URL();
  context.subject = std::move(*subject);
  context.type = std::move(*type);
  context.specVersion = std::string(old::event::kSpecVersion);
  context.id = old::event::ID(*id);
  context.time = event.Time().Time().UTC();
  context.dataContentType = std::string(old::event::kDataContentType);
  // Takes this writer's own chain, not the predecessor held in event, which belongs to the second
  // generation.
  context.predecessorHash = old::event::Hash(previousHash_);

  // The first-generation rule: SHA-256 over the hex digests of the context text and the data text.
  scratch_.clear();
  context.AppendHashText(scratch_);
  char both[128];
  // Each digest becomes 64 hex characters: the context fills both[0] to both[63], the data the 64
  // after it. The last sum runs over those 128 characters, not over raw digest bytes.
  cu::HexInto(cu::Sum256(scratch_), both);
  cu::HexInto(cu::Sum256(event.Data().CanonicalText()), both + 64);
  char hash[64];
  cu::HexInto(cu::Sum256(std::string_view(both, sizeof both)), hash);

  json::Writer w(out);
  w.BeginObject().Member("type", "event").Key("payload").BeginObject().Key("event").BeginObject();
  w.Key("data");
  if (event.Data().IsAbsent()) {
    w.Null();
  } else {
    // The very text that was hashed is printed; formatting it anew could break the match with the
    // hash.
    w.RawJSON(event.Data().CanonicalText());
  }
  w.Member("predecessorhash", previousHash_);
  w.Member("datacontenttype", old::event::kDataContentType);
  w.Key("time");
  context.time.WriteJSON(w);
  w.Member("id", event.ID().String());
  w.Member("specversion", old::event::kSpecVersion);
  w.Member("type", context.type.String());
  w.Member("subject", context.subject.String());
  w.Member("source", context.source.String());
  w.EndObject();
  w.Member("hash", std::string_view(hash, sizeof hash));
  w.EndObject().EndObject();
  if (w.error()) return w.error();
  out += '\n';
  // Set last, because the line still prints the old value as predecessorhash and a failed line
  // must not move the chain on.
  previousHash_.assign(hash, sizeof hash);
  return Error();
}

// A start of 2025-01-01T00:30 at +02:00 gives 2025, although the year in UTC is still 2024.
std::string GenerateSource(std::string_view domainName, const Time& start) {
  return "tag:" + std::string(domainName) + ".korvala.io," + std::to_string(CivilOf(start).year) + ":generated";
}

}  // namespace korvala::eventsgenerator
