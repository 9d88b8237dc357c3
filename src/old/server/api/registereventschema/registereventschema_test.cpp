/*
 * Sends requests through the real handler to a fake store and checks the answer, what was stored
 * and which ids were drawn. The fixture owns store, counter and endpoint, so successive posts
 * within a test share one id sequence. Its fake store records each call and returns storeErr,
 * which a test can change between requests. A last test calls RequestBody::Validate directly,
 * without the request schema in front of it.
 */
#include "old/server/api/registereventschema/registereventschema.hpp"

#include <gtest/gtest.h>

#include "cmd/server/api/ping/ping.hpp"
#include "http/recorder.hpp"
#include "old/jsonutil/jsonschema/schema.hpp"
#include "old/server/api/fake_store.hpp"
#include "old/storage/errors.hpp"

namespace korvala::old::server::api::registereventschema {
namespace {

using cmd::server::api::ResponseEventIDCounter;

struct Registered {
  std::string type, schema;
};

class RegisterEventSchemaTest : public ::testing::Test {
 protected:
  RegisterEventSchemaTest() {
    // Records the call even when it returns an error, so an empty list proves that the store was
    // not reached. storeErr is read at the time of each call.
    store.registerSchema = [this](const event::Type& type, std::string schema) {
      registered.push_back({type.String(), std::move(schema)});
      return storeErr;
    };
  }

  http::ResponseRecorder Post(std::string body) {
    http::ResponseRecorder w;
    auto r = http::NewRequest("POST", "/api/v1/register-event-schema", std::move(body));
    endpoint->Handler()(w, r);
    return w;
  }

