#include "cmd/server/openapi/model.hpp"

#include <gtest/gtest.h>

namespace korvala::cmd::server::openapi {
namespace {

TEST(Model, AnEmptyObjectSchemaNamesItsPropertiesOnlyInJSON) {
  JSONSchemaObject empty = NewJSONSchemaObject({}, {});
  EXPECT_EQ(empty.ToNode(Form::kJSON).EncodeJSON(),
            R"({"type":"object","properties":{},"required":[],"additionalProperties":false})");
  EXPECT_EQ(empty.ToNode(Form::kYAML).EncodeJSON(), R"({"type":"object","additionalProperties":false})");
}

TEST(Model, FieldsInModelOrderPropertiesSorted) {
  JSONSchemaObject o = NewJSONSchemaObject(
      {{"zeta", NewJSONSchemaString().WithMinLength(1).WithPattern("^a$")}, {"alpha", NewJSONSchemaInteger()}},
      {"zeta"});
  EXPECT_EQ(o.ToNode(Form::kJSON).EncodeJSON(),
            R"({"type":"object","properties":{"alpha":{"type":"integer"},"zeta":{"type":"string","minLength":1,)"
            R"("pattern":"^a$"}},"required":["zeta"],"additionalProperties":false})");
}

TEST(Model, BuildersLeaveTheOriginalUntouched) {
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
  EXPECT_EQ(op.ToNode(Form::kYAML).EncodeJSON(),
            R"({"summary":"Pings the server.","tags":["Status"],"security":[],"responses":{"200":)"
            R"({"description":"The server is available."},"503":{"description":"The server is currently not available."}}})");
  op.Security_ = BearerSecurity();
  EXPECT_NE(op.ToNode(Form::kYAML).EncodeJSON().find(R"("security":[{"BearerAuth":[]}])"), std::string::npos);
}

TEST(Model, LiteralsAndConstants) {
  json::Object literal;
  literal.Set("type", "object");
  Schema s = literal;
  EXPECT_EQ(s.ToNode(Form::kJSON).EncodeJSON(), R"({"type":"object"})");
  EXPECT_EQ(JSONSchemaConst{json::Value("1.0")}.ToNode(Form::kJSON).EncodeJSON(), R"({"const":"1.0"})");
  EXPECT_EQ(JSONSchemaConst{}.ToNode(Form::kJSON).EncodeJSON(), "{}");
  EXPECT_EQ(NewJSONSchemaStringEnum({"asc", "desc"}).WithDefault("asc").ToNode(Form::kJSON).EncodeJSON(),
            R"({"type":"string","enum":["asc","desc"],"default":"asc"})");
}

}  // namespace
}  // namespace korvala::cmd::server::openapi
