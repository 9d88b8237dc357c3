/*
 * Compiles the shared schemas with the server's own JSON Schema code and runs small JSON texts
 * against them, valid and invalid side by side. Most tests hand a table of cases to Check; the
 * event test edits one valid event text step by step, so that each refusal comes from a single
 * difference.
 */
#include "old/server/api/schemas.hpp"

#include <gtest/gtest.h>

#include "old/jsonutil/jsonschema/schema.hpp"

namespace korvala::old::server::api {
namespace {

namespace jsonschema = old::jsonutil::jsonschema;

// A schema that doesn't compile marks the test as failed and yields a default Schema, so the
// remaining checks still run without touching a missing result.
jsonschema::Schema Compiled(const openapi::Schema& schema) {
  auto compiled = jsonschema::Compile("schema", schema.ToJSONValue());
  EXPECT_TRUE(compiled) << compiled.error().Message();
  return compiled ? *compiled : jsonschema::Schema();
}

// Text that isn't JSON fails the test here; otherwise a typing slip in an invalid case could pass
// for a correct refusal.
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

struct Case {
  // Only a pointer is kept, so the text must live until Check returns.
  const char* value;  // JSON text
  bool valid;
};

void Check(const openapi::Schema& schema, const std::vector<Case>& cases) {
  auto compiled = Compiled(schema);
  for (const auto& c : cases) EXPECT_EQ(compiled.IsValid(J(c.value)), c.valid) << c.value;
}

TEST(SharedSchemas, Subject) {
  // The values are JSON texts, so strings carry their own quotes inside the raw literal. The bare
  // 42 shows that the type is checked as well as the pattern.
  Check(SubjectSchema(), {{R"("/")", true},
                          {R"("/some/subject")", true},
                          {R"("/some/subject/")", true},
                          {R"("some/subject")", false},
                          {R"("/some//subject")", false},
                          {R"("/some subject")", false},
                          {R"(42)", false}});
}

TEST(SharedSchemas, EventType) {
  // "c.example.event" fails on its one-letter first label. "comXexample.event" guards the escaped
  // dot: with a plain "." in the pattern the X would count as a separator and the value would
  // pass.
  Check(EventTypeSchema(), {{R"("com.example.event-type")", true},
                            {R"("io.korvala.api.ping-received")", true},
                            {R"("com.example")", false},
                            {R"("c.example.event")", false},
                            {R"("com_example_event")", false},
                            {R"("comXexample.event")", false}});
}

TEST(SharedSchemas, TraceContext) {
  // The refused values each differ from the valid one in a single part: the flags, the case of the
  // digits, or the version.
  Check(TraceParentSchema(), {{R"("00-4bf92f3577b34da6a3ce929d0e0e4736-4bf92f3577b34da6-01")", true},
                              {R"("00-4bf92f3577b34da6a3ce929d0e0e4736-4bf92f3577b34da6-00")", true},
                              {R"("00-4bf92f3577b34da6a3ce929d0e0e4736-4bf92f3577b34da6-02")", false},
                              {R"("00-4BF92F3577B34DA6A3CE929D0E0E4736-4bf92f3577b34da6-01")", false},
                              {R"("01-4bf92f3577b34da6a3ce929d0e0e4736-4bf92f3577b34da6-01")", false}});
  Check(TraceStateSchema(), {{R"("some-number=31092,some-string=foo")", true},
                             {R"("a=b")", true},
                             {R"("a=b, c=d")", false},
                             {R"("A=b")", false},
                             {R"("a=")", false}});
}

TEST(SharedSchemas, SchemaDocument) {
  // The second document has a "required" list that the schema doesn't name, so it passes only
  // while the object stays open.
  Check(SchemaDocumentSchema(), {{R"({"type":"object","properties":{}})", true},
                                 {R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})", true},
                                 {R"({"type":"object"})", false},
                                 {R"({"type":"array","properties":{}})", false},
                                 {R"({"type":"object","properties":[]})", false}});
}

TEST(SharedSchemas, EventWithHashAndLines) {
  const std::string hash(64, 'a');
  // Has no traceparent or tracestate, so the first check also shows that both are optional. The
  // odd source shows that "format" is not enforced.
  std::string event = R"({"data":{"x":1},"datacontenttype":"application/json","hash":")" + hash +
                      R"(","id":"0","predecessorhash":")" + hash +
                      R"(","source":"not a uri but format is an annotation","specversion":"1.0","subject":"/a","time":"2025-01-01T00:00:00Z","type":"com.example.thing"})";
  auto eventSchema = Compiled(EventWithHashSchema());
  EXPECT_TRUE(eventSchema.IsValid(J(event)));
  std::string withExtra = event;
  // Position 1 is just behind the opening brace, so the text stays valid JSON and only the unknown
  // member can cause the refusal.
  withExtra.insert(1, R"("extra":1,)");
  EXPECT_FALSE(eventSchema.IsValid(J(withExtra)));

  // An event stored without data reads back with null; an array is no data.
  std::string withoutData = event;
  // 7 is the length of {"x":1}.
  withoutData.replace(withoutData.find(R"({"x":1})"), 7, "null");
  EXPECT_TRUE(eventSchema.IsValid(J(withoutData)));
  std::string arrayData = event;
  arrayData.replace(arrayData.find(R"({"x":1})"), 7, "[1]");
  EXPECT_FALSE(eventSchema.IsValid(J(arrayData)));
  EXPECT_FALSE(Compiled(EventDataSchema()).IsValid(J("null")));  // what a client writes

  // The joined strings are temporaries, but they last until the end of this full expression, so
  // the pointers are good for the whole call.
  Check(EventLineSchema(), {{(R"({"type":"event","payload":)" + event + "}").c_str(), true},
                            {R"({"type":"event","payload":{}})", false}});
  // Backups carry the event and its hash side by side.
  std::string stored = event;
  // Cuts out 8 characters for "hash":" itself, the 64 digits, and 2 for the closing quote and
  // comma. The search can't hit "predecessorhash", because there no quote stands right before
  // "hash".
  stored.replace(stored.find(R"("hash":")"), 8 + 64 + 2, "");
  std::string item = R"({"type":"event","payload":{"event":)" + stored + R"(,"hash":")" + hash + R"("}})";
  Check(StoreItemLineSchema(), {{item.c_str(), true},
                                {(R"({"type":"event","payload":)" + event + "}").c_str(), false}});
  Check(ErrorLineSchema(), {{R"({"type":"error","payload":{"error":"x"}})", true},
                            {R"({"type":"error","payload":{"error":""}})", false},
                            {R"({"type":"heartbeat","payload":{"error":"x"}})", false}});
  Check(HeartbeatLineSchema(), {{R"({"type":"heartbeat","payload":{}})", true},
                                {R"({"type":"heartbeat","payload":{"a":1}})", false},
                                {R"({"type":"heartbeat"})", false}});
  // The accepted line has no "schema", the refused one no "isPhantom": only the latter is
  // required.
  Check(EventTypeLineSchema(),
        {{R"({"type":"eventType","payload":{"eventType":"com.example.thing","isPhantom":false}})", true},
         {R"({"type":"eventType","payload":{"eventType":"com.example.thing"}})", false}});
  Check(SchemaLineSchema(),
        {{R"({"type":"schema","payload":{"eventType":"com.example.thing","schema":{"type":"object","properties":{}}}})",
          true},
         {R"({"type":"schema","payload":{"eventType":"com.example.thing"}})", false}});
}

}  // namespace
}  // namespace korvala::old::server::api