  testing::FakeStore store;
  Error storeErr;
  std::vector<Registered> registered;
  ResponseEventIDCounter counter;
  // Must stay below store and counter: members are initialized in the order of their declaration,
  // and the endpoint keeps pointers to both.
  std::unique_ptr<Endpoint> endpoint = NewEndpoint(store, 102400, counter);
};

TEST_F(RegisterEventSchemaTest, StoresTheCompactSortedSchemaAndAnswersWithIt) {
  auto w = Post(R"({"eventType": "com.example.event-type",
                    "schema": {"type": "object", "properties": {"a": {"type": "string", "pattern": "<&>"}},
                               "required": ["a"]}})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/json");
  const std::string stored =
      R"({"properties":{"a":{"pattern":"\u003c\u0026\u003e","type":"string"}},"required":["a"],"type":"object"})";
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].type, "com.example.event-type");
  EXPECT_EQ(registered[0].schema, stored);

  // The answer is compared in two pieces, up to the opening quote of the time and from its closing
  // quote on, because the time differs with each run.
  EXPECT_TRUE(w.body.starts_with(
      R"({"specversion":"1.0","type":"io.korvala.api.event-schema-registered","source":"https://korvala.io","id":"0","time":")"))
      << w.body;
  EXPECT_TRUE(w.body.ends_with(
      R"(","subject":"/api/v1/register-event-schema","datacontenttype":"application/json","data":{"eventType":"com.example.event-type","schema":)" +
      stored + "}}"))
      << w.body;

  // The answer matches the schema the OpenAPI document publishes for it.
  auto schema = endpoint->OpenAPIOperation().Responses.at("200").Content_.ApplicationJSON->Schema_.ToJSONValue();
  auto compiled = jsonutil::jsonschema::Compile("schema", schema);
  ASSERT_TRUE(compiled) << compiled.error().Message();
  // Validate returns an error, so false means that the answer fits the schema.
  EXPECT_FALSE(compiled->Validate(*json::Parse(w.body))) << w.body;
}

TEST_F(RegisterEventSchemaTest, DrawsIdsFromTheCounterSharedWithPingOnlyOnSuccess) {
  // Built on the fixture's counter, so pings and registrations draw from the same sequence.
  auto ping = cmd::server::api::ping::NewEndpoint(counter);
  // Expects a JSON object with a string "id"; nothing is checked before the dereferences.
  auto id = [](const std::string& body) { return json::Parse(body)->Find("id")->AsString(); };
  const std::string body = R"({"eventType":"com.example.event-type","schema":{"type":"object","properties":{}}})";

  EXPECT_EQ(id(Post(body).body), "0");
  http::ResponseRecorder pinged;
  auto r = http::NewRequest("GET", "/api/v1/ping");
  ping->Handler()(pinged, r);
  EXPECT_EQ(id(pinged.body), "1");
  // The refused request must leave the counter alone. The ids run 0 for the first registration, 1
  // for the ping, none for the conflict and 2 for the next success.
  storeErr = storage::NewSchemaConflictsError(storage::SchemaAlreadyExistsError);
  EXPECT_EQ(Post(body).status, 409);
  storeErr = Error();
  EXPECT_EQ(id(Post(body).body), "2");
}

TEST_F(RegisterEventSchemaTest, RefusesBadRequestsBeforeTheStore) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    // An empty text matches every answer, because find returns 0 for it, so such a case checks
    // only the status and the content type.
    std::string text;  // a part of the answer
  };
  // A bare member without braces, so that each case can build its own object around it. "{" + ok +
  // "}" is the body that lacks a schema.
  const std::string ok = R"("eventType":"com.example.event-type")";
  for (const Case& c : std::vector<Case>{
           {"empty body", "", 400, "request body must not be empty"},
           {"not JSON", "{", 400, ""},
           {"type without dots", R"({"eventType":"nodots","schema":{"type":"object","properties":{}}})", 400,
            "malformed event type"},
           {"two-part type", R"({"eventType":"com.example","schema":{"type":"object","properties":{}}})", 400,
            "malformed event type"},
           {"schema of an array", "{" + ok + R"(,"schema":{"type":"array","properties":{}}})", 400,
            "jsonschema validation failed"},
           {"schema without properties", "{" + ok + R"(,"schema":{"type":"object"}})", 400,
            "jsonschema validation failed"},
           {"schema not an object", "{" + ok + R"(,"schema":"x"})", 400, "cannot unmarshal string"},
           {"missing schema", "{" + ok + "}", 400, "jsonschema validation failed"},
           {"extra member", "{" + ok + R"(,"schema":{"type":"object","properties":{}},"x":1})", 400,
            "jsonschema validation failed"},
           {"pattern that is no expression",
            "{" + ok + R"(,"schema":{"type":"object","properties":{"a":{"type":"string","pattern":"(["}}}})", 400,
            "pattern"},
           {"reference to a local file",
            "{" + ok + R"(,"schema":{"type":"object","properties":{"a":{"$ref":"file:///etc/passwd"}}}})", 400,
            "only references within the schema are followed"},
           {"reference to a loopback port",
            "{" + ok + R"(,"schema":{"type":"object","properties":{"a":{"$ref":"http://127.0.0.1:9/s.json"}}}})", 400,
            "only references within the schema are followed"},
           {"relative reference against a remote id",
            "{" + ok +
                R"(,"schema":{"$id":"http://127.0.0.1:9/","type":"object","properties":{"a":{"$ref":"other.json"}}}})",
            400, "only references within the schema are followed"},
           {"too large", "{" + ok + R"(,"schema":{"type":"object","properties":{},"x":")" + std::string(102400, 'x') + "\"}}",
            413, ""},
       }) {
    // Names the case in the output of a failed check, since all cases share the same lines.
    SCOPED_TRACE(c.name);
    auto w = Post(c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(w.body.find(c.text), std::string::npos) << w.body;
  }
  // Checked once after the loop: not one of the cases may have reached the store.
  EXPECT_TRUE(registered.empty());
}

TEST_F(RegisterEventSchemaTest, AnswersStoreErrorsByCategory) {
  const std::string body = R"({"eventType":"com.example.event-type","schema":{"type":"object","properties":{}}})";
  struct Case {
    Error err;
    int status;
    std::string text;
  };
  // The first two errors reach the client with their text. The third is answered with nothing but
  // a line feed, so "disk on fire" stays out of the response.
  for (const Case& c : std::vector<Case>{
           {storage::NewSchemaConflictsError(storage::SchemaAlreadyExistsError), 409,
            "schema conflict: schema already exists\n"},
           {storage::NewOperationModeConflictsError(Error::New("store is read-only")), 503,
            "the current operation mode conflicts with the given request: store is read-only\n"},
           {storage::NewUnexpectedError(Error::New("disk on fire")), 500, "\n"},
       }) {
    // The lambda in the fixture reads this member, so setting it decides how the next post ends.
    storeErr = c.err;
    auto w = Post(body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.text);
  }
}

TEST(RegisterEventSchemaRequestBody, ValidateWantsAnObjectSchemaThatCompiles) {
  RequestBody body;
  body.Schema.Set("type", "object");
  // An Error converts to true when it is set, so false means the schema was accepted.
  EXPECT_FALSE(body.Validate());
  body.Schema.Set("type", "string");
  EXPECT_EQ(body.Validate().Message(), "event data needs to be of type 'object'");
  // Having no type at all is refused with the same message as having the wrong one.
  body.Schema.Erase("type");
  EXPECT_EQ(body.Validate().Message(), "event data needs to be of type 'object'");
  body.Schema.Set("type", "object");
  // The type is right again, but minProperties has to be a number, so this time it is compiling
  // the schema that fails.
  body.Schema.Set("minProperties", "two");
  EXPECT_TRUE(body.Validate());
}

}  // namespace
}  // namespace korvala::old::server::api::registereventschema
