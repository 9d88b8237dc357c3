/*
 * Streams a backup of the store as one JSON line per item. Items come from a store queue and take
 * one of two paths: they are encoded one by one, or, when the store can serve its stored lines,
 * blocks of event lines are wrapped as text without being parsed. Both paths share the same
 * encoder for items, the same error line and the same write deadline, and must give the same
 * bytes.
 */
#include "old/server/api/backup/backup.hpp"

#include "old/httputil/deadlines.hpp"
#include "old/httputil/ndjson_stream.hpp"
#include "old/server/api/schemas.hpp"

namespace korvala::old::server::api::backup {


void ResponseBodyLineEventSchema::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("eventType");
  EventType.WriteJSON(w);
  w.Key("schema").Write(json::Value(Schema)).EndObject();
}

void ResponseBodyLine::WriteJSON(json::Writer& w) const {
  w.BeginObject().Member("type", Type).Key("payload");
  // The string alternative has no WriteJSON of its own, so the branch is chosen at compile time.
  // It puts an error's text directly under payload, not inside an object.
  std::visit(
      [&w](const auto& payload) {
        if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, std::string>) {
          w.String(payload);
        } else {
          payload.WriteJSON(w);
        }
      },
      Payload);
  w.EndObject();
}

// Only schema items have their payload checked against their type. For the others the payload
// decides, and the type is passed on as it came.
Result<ResponseBodyLine> newResponseBodyLine(storage::BackupItem item) {
  if (item.type == storage::BackupItemTypeSchema) {
    auto* schema = std::get_if<storage::EventSchema>(&item.payload);
    if (schema == nullptr) return Unexpected(Error::New("invalid payload type for BackupItemSchema"));
    ResponseBodyLineEventSchema line{schema->eventType, {}};
    if (!schema->schema.empty()) {
      auto parsed = json::Parse(schema->schema);
      if (!parsed) return Unexpected(parsed.error());
      // Text such as [1] parses well but is no object, so it needs this second check before
      // AsObject.
      if (!parsed->IsObject()) return Unexpected(json::TypeMismatch(*parsed, "value of type object"));
      line.Schema = std::move(parsed->AsObject());
    }
    return ResponseBodyLine{std::move(item.type), std::move(line)};
  }
  if (auto* storeItem = std::get_if<shared::StoreItem>(&item.payload)) {
    return ResponseBodyLine{std::move(item.type), std::move(*storeItem)};
  }
  if (auto* text = std::get_if<std::string>(&item.payload)) {
    return ResponseBodyLine{std::move(item.type), std::move(*text)};
  }
  // Reached, for example, by an EventSchema under a type other than schema. The type is still
  // intact here, because the moves above happen only in branches that return.
  return Unexpected(Error::New("invalid payload type for backup item " + item.type));
}

ResponseBodyLine newErrorResponseBodyLine(std::string message) {
  return {std::string(storage::BackupItemTypeError), std::move(message)};
}

http::Handler Endpoint::Handler() const {
  return [store = store_](http::ResponseWriter& w, http::Request& r) {
    httputil::ResponseDeadlines deadlines(w);
    netutils::httputils::Timeout timeout = httputil::NewEventAPITimeout(deadlines);
    // Used for whole items on both paths, so schemas and errors look the same whichever path the
    // store takes.
    auto toLine = [](storage::BackupItem item) -> Result<std::string> {
      auto line = newResponseBodyLine(std::move(item));
      if (!line) return Unexpected(line.error());
      return serializationutils::ndjson::MarshalItem(*line);
    };
    // Neither a ticker nor a connection is set here, unlike in a stream with heartbeats; lines go
    // out as the buffer fills.
    httputil::StreamSettings<ResponseBodyLine> settings;
    settings.newErrorLine = newErrorResponseBodyLine;
    settings.onWriteFailure = httputil::OnWriteFailure::kLog;
    settings.afterLine = [timeout] { timeout.ExtendWriteTimeout(); };
    if (store->ServesStoredLines()) {
      // An event's line is its stored line as the payload: {"event":...,"hash":...}.
      storage::Queue<storage::BackupLines> elements = store->BackupEverythingAsLines(r.ctx);
      httputil::StreamNDJSONBatches(
          w, r.ctx, elements,
          [&toLine](storage::BackupLines element, std::string& out) -> Error {
            // An element with an item is finished here, and its lines are not looked at. Only
            // elements without one hold a block of event lines.
            if (element.item) {
              auto line = toLine(std::move(*element.item));
              if (!line) return line.error();
              out += *line;
              return Error();
            }
            constexpr std::string_view kHead = R"({"type":"event","payload":)";
            // Wrapping adds 27 bytes a line: 26 for the head and one for the closing brace. An
            // eighth on top covers that once lines average 216 bytes with their newline; shorter
            // ones just make the string grow.
            out.reserve(element.lines.size() + element.lines.size() / 8);
            std::string_view rest = element.lines;
            // Each round takes one line, so {"event":1} becomes
            // {"type":"event","payload":{"event":1}}. The newline is cut off first, because the
            // brace has to go before it. A block must end with a newline; a tail without one is an
            // error, though the lines before it are already in out.
            while (!rest.empty()) {
              size_t end = rest.find('\n');
              if (end == std::string_view::npos) return Error::New("malformed stored event line");
              out.append(kHead).append(rest.substr(0, end)).append("}\n");
              rest.remove_prefix(end + 1);
            }
            return Error();
          },
          settings);
      return;
    }
    storage::Queue<storage::BackupItem> items = store->BackupEverything(r.ctx);
    httputil::StreamNDJSON(w, r.ctx, items, toLine, settings);
  };
}

// An error payload here is a bare, non-empty string. The shared ErrorLineSchema is therefore not
// used, and a change to newErrorResponseBodyLine must be matched here.
openapi::JSONSchemaOneOf LineSchemas() {
  using namespace openapi;
  JSONSchemaObject errorLine = NewJSONSchemaObject(
      {{"type", JSONSchemaConst{json::Value("error")}}, {"payload", NewJSONSchemaString().WithMinLength(1)}},
      {"type", "payload"});
  return JSONSchemaOneOf{{StoreItemLineSchema(), SchemaLineSchema(), errorLine}};
}

openapi::Operation Endpoint::OpenAPIOperation() const {
  using namespace openapi;
  Operation op;
  op.Summary = "Gets a backup of the database.";
  op.Tags = {"Management"};
  op.Security_ = BearerSecurity();
  op.Responses = StandardResponses({"400", "401", "413", "500", "503"});
  Response ok{"The backup of the database is being created."};
  ok.Content_.ApplicationXNDJSON = MediaType{LineSchemas()};
  op.Responses["200"] = ok;
  return op;
}

// The endpoint and its handlers keep a plain pointer to the store, which must outlive them.
std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store) { return std::make_unique<Endpoint>(store); }

}  // namespace korvala::old::server::api::backup
