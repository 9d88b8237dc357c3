/*
 * Pins down what the records write by comparing exact JSON strings, in which the order of members
 * counts. The trees are encoded with EncodeJSON even for the YAML form, because the Form passed to
 * ToNode decides which members exist, not the syntax. The last test goes one step further and
 * compiles a schema from the same records, then checks which request bodies it accepts.
 */
#include "cmd/server/openapi/model.hpp"

#include <gtest/gtest.h>

#include "utils/openapiutils/jsonschema.hpp"

namespace korvala::cmd::server::openapi {
namespace {

TEST(Model, AnEmptyObjectSchemaNamesItsPropertiesOnlyInJSON) {
  JSONSchemaObject empty = NewJSONSchemaObject({}, {});
  EXPECT_EQ(empty.ToNode(Form::kJSON).EncodeJSON(),
            R"({"type":"object","properties":{},"required":[],"additionalProperties":false})");
  EXPECT_EQ(empty.ToNode(Form::kYAML).EncodeJSON(), R"({"type":"object","additionalProperties":false})");
}

TEST(Model, FieldsInModelOrderPropertiesSorted) {
  // "zeta" is listed first but written after "alpha", because the properties are kept in a sorted
  // map.
  JSONSchemaObject o = NewJSONSchemaObject(
      {{"zeta", NewJSONSchemaString().WithMinLength(1).WithPattern("^a$")}, {"alpha", NewJSONSchemaInteger()}},
      {"zeta"});
  EXPECT_EQ(o.ToNode(Form::kJSON).EncodeJSON(),
            R"({"type":"object","properties":{"alpha":{"type":"integer"},"zeta":{"type":"string","minLength":1,)"
            R"("pattern":"^a$"}},"required":["zeta"],"additionalProperties":false})");
}

TEST(Model, BuildersLeaveTheOriginalUntouched) {
  // Being const, the shared schema can only be refined through copies; the copy has to carry the
  // pattern over as well as gain the description.
  const JSONSchemaString shared = NewJSONSchemaString().WithPattern("^x$");
  JSONSchemaString described = shared.WithDescription("for one endpoint");
  EXPECT_FALSE(shared.Description.has_value());
  EXPECT_EQ(described.Description, "for one endpoint");
  EXPECT_EQ(described.Pattern, "^x$");
}

TEST(Model, OperationsLeaveOutWhatIsEmpty) {
  Operation op;
  op.Summary = "Pings the server.";
  op.Tags = {"Status"};
  op.Responses = StandardResponses({"503"});
  op.Responses["200"] = Response{"The server is available."};
  // The empty "security" list is expected in the output, while the request body and parameters
  // that were never set leave no key behind.
  EXPECT_EQ(op.ToNode(Form::kYAML).EncodeJSON(),
            R"({"summary":"Pings the server.","tags":["Status"],"security":[],"responses":{"200":)"
            R"({"description":"The server is available."},"503":{"description":"The server is currently not available.",)"
            R"("content":{"text/plain":{"schema":{"type":"string","minLength":1,"description":"The error."}}}}}})");
  op.Security_ = BearerSecurity();
  EXPECT_NE(op.ToNode(Form::kYAML).EncodeJSON().find(R"("security":[{"BearerAuth":[]}])"), std::string::npos);
}

TEST(Model, LiteralsAndConstants) {
  json::Object literal;
  literal.Set("type", "object");
  // Converts implicitly from a JSON object, the way a literal schema is passed wherever a Schema
  // is expected.
  Schema s = literal;
  EXPECT_EQ(s.ToNode(Form::kJSON).EncodeJSON(), R"({"type":"object"})");
  EXPECT_EQ(JSONSchemaConst{json::Value("1.0")}.ToNode(Form::kJSON).EncodeJSON(), R"({"const":"1.0"})");
  // The default constant is null, which counts as unset.
  EXPECT_EQ(JSONSchemaConst{}.ToNode(Form::kJSON).EncodeJSON(), "{}");
  EXPECT_EQ(NewJSONSchemaStringEnum({"asc", "desc"}).WithDefault("asc").ToNode(Form::kJSON).EncodeJSON(),
            R"({"type":"string","enum":["asc","desc"],"default":"asc"})");
}

}  // namespace
}  // namespace korvala::cmd::server::openapi

namespace korvala::cmd::server::openapi {
namespace {

// The request-body schemas are compiled from the same records the document shows.
TEST(Model, ParseJSONSchemaCompilesTheModelsJSONForm) {
  JSONSchemaObject payload = NewJSONSchemaObject({}, {});  // JSON names its empty properties and required list
  // Only eventId is required. The payload allows no members at all, and items needs at least one
  // integer of 1 or more; the cases below break these rules one at a time.
  JSONSchemaObject body = NewJSONSchemaObject(
      {
          {"eventId", NewJSONSchemaString().WithPattern("^\\d+$")},
          {"order", NewJSONSchemaStringEnum({"chronological", "antichronological"})},
          {"payload", payload},
          {"items", NewJSONSchemaArray(NewJSONSchemaInteger().WithMinimum(1)).WithMinItems(1)},
      },
      {"eventId"});
  old::jsonutil::Schema schema = utils::openapiutils::ParseJSONSchema(Schema(body));
  // Fatal, so that no body is validated against a schema that failed to compile.
  ASSERT_FALSE(schema.IsNil());
  const struct {
    const char* body;
    bool valid;
  } cases[] = {
      {R"({"eventId": "17"})", true},
      {R"({"eventId": "17", "order": "chronological", "payload": {}, "items": [1, 2]})", true},
      {R"({"eventId": "seventeen"})", false},
      {R"({"order": "chronological"})", false},
      {R"({"eventId": "1", "order": "sideways"})", false},
      {R"({"eventId": "1", "payload": {"extra": true}})", false},  // additional properties not allowed
      {R"({"eventId": "1", "items": []})", false},
      {R"({"eventId": "1", "items": [0]})", false},
      {R"({"eventId": "1", "unlisted": 1})", false},
  };
  // The parse result is used without a check, so every body in the table must be well-formed JSON;
  // the invalid ones break the schema, not the syntax. The body is printed on failure to show
  // which case it was.
  for (const auto& c : cases) EXPECT_EQ(schema.IsValid(*json::Parse(c.body)), c.valid) << c.body;
}

}  // namespace
}  // namespace korvala::cmd::server::openapi
