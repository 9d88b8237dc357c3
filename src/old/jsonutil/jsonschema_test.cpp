/*
 * Checks schema compilation and the message built from validation failures. Compilation returns
 * either a schema or an error, and a compiled schema reports validation through an Error that is
 * nil when the value fits. The later tests pass such Errors on to GetValidationErrorMessage.
 */
#include "old/jsonutil/jsonschema.hpp"

#include <gtest/gtest.h>

namespace korvala::old::jsonutil {
namespace {

// Dereferences the parse result unchecked, so pass only text known to be valid JSON.
json::Value J(std::string_view text) { return *json::Parse(text); }

TEST(CompileJSONSchema, CompilesDraft202012WithoutAssertingFormat) {
  auto schema = CompileJSONSchema("eventType__io.korvala.test",
                                  R"({"type": "object", "properties": {"at": {"type": "string", "format": "date"}},
                                      "prefixItems": [true]})");
  ASSERT_TRUE(schema.has_value()) << schema.error().Message();
  EXPECT_EQ(schema->Name(), "eventType__io.korvala.test");
  EXPECT_TRUE(schema->Validate(J(R"({"at": "not a date"})")).IsNil());
  EXPECT_FALSE(schema->Validate(J(R"({"at": 5})")).IsNil());
}

TEST(CompileJSONSchema, TextThatIsNotJSONFails) {
  // The trailing comma after "object" is what makes this text invalid.
  auto schema = CompileJSONSchema("eventType__io.korvala.test", R"({"type": "object",})");
  ASSERT_FALSE(schema.has_value());
  EXPECT_NE(schema.error().Message().find("is not valid JSON"), std::string::npos) << schema.error().Message();
}

TEST(JSONSchemaErrorMessage, JoinsTheTopLevelFailures) {
  auto schema = CompileJSONSchema("s", R"({"properties": {"a": {"type": "string"}}, "required": ["b"]})");
  ASSERT_TRUE(schema.has_value());
  Error err = schema->Validate(J(R"({"a": 1})"));
  // Two failures are joined by ", ": the one at the root has no path, the one inside the value
  // starts with /a.
  const std::string expected = R"(missing property "b", /a: expected string, but got integer)";
  EXPECT_EQ(GetValidationErrorMessage(err), expected);
  // The store wraps the failure before it reaches the caller.
  EXPECT_EQ(GetValidationErrorMessage(Wrap(err, "failed while running the transactions executor")), expected);
}

TEST(JSONSchemaErrorMessage, OtherErrorsAreUnknown) {
  // Wording that resembles a validation failure is not enough to be recognised as one.
  EXPECT_EQ(GetValidationErrorMessage(Error::New("jsonschema validation failed")), "unknown error");
  EXPECT_EQ(GetValidationErrorMessage(Error()), "unknown error");
}

}  // namespace
}  // namespace korvala::old::jsonutil
