/*
 * Builds the JSON Schemas the event endpoints have in common, from single strings up to whole
 * NDJSON lines. The larger ones are put together from the smaller: an event line wraps the event
 * with its hash, which extends a copy of the stored event, which in turn uses the subject, type,
 * trace and hash schemas. Each is a static inside its function, so the one it builds on is ready
 * when needed, whatever the order of the first calls. A change to a small schema therefore reaches
 * every schema built from it.
 */
#include "old/server/api/schemas.hpp"

#include <algorithm>

namespace korvala::old::server::api {

using namespace openapi;

namespace {

// Objects from NewJSONSchemaObject refuse members they don't list. This variant lets them pass,
// for content whose shape the client decides.
JSONSchemaObject OpenObject(std::map<std::string, Schema> properties = {}, std::vector<std::string> required = {}) {
  JSONSchemaObject o = NewJSONSchemaObject(std::move(properties), std::move(required));
  o.AdditionalProperties = true;
  return o;
}

JSONSchemaConst Const(json::Value v) { return JSONSchemaConst{std::move(v)}; }

// The envelope of a stream line. Both members are required and no others are allowed, so even a
// line with nothing to say needs a payload.
JSONSchemaObject Line(const char* type, Schema payload) {
  return NewJSONSchemaObject({{"type", Const(type)}, {"payload", std::move(payload)}}, {"type", "payload"});
}

json::Object Obj(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object o;
  for (const auto& [key, value] : members) o.Set(key, value);
  return o;
}

// Describes the value that ExampleData builds, so the two have to change together. someObject is
// left out of "required", and its own empty list makes someBoolean optional too.
json::Value ExampleDocument() {
  json::Object someObject;
  someObject.Set("type", "object");
  json::Object someObjectProperties;
  someObjectProperties.Set("someBoolean", Obj({{"type", "boolean"}}));
  someObject.Set("properties", std::move(someObjectProperties));
  someObject.Set("required", json::Array{});
  someObject.Set("additionalProperties", true);

  json::Object properties;
  properties.Set("someString", Obj({{"type", "string"}, {"examples", json::Array{"someValue"}}}));
  properties.Set("someInt", Obj({{"type", "integer"}, {"examples", json::Array{42}}}));
  properties.Set("someNumber", Obj({{"type", "number"}, {"examples", json::Array{3.14}}}));
  properties.Set("someObject", std::move(someObject));

  json::Object doc;
  doc.Set("type", "object");
  doc.Set("properties", std::move(properties));
  doc.Set("required", json::Array{"someString", "someInt", "someNumber"});
  doc.Set("additionalProperties", false);
  return doc;
}

// Has to stay valid against ExampleDocument, which allows no further top-level members.
json::Value ExampleData() {
  json::Object data;
  data.Set("someString", "someValue");
  data.Set("someInt", 42);
  data.Set("someNumber", 3.14);
  data.Set("someObject", Obj({{"someBoolean", true}}));
  return data;
}

}  // namespace

// Asks only for "type" to be "object" and "properties" to be an object. Other keywords, such as
// "required", pass because the object is open, and what they contain is not looked at here.
const JSONSchemaObject& SchemaDocumentSchema() {
  static const JSONSchemaObject schema =
      OpenObject({{"type", Const("object")}, {"properties", OpenObject()}}, {"type", "properties"})
          .WithExamples({ExampleDocument()});
  return schema;
}

// In "/some/subject" the repeated group takes "some/" and the last group "subject". Both may be
// absent, so "/" alone is valid, while "//" fails because a segment needs at least one character.
const JSONSchemaString& SubjectSchema() {
  static const JSONSchemaString schema = NewJSONSchemaString()
                                             .WithPattern("^/([0-9A-Za-z_-]+/)*([0-9A-Za-z_-]+/?)?$")
                                             .WithExamples({"/some/subject"});
  return schema;
}

// Needs at least three labels, the first of two characters or more: in "com.example.event-type"
// the middle group takes "example.". "com.example" has nothing left for that group and fails.
const JSONSchemaString& EventTypeSchema() {
  static const JSONSchemaString schema = NewJSONSchemaString()
                                             .WithPattern("^[0-9A-Za-z_-]{2,}\\.([0-9A-Za-z_-]+\\.)+[0-9A-Za-z_-]+$")
                                             .WithExamples({"com.example.event-type"});
  return schema;
}

// Accepts only version 00, lower-case hex digits and the flags 00 or 01.
const JSONSchemaString& TraceParentSchema() {
  static const JSONSchemaString schema = NewJSONSchemaString()
                                             .WithPattern("^00-([a-f0-9]{32})-([a-f0-9]{16})-(0[01])$")
                                             .WithExamples({"00-4bf92f3577b34da6a3ce929d0e0e4736-4bf92f3577b34da6-01"});
  return schema;
}

// The comma must be followed directly by the next key, so "a=b,c=d" passes and "a=b, c=d" does
// not. Keys and values have 1 to 256 characters each; the number of pairs has no limit here.
const JSONSchemaString& TraceStateSchema() {
  static const JSONSchemaString schema =
      NewJSONSchemaString()
          .WithPattern("^([a-z0-9_@-]{1,256}=[a-zA-Z0-9._-]{1,256})(,[a-z0-9_@-]{1,256}=[a-zA-Z0-9._-]{1,256})*$")
          .WithExamples({"some-number=31092,some-string=foo"});
  return schema;
}

const JSONSchemaObject& EventDataSchema() {
  static const JSONSchemaObject schema = OpenObject().WithExamples({ExampleData()});
  return schema;
}

// Exactly 64 hex digits, which is 32 bytes, in either case.
const JSONSchemaString& HashSchema() {
  static const JSONSchemaString schema = NewJSONSchemaString().WithPattern("^[a-fA-F0-9]{64}$");
  return schema;
}

const JSONSchemaObject& StoredEventSchema() {
  static const JSONSchemaObject schema = [] {
    // An event stored without data (a restored backup may hold such) is answered with null.
    json::Object null;
    null.Set("type", "null");
    // The required names must stay in alphabetical order, because EventWithHashSchema finds the
    // place for "hash" by binary search. traceparent and tracestate are missing from them on
    // purpose: an event may come without either.
    return NewJSONSchemaObject(
        {
            {"data", JSONSchemaOneOf{{EventDataSchema(), Schema(std::move(null))}}},
            {"datacontenttype", Const("application/json")},
            {"id", NewJSONSchemaString().WithPattern("^\\d+$").WithExamples({"0", "1", "2"})},
            {"predecessorhash", HashSchema()},
            {"source", NewJSONSchemaString().WithFormat("uri")},
            {"specversion", Const("1.0")},
            {"subject", SubjectSchema()},
            {"time", NewJSONSchemaString().WithFormat("date-time")},
            {"traceparent", TraceParentSchema()},
            {"tracestate", TraceStateSchema()},
            {"type", EventTypeSchema()},
        },
        {"data", "datacontenttype", "id", "predecessorhash", "source", "specversion", "subject", "time", "type"});
  }();
  return schema;
}

const JSONSchemaObject& EventWithHashSchema() {
  static const JSONSchemaObject schema = [] {
    // A copy, so that the shared stored-event schema keeps refusing a "hash" among its fields.
    JSONSchemaObject event = StoredEventSchema();
    event.Properties.emplace("hash", HashSchema());
    // Keeps the list sorted: "hash" goes in after "datacontenttype" and before "id".
    event.Required.insert(std::lower_bound(event.Required.begin(), event.Required.end(), "hash"), "hash");
    return event;
  }();
  return schema;
}

const JSONSchemaObject& EventLineSchema() {
  static const JSONSchemaObject schema = Line("event", EventWithHashSchema());
  return schema;
}

// The inner event is closed and has no "hash" of its own, so a line in the form of EventLineSchema
// does not pass here, nor the other way round.
const JSONSchemaObject& StoreItemLineSchema() {
  static const JSONSchemaObject schema =
      Line("event", NewJSONSchemaObject({{"event", StoredEventSchema()}, {"hash", HashSchema()}}, {"event", "hash"}));
  return schema;
}

const JSONSchemaObject& ErrorLineSchema() {
  static const JSONSchemaObject schema =
      Line("error", NewJSONSchemaObject({{"error", NewJSONSchemaString().WithMinLength(1)}}, {"error"}));
  return schema;
}

// "schema" is optional because an event type may have none, while "isPhantom" has to be given even
// when false.
const JSONSchemaObject& EventTypeLineSchema() {
  static const JSONSchemaObject schema =
      Line("eventType", NewJSONSchemaObject({{"eventType", EventTypeSchema()},
                                             {"isPhantom", JSONSchemaBoolean{}},
                                             {"schema", SchemaDocumentSchema()}},
                                            {"eventType", "isPhantom"}));
  return schema;
}

const JSONSchemaObject& SchemaLineSchema() {
  static const JSONSchemaObject schema = Line(
      "schema",
      NewJSONSchemaObject({{"eventType", EventTypeSchema()}, {"schema", SchemaDocumentSchema()}}, {"eventType", "schema"}));
  return schema;
}

// The payload must be present and must be empty.
const JSONSchemaObject& HeartbeatLineSchema() {
  static const JSONSchemaObject schema = Line("heartbeat", NewJSONSchemaObject({}, {}));
  return schema;
}

// For a query starting with a wrong PROJECT the token is
// {"line":1,"text":"PROJECT","type":"PROJECT"}, without a column, so only "text" can be required.
const JSONSchemaObject& QueryErrorTokenSchema() {
  static const JSONSchemaObject schema = NewJSONSchemaObject({{"line", NewJSONSchemaInteger()},
                                                              {"column", NewJSONSchemaInteger()},
                                                              {"type", NewJSONSchemaString()},
                                                              {"text", NewJSONSchemaString()}},
                                                             {"text"});
  return schema;
}

}  // namespace korvala::old::server::api
