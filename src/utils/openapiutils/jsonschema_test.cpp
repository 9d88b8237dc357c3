/*
 * Compiles schemas through ParseJSONSchema and checks its three outcomes: a usable schema, an
 * empty one for an object that cannot be encoded, and a stopped process for one that does not
 * compile. The usable schema is then tried on request bodies that sit just inside or just outside
 * its patterns.
 */
#include "utils/openapiutils/jsonschema.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace korvala::utils::openapiutils {
namespace {

// The parse result is dereferenced unchecked, so the text must be valid JSON.
json::Value J(std::string_view text) { return *json::Parse(text); }

// A request body in the style of the API's shared schemas: anchored RE2 patterns, unlisted keys refused.
const json::Value kEventBody = J(R"({
  "type": "object",
  "properties": {
    "subject": {"type": "string", "pattern": "^/([0-9A-Za-z_-]+/)*([0-9A-Za-z_-]+/?)?$", "examples": ["/some/subject"]},
    "type": {"type": "string", "pattern": "^[0-9A-Za-z_-]{2,}\\.([0-9A-Za-z_-]+\\.)+[0-9A-Za-z_-]+$"},
    "traceparent": {"type": "string", "pattern": "^00-([a-f0-9]{32})-([a-f0-9]{16})-(0[01])$"},
    "source": {"type": "string", "format": "uri", "description": "where the event comes from"}
  },
  "required": ["subject", "type"],
  "additionalProperties": false
})");

TEST(ParseJSONSchema, CompilesRequestBodySchemas) {
  old::jsonutil::Schema schema = ParseJSONSchema(kEventBody);
  ASSERT_FALSE(schema.IsNil());
  EXPECT_EQ(schema.Name(), "schema");

  // The type needs a first part of at least two characters and at least two dots: "com.example"
  // has one dot, "c.example.event-type" starts too short, and underscores do not stand in for
  // dots. In the subject, "//" fails because each segment needs a character. The traceparent takes
  // lowercase hex only and must end in 00 or 01, so 02 is refused.
  const struct {
    const char* body;
    bool valid;
  } cases[] = {
      {R"({"subject": "/", "type": "com.example.event-type"})", true},
      {R"({"subject": "/some/subject", "type": "com.example.event-type"})", true},
      {R"({"subject": "/some/subject/", "type": "com.example.event-type", "source": "not a uri"})", true},
      {R"({"subject": "some/subject", "type": "com.example.event-type"})", false},
      {R"({"subject": "/some//subject", "type": "com.example.event-type"})", false},
      {R"({"subject": "/some subject", "type": "com.example.event-type"})", false},
      {R"({"subject": "/", "type": "com.example"})", false},
      {R"({"subject": "/", "type": "c.example.event-type"})", false},
      {R"({"subject": "/", "type": "com_example_event-type"})", false},
      {R"({"subject": "/", "type": "com.example.x", "traceparent": "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"})", true},
      {R"({"subject": "/", "type": "com.example.x", "traceparent": "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-02"})", false},
      {R"({"subject": "/", "type": "com.example.x", "traceparent": "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"})", false},
      {R"({"subject": "/", "type": "com.example.x", "extra": 1})", false},
  };
  // The body with "not a uri" as its source is still valid: "format" does not reject values here.
  for (const auto& c : cases) EXPECT_EQ(schema.IsValid(J(c.body)), c.valid) << c.body;
}

TEST(ParseJSONSchema, AnObjectThatCannotBeEncodedGivesNoSchema) {
  json::Object object;
  // NaN has no JSON form, so encoding fails before the compiler is reached.
  object.Set("maximum", std::nan(""));
  EXPECT_TRUE(ParseJSONSchema(json::Value(std::move(object))).IsNil());
}

TEST(ParseJSONSchemaDeathTest, ABuiltInSchemaThatDoesNotCompileStopsTheProcess) {
  // This style runs the test binary afresh for the dying statement instead of carrying on in a
  // bare fork, which is fragile once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // "strng" names no JSON type. The pattern is matched against the child's stderr, so both the
  // fixed prefix and the compiler's own reason must appear.
  EXPECT_DEATH(ParseJSONSchema(J(R"({"type": "strng"})")), "a built-in JSON schema does not compile: .*type must name");
}

}  // namespace
}  // namespace korvala::utils::openapiutils
