/*
 * Exercises the schema compiler and validator through their public calls, from JSON text to
 * verdict, failure list or compile error. Small helpers parse values, compile schemas that have to
 * be accepted, and pull the failures out of a returned error; most tests then run a table of cases
 * through them. The first groups pin down exact messages, locations and number semantics, the next
 * ones what compiles and what does not. The last ones press on the limits: cycles, deep nesting,
 * long reference chains, costly patterns and many threads sharing one schema.
 */
#include "old/jsonutil/jsonschema/schema.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace korvala::old::jsonutil::jsonschema {
namespace {

// The parser's depth limit is raised well above the 20000 or so levels used below, so that deep
// input reaches the schema code instead of failing here. Text that does not parse marks the test
// as failed and yields a default value.
json::Value J(std::string_view text) {
  auto v = json::Parse(text, json::ParseOptions{.maxDepth = 100000});
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();  // moved: copying a deep value would recurse
}

// A failed compile is recorded and yields a nil Schema, which refuses every value, so the test can
// go on without dereferencing an empty result. The text after << is evaluated only when the check
// fails, so error() is not called on a result that holds a schema.
Schema MustCompile(std::string_view text) {
  auto schema = Compile("test", text);
  EXPECT_TRUE(schema.has_value()) << text << ": " << schema.error().Message();
  return schema ? *schema : Schema();
}

// An empty list means that the value matched, or that the error carried no ValidationFailure. The
// failure belongs to err, so the list is copied out before err goes out of scope.
std::vector<ValidationError> Failures(const Schema& schema, const json::Value& value) {
  Error err = schema.Validate(value);
  const ValidationFailure* failure = AsValidationFailure(err);
  return failure ? failure->errors : std::vector<ValidationError>{};
}

// Nested("[", "1", "]", 2) gives [[1]]; a depth of 0 gives the inner text alone. The loops let it
// build texts thousands of levels deep without recursing itself.
std::string Nested(std::string_view open, std::string_view inner, std::string_view close, int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

// ---- Messages and locations -------------------------------------------------------------------

struct MessageCase {
  // Schema and value are JSON text. Both locations are JSON Pointers, with "" standing for the
  // value as a whole, and the message is compared in full.
  const char* schema;
  const char* value;
  const char* instanceLocation;
  const char* keywordLocation;
  const char* message;
};

// Every case must yield exactly one failure, even where several names are at fault: two missing
// properties share one message. Names of types and missing properties are listed in sorted order,
// not in the schema's, so ["b","a"] is reported as "a", "b".
TEST(JSONSchemaMessages, NameWhatFailedAndWhere) {
  // Some cases fix less obvious rules. Lengths count code points, so "héllo" is 5 long although it
  // takes 6 bytes in UTF-8. The numbers 1 and 1.0 are equal items. In a pointer, / is written ~1
  // and ~ is written ~0, and a $ref adds its own step to the keyword location.
  const MessageCase cases[] = {
      {R"({"type":"string"})", "5", "", "/type", "expected string, but got integer"},
      {R"({"type":["string","null"]})", "1.5", "", "/type", "expected null or string, but got number"},
      {R"({"properties":{"a":{"type":"integer"}}})", R"({"a":"x"})", "/a", "/properties/a/type",
       "expected integer, but got string"},
      {R"({"required":["b","a"]})", R"({"c":1})", "", "/required", R"(missing properties "a", "b")"},
      {R"({"properties":{"a":true},"additionalProperties":false})", R"({"a":1,"x":2,"y":3})", "",
       "/additionalProperties", R"(properties "x", "y" are not allowed)"},
      {R"({"properties":{"a":false}})", R"({"a":1})", "", "/properties/a", R"(property "a" is not allowed)"},
      {R"({"unevaluatedProperties":false,"properties":{"a":true}})", R"({"a":1,"b":2})", "",
       "/unevaluatedProperties", R"(property "b" is not allowed)"},
      {R"({"pattern":"^\\d+$"})", R"("12a")", "", "/pattern", R"("12a" does not match the pattern "^\\d+$")"},
      {R"({"maxLength":4})", R"("héllo")", "", "/maxLength", "length 5 is greater than the maximum length 4"},
      {R"({"minLength":3})", R"("日本")", "", "/minLength", "length 2 is less than the minimum length 3"},
      {R"({"enum":["a",1,null]})", R"("b")", "", "/enum", R"(value must be one of "a", 1, null)"},
      {R"({"const":{"k":[1,2]}})", R"({"k":[1]})", "", "/const", R"(value must be {"k":[1,2]})"},
      {R"({"minimum":5})", "3", "", "/minimum", "3 is less than the minimum 5"},
      {R"({"exclusiveMaximum":10})", "10", "", "/exclusiveMaximum", "10 is not less than 10"},
      {R"({"multipleOf":0.01})", "0.015", "", "/multipleOf", "0.015 is not a multiple of 0.01"},
      {R"({"items":{"type":"string"}})", R"(["a",2])", "/1", "/items/type", "expected string, but got integer"},
      {R"({"prefixItems":[true],"items":false})", "[1,2,3]", "", "/items", "array has 3 items, but only 1 is allowed"},
      {R"({"uniqueItems":true})", R"([1,{"a":1},1.0])", "", "/uniqueItems",
       "items 0 and 2 are equal, but items must be unique"},
      {R"({"contains":{"type":"string"}})", "[1,2]", "", "/contains", "no item matches the contains schema"},
      {R"({"contains":{"type":"string"},"maxContains":1})", R"(["a","b"])", "", "/maxContains",
       "2 items match the contains schema, more than the maximum of 1"},
      {R"({"dependentRequired":{"card":["billing"]}})", R"({"card":1})", "", "/dependentRequired",
       R"(property "card" requires property "billing", which is missing)"},
      {R"({"propertyNames":{"maxLength":3}})", R"({"toolong":1})", "", "/propertyNames",
       R"(invalid property name "toolong")"},
      {R"({"not":{"type":"null"}})", "null", "", "/not", "value must not match the schema of not"},
      {R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "5", "", "/oneOf",
       "value matches the alternatives 0 and 1 of oneOf, but must match exactly one"},
      {R"({"$defs":{"id":{"type":"string"}},"properties":{"a":{"$ref":"#/$defs/id"}}})", R"({"a":1})", "/a",
       "/properties/a/$ref/type", "expected string, but got integer"},
      {R"({"properties":{"a/b~c":{"type":"string"}}})", R"({"a/b~c":1})", "/a~1b~0c", "/properties/a~1b~0c/type",
       "expected string, but got integer"},
      {R"({"allOf":[true,false]})", "1", "", "/allOf/1", "no value is allowed here"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " with " + c.value);
    auto failures = Failures(MustCompile(c.schema), J(c.value));
    // An ASSERT, because the lines below index failures[0]; it ends the whole test, so later cases
    // do not run after a wrong count.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].instanceLocation, c.instanceLocation);
    EXPECT_EQ(failures[0].keywordLocation, c.keywordLocation);
    EXPECT_EQ(failures[0].message, c.message);
  }
}

TEST(JSONSchemaMessages, ListsEveryFailureInTheOrderChecked) {
  Schema schema = MustCompile(R"({
    "type": "object",
    "properties": {"a": {"type": "string"}, "n": {"minimum": 0}},
    "required": ["b"],
    "additionalProperties": false
  })");
  Error err = schema.Validate(J(R"({"a": 1, "c": true, "n": -1})"));
  ASSERT_TRUE(err);
  // The order is that of the checks, not of the value: c stands between a and n in the object, yet
  // its complaint comes last, because additionalProperties reports after the named properties.
  // Failures at the root have no location prefix, while those further down start with their
  // pointer, such as "/a: ".
  EXPECT_EQ(err.Message(),
            R"(jsonschema: value does not match schema "test": missing property "b"; /a: expected string, but got )"
            R"(integer; /n: -1 is less than the minimum 0; property "c" is not allowed)");
  EXPECT_EQ(Failures(schema, J(R"({"a": 1, "c": true, "n": -1})")).size(), 4u);
}

TEST(JSONSchemaMessages, AnyOfKeepsWhatEachAlternativeSaid) {
  Schema schema = MustCompile(R"({"anyOf": [{"type": "string"}, {"required": ["id"]}]})");
  auto failures = Failures(schema, J("{}"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].keywordLocation, "/anyOf");
  EXPECT_EQ(failures[0].message, "value does not match any alternative of anyOf: alternative 0: expected string, "
                                 "but got object; alternative 1: missing property \"id\"");
  // The causes form two levels: one entry per alternative, and below it the specific complaints of
  // that alternative. The index of the alternative is part of the keyword location, hence
  // /anyOf/1/required.
  ASSERT_EQ(failures[0].causes.size(), 2u);
  ASSERT_EQ(failures[0].causes[1].causes.size(), 1u);
  EXPECT_EQ(failures[0].causes[1].causes[0].keywordLocation, "/anyOf/1/required");
}

TEST(JSONSchemaMessages, FailureTravelsWithTheError) {
  Schema schema = MustCompile(R"({"type": "object"})");
  EXPECT_TRUE(schema.Validate(J("{}")).IsNil());

  Error err = schema.Validate(J("[]"));
  EXPECT_TRUE(Is(err, ErrValidationFailed));
  // Two layers of wrapping stand for callers that add context; the detail must still be found
  // through the chain.
  Error wrapped = Wrap(Wrap(err, "failed to write events"), "unexpected error");
  const ValidationFailure* failure = AsValidationFailure(wrapped);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->schemaName, "test");
  ASSERT_EQ(failure->errors.size(), 1u);
  EXPECT_EQ(failure->errors[0].message, "expected object, but got array");

  // An error with similar text but no detail gives nullptr, so the lookup does not depend on the
  // message.
  EXPECT_EQ(AsValidationFailure(Error::New("expected object")), nullptr);
  EXPECT_TRUE(Schema().Validate(J("{}")));  // no schema refuses rather than waving everything through
}

// ---- Numbers ----------------------------------------------------------------------------------

TEST(JSONSchemaNumbers, MultipleOfUsesTheDecimalValues) {
  // Plain division of doubles gets some of these wrong: 0.3 / 0.1 comes out as 2.9999999999999996,
  // and 1e308 / 0.5 overflows to infinity, yet both are multiples in decimal. Zero is a multiple
  // of any divisor, and the sign of the value does not matter.
  const struct {
    double value, divisor;
    bool multiple;
  } cases[] = {
      {0.0075, 0.0001, true}, {0.00751, 0.0001, false}, {4.5, 1.5, true},       {9.99, 0.01, true},
      {0.3, 0.1, true},       {10, 3, false},           {-9, 3, true},          {1e308, 0.5, true},
      {0, 7, true},           {1e-7, 1e-8, true},       {12345678.9, 0.1, true}, {1.5e-7, 1e-7, false},
  };
  for (const auto& c : cases) {
    // The schema is built from the double itself and handed to the overload that takes a parsed
    // value, so no number passes through text on its way from the table to the check.
    json::Object schema;
    schema.Set("multipleOf", c.divisor);
    auto compiled = Compile("test", json::Value(std::move(schema)));
    ASSERT_TRUE(compiled.has_value());
    EXPECT_EQ(compiled->IsValid(json::Value(c.value)), c.multiple) << c.value << " / " << c.divisor;
  }
}

// What counts is the value, not the spelling: 1.0 is an integer, and so is 1e300, though it is far
// beyond the range of a 64-bit integer. A string that holds digits is not a number.
TEST(JSONSchemaNumbers, IntegersAreNumbersWithoutFraction) {
  Schema schema = MustCompile(R"({"type": "integer"})");
  EXPECT_TRUE(schema.IsValid(J("1.0")));
  EXPECT_TRUE(schema.IsValid(J("-0")));
  EXPECT_TRUE(schema.IsValid(J("1e300")));
  EXPECT_FALSE(schema.IsValid(J("1.5")));
  EXPECT_FALSE(schema.IsValid(J("\"1\"")));
}

// ---- Compiling --------------------------------------------------------------------------------

TEST(JSONSchemaCompile, RefusesKeywordsOfTheWrongShape) {
  // The error column is a fragment that must occur somewhere in the message, so the wording around
  // it may change. The case under $defs/unused shows that a subschema is checked even when no
  // reference leads to it.
  const struct {
    const char* schema;
    const char* error;
  } cases[] = {
      {R"({"type":"strin"})", "type must name array, boolean, integer, null, number, object or string"},
      {R"({"type":["string","string"]})", "type names \"string\" twice"},
      {R"({"minLength":-1})", "minLength must be a non-negative integer, not -1"},
      {R"({"maxItems":1.5})", "maxItems must be a non-negative integer, not 1.5"},
      {R"({"required":["a","a"]})", "required must be an array of distinct strings"},
      {R"({"items":[{"type":"string"}]})", "a list of schemas for the first items is prefixItems"},
      {R"({"pattern":"("})", "invalid regular expression \"(\""},
      {R"({"pattern":"(?=a)b"})", "invalid regular expression"},
      {R"({"pattern":"(a)\\1"})", "invalid regular expression"},
      {R"({"patternProperties":{"[":{}}})", "invalid regular expression \"[\""},
      {R"({"allOf":[]})", "allOf must be a non-empty array of schemas"},
      {R"({"properties":{"a":3}})", "properties must hold schemas (objects or booleans), not number"},
      {R"({"$id":"http://example.com/s.json#part"})", "must not have a fragment"},
      {R"({"$anchor":"1x"})", "$anchor must be a name"},
      {R"({"multipleOf":0})", "multipleOf must be a number greater than 0"},
      {R"({"enum":3})", "enum must be an array"},
      {R"({"title":3})", "title must be a string"},
      {"5", "a schema must be an object or a boolean, not number"},
      {R"({"$ref":"#/$defs/missing"})", "$ref \"#/$defs/missing\" points to nothing"},
      {R"({"$ref":"#nope"})", "no anchor \"nope\""},
      {R"({"properties":{"a":{"type":"string"}},"$ref":"#/properties/a/type"})", "points to string, not to a schema"},
      {R"({"$defs":{"a":{"$id":"http://x.test/a"},"b":{"$id":"http://x.test/a"}}})",
       "more than one schema is identified as \"http://x.test/a\""},
      {R"({"$defs":{"unused":{"minLength":"3"}}})", "at \"#/$defs/unused/minLength\""},
      {R"({"$schema":3})", "$schema must be a string"},
  };
  // The explicit string_view selects the overload that parses text; the other one takes a value
  // that is already parsed.
  for (const auto& c : cases) {
    auto schema = Compile("test", std::string_view(c.schema));
    ASSERT_FALSE(schema.has_value()) << c.schema;
    EXPECT_NE(schema.error().Message().find(c.error), std::string::npos)
        << c.schema << " gave: " << schema.error().Message();
  }
}

TEST(JSONSchemaCompile, NamesTheSchemaAndTheKeyword) {
  auto schema = Compile("eventType__io.korvala.test", std::string_view(R"({"properties":{"a":{"minLength":-1}}})"));
  ASSERT_FALSE(schema.has_value());
  // The whole message is compared here: first the resource name, then the keyword as a pointer in
  // fragment form, then the complaint.
  EXPECT_EQ(schema.error().Message(), R"(jsonschema: invalid schema "eventType__io.korvala.test" at )"
                                      R"("#/properties/a/minLength": minLength must be a non-negative integer, not -1)");

  // The text breaks off after the colon, so the failure comes from parsing, and Compile has to
  // return it as an error like any other.
  auto text = Compile("x", std::string_view(R"({"type": )"));
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().Message().find("is not valid JSON"), std::string::npos) << text.error().Message();
}

TEST(JSONSchemaCompile, AnnotationsAndUnknownKeywordsAssertNothing) {
  Schema schema = MustCompile(R"({
    "$comment": "c", "title": "t", "description": "d", "examples": [1], "default": 5, "deprecated": true,
    "readOnly": false, "writeOnly": false, "format": "email", "contentMediaType": "application/json",
    "contentEncoding": "base64", "contentSchema": {"type": "object"}, "x-vendor": {"type": "integer"}
  })");
  // This string would fail if format, contentMediaType, contentEncoding or contentSchema were
  // enforced, or if the schema inside x-vendor were applied, since that one asks for an integer.
  EXPECT_TRUE(schema.IsValid(J(R"("not an e-mail address, not base64, not JSON")")));
}

TEST(JSONSchemaCompile, NeverReachesOutsideTheDocument) {
  const char* outside[] = {
      R"({"$ref": "http://127.0.0.1:8080/schema.json"})",
      R"({"properties": {"a": {"$ref": "http://169.254.169.254/latest/meta-data"}}})",
      R"({"$ref": "https://example.com/schema.json#/$defs/x"})",
      R"({"$ref": "file:///etc/passwd"})",
      R"({"$ref": "other.json"})",
      R"({"$id": "https://example.com/root.json", "$ref": "sibling.json"})",
      R"({"$dynamicRef": "https://example.com/meta.json#meta"})",
      R"({"$schema": "http://json-schema.org/draft-07/schema#"})",
  };
  for (const char* text : outside) {
    auto schema = Compile("test", std::string_view(text));
    ASSERT_FALSE(schema.has_value()) << text;
    // Checks the identity of the error and not its text, because callers tell this case apart with
    // Is.
    EXPECT_TRUE(Is(schema.error(), ErrExternalReference)) << text << ": " << schema.error().Message();
  }

  // Identifiers are names, not places: resources with http URIs inside the document resolve.
  Schema local = MustCompile(R"({
    "$id": "https://example.com/root.json",
    "$defs": {"id": {"$id": "types/id.json", "type": "string"}},
    "properties": {"a": {"$ref": "types/id.json"}, "b": {"$ref": "https://example.com/types/id.json"}}
  })");
  EXPECT_TRUE(local.IsValid(J(R"({"a": "x", "b": "y"})")));
  EXPECT_FALSE(local.IsValid(J(R"({"b": 1})")));
}

TEST(JSONSchemaCompile, TheBuiltInMetaSchemaResolves) {
  Schema meta = MustCompile(R"({"$schema": "https://json-schema.org/draft/2020-12/schema#",
                                "$ref": "https://json-schema.org/draft/2020-12/schema"})");
  // The values here are themselves schema documents, checked against the meta-schema as data. The
  // faults sit below properties and $defs as well as at the top, so the meta-schema has to apply
  // itself to nested schemas in order to find them.
  EXPECT_TRUE(meta.IsValid(J(R"({"type": "object", "properties": {"a": {"minLength": 1}}})")));
  EXPECT_FALSE(meta.IsValid(J(R"({"properties": {"a": {"type": 5}}})")));
  EXPECT_FALSE(meta.IsValid(J(R"({"$defs": {"x": {"minLength": -1}}})")));
  EXPECT_FALSE(meta.IsValid(J(R"({"$id": "urn:example:a#fragment"})")));
}

// ---- Hostile schemas and values ---------------------------------------------------------------

TEST(JSONSchemaSafety, CyclesThatConsumeNoInputDoNotCompile) {
  // In these schemas the path leads back to a schema already being applied while the value stays
  // the same, whether directly, through allOf, not or if, or by way of two definitions. In the
  // last one a refers to b, and the second alternative of b refers back to a.
  const char* cycles[] = {
      R"({"$ref": "#"})",
      R"({"allOf": [{"$ref": "#"}]})",
      R"({"not": {"$ref": "#"}})",
      R"({"if": {"$ref": "#"}, "then": true})",
      R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"anyOf": [{"type": "null"}, {"$ref": "#/$defs/a"}]}},
          "$ref": "#/$defs/a"})",
  };
  for (const char* text : cycles) {
    auto schema = Compile("test", std::string_view(text));
    ASSERT_FALSE(schema.has_value()) << text;
    EXPECT_NE(schema.error().Message().find("apply each other to the same value without end"), std::string::npos)
        << schema.error().Message();
  }
}

// The reference to the root sits below properties and items, so each round moves on to a child of
// the value and a finite value ends the recursion.
TEST(JSONSchemaSafety, RecursionThatConsumesInputWorks) {
  Schema tree = MustCompile(R"({
    "type": "object",
    "properties": {"name": {"type": "string"}, "children": {"type": "array", "items": {"$ref": "#"}}},
    "required": ["name"]
  })");
  EXPECT_TRUE(tree.IsValid(J(R"({"name": "a", "children": [{"name": "b", "children": [{"name": "c"}]}]})")));
  auto failures = Failures(tree, J(R"({"name": "a", "children": [{"name": "b", "children": [{"name": 3}]}]})"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].instanceLocation, "/children/0/children/0/name");
  // The keyword location follows the path of evaluation: it repeats the steps through $ref once
  // for each level of children, where a location in the schema text would name the property only
  // once.
  EXPECT_EQ(failures[0].keywordLocation, "/properties/children/items/$ref/properties/children/items/$ref/properties/name/type");
}

TEST(JSONSchemaSafety, TooDeepAnEvaluationEndsWithAnError) {
  Schema nested = MustCompile(R"({"items": {"$ref": "#"}})");
  // Each array level applies two schemas, the one under items and the root it refers to, so 200
  // levels need about 400 of the 1000 allowed and 5000 levels far exceed them.
  EXPECT_TRUE(nested.IsValid(J(Nested("[", "", "]", 200))));

  json::Value deep = J(Nested("[", "", "]", 5000));
  EXPECT_FALSE(nested.IsValid(deep));
  auto failures = Failures(nested, deep);
  // Exceeding the limit gives a single failure at the place where evaluation stopped, not one for
  // each level on the way back.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].message.find("nests more than 1000 schemas deep"), std::string::npos);
  EXPECT_TRUE(failures[0].instanceLocation.starts_with("/0/0/0/0/"));
}

TEST(JSONSchemaSafety, DynamicReferenceLoopsEndWithAnError) {
  // $dynamicRef may be rebound at run time, so such loops are caught while validating.
  Schema loop = MustCompile(R"({"$dynamicAnchor": "a", "$dynamicRef": "#a"})");
  // MustCompile has accepted this schema although it refers to itself on the same value, so only
  // the depth limit at run time can stop it.
  Error err = loop.Validate(J("1"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("nests more than"), std::string::npos) << err.Message();

  // Cutting an evaluation short must not pass for a "not" that matched nothing.
  Schema negated = MustCompile(R"({"$dynamicAnchor": "a", "not": {"$dynamicRef": "#a"}})");
  // If the cut counted as an ordinary mismatch, every not on the way back would flip it, and the
  // verdict would depend on whether the number of levels is odd or even.
  EXPECT_FALSE(negated.IsValid(J("1")));
}

TEST(JSONSchemaSafety, DeeplyNestedSchemasAreRefused) {
  std::string ok = Nested(R"({"not":)", "false", "}", 399);
  EXPECT_TRUE(MustCompile(ok).IsValid(J("1")));  // an odd number of nots around false

  std::string tooDeep = Nested(R"({"not":)", "false", "}", 600);
  EXPECT_FALSE(Compile("test", std::string_view(tooDeep)).has_value());
  // J parses far deeper than 512 levels, so here it is Compile that has to enforce the limit on a
  // value already in memory.
  auto fromValue = Compile("test", J(tooDeep));
  ASSERT_FALSE(fromValue.has_value());
  EXPECT_NE(fromValue.error().Message().find("nested deeper than 512 levels"), std::string::npos);
}

TEST(JSONSchemaSafety, LongReferenceChainsCompileWithoutRecursion) {
  // chain(2) makes the root refer to d0, d0 to d1 and d1 to d2, which is the string schema.
  // Together with the root that is length + 2 schemas applied inside one another. Only the last
  // definition goes without a comma, which keeps the text valid JSON.
  auto chain = [](int length) {
    std::string text = R"({"$ref": "#/$defs/d0", "$defs": {)";
    for (int i = 0; i < length; ++i) text += "\"d" + std::to_string(i) + "\": {\"$ref\": \"#/$defs/d" + std::to_string(i + 1) + "\"},";
    text += "\"d" + std::to_string(length) + "\": {\"type\": \"string\"}}}";
    return text;
  };
  // Half the limit first, then the exact edge: 998 gives 1000 schemas, the most allowed, and 999
  // below gives 1001. A compiler that followed references by recursion would need 50000 nested
  // calls for the longest chain.
  Schema shortChain = MustCompile(chain(500));
  EXPECT_TRUE(shortChain.IsValid(J(R"("x")")));
  EXPECT_FALSE(shortChain.IsValid(J("1")));
  // The root and 999 references: as deep as the validator goes, and so every value it may check.
  Schema longest = MustCompile(chain(998));
  EXPECT_TRUE(longest.IsValid(J(R"("x")")));
  EXPECT_FALSE(longest.IsValid(J("1")));
  // A chain that would fail every value does not compile, however short its document.
  for (int length : {999, 1500, 50000}) {
    auto tooLong = Compile("test", std::string_view(chain(length)));
    ASSERT_FALSE(tooLong.has_value()) << length;
    EXPECT_EQ(tooLong.error().Message(),
              "jsonschema: invalid schema \"test\" at \"#\": its schemas apply one inside another " +
                  std::to_string(length + 2) +
                  " deep (through references and nested subschemas), more than the 1000 a value is checked through");
  }
}

// The depth is that of the longest chain, whichever keywords make it up; recursion that consumes
// the value counts once, and a wide schema is not a deep one.
TEST(JSONSchemaSafety, TheLongestChainOfSchemasDecidesTheDepth) {
  auto chain = [](int length, const std::string& step) {
    std::string text = R"({"$ref": "#/$defs/d0", "$defs": {)";
    for (int i = 0; i < length; ++i) {
      std::string next = "{\"$ref\": \"#/$defs/d" + std::to_string(i + 1) + "\"}";
      text += "\"d" + std::to_string(i) + "\": " + (step.empty() ? next : "{\"" + step + "\": " + next + "}") + ",";
    }
    text += "\"d" + std::to_string(length) + "\": {\"type\": \"string\"}}}";
    return text;
  };
  // Each step a schema with a subschema that holds the reference: two levels a step.
  for (const std::string step : {"items", "not", "additionalProperties"}) {
    // With two levels a step, 400 steps come to 802 levels and 600 steps to 1202, on either side
    // of 1000. Steps through items and additionalProperties move on to a part of the value, yet
    // they count as well, because the evaluations still nest.
    EXPECT_TRUE(Compile("test", std::string_view(chain(400, step))).has_value()) << step;
    EXPECT_FALSE(Compile("test", std::string_view(chain(600, step))).has_value()) << step;
  }
  // Ten thousand references side by side, each one level deep.
  std::string wide = R"({"anyOf": [)";
  for (int i = 0; i < 10000; ++i) wide += std::string(i ? "," : "") + R"({"$ref": "#/$defs/s"})";
  wide += R"(], "$defs": {"s": {"type": "string"}}})";
  EXPECT_TRUE(MustCompile(wide).IsValid(J(R"("x")")));
  // A tree of any depth, and the built-in meta-schema, whose references run in circles through values.
  for (const char* recursive : {R"({"properties": {"children": {"items": {"$ref": "#"}}}})",
                                 R"({"$ref": "https://json-schema.org/draft/2020-12/schema"})"}) {
    EXPECT_TRUE(Compile("test", std::string_view(recursive)).has_value()) << recursive;
  }
}

TEST(JSONSchemaSafety, DeepValuesAreComparedWithoutRecursion) {
  std::string deep = Nested("[", "1", "]", 20000);
  json::Value pair = J("[" + deep + "," + deep + "]");
  // The two items are equal, which shows only at the innermost 1, so the comparison has to go down
  // the full 20000 levels. The const and enum values below are shallow and differ from the deep
  // one within a few levels.
  EXPECT_FALSE(MustCompile(R"({"uniqueItems": true})").IsValid(pair));
  EXPECT_FALSE(MustCompile(R"({"const": [[1]]})").IsValid(J(deep)));
  EXPECT_TRUE(MustCompile(R"({"not": {"enum": [[[2]]]}})").IsValid(J(deep)));
}

TEST(JSONSchemaSafety, PatternsMatchInLinearTime) {
  // Catastrophic for a backtracking engine; RE2 answers at once.
  Schema schema = MustCompile(R"({"pattern": "^(a+)+$"})");
  // The final ! makes the match fail only after the whole run of a's, which a backtracking engine
  // would go on to split up in every possible way.
  EXPECT_FALSE(schema.IsValid(json::Value(std::string(100000, 'a') + "!")));
}

TEST(JSONSchemaConcurrency, OneSchemaServesManyThreads) {
  Schema schema = MustCompile(R"({
    "type": "object",
    "properties": {"id": {"type": "string", "pattern": "^[0-9]+$"}, "tags": {"type": "array", "uniqueItems": true},
                   "kind": {"$dynamicRef": "#kind"}},
    "$defs": {"kind": {"$dynamicAnchor": "kind", "enum": ["a", "b"]}},
    "unevaluatedProperties": false
  })");
  // Both values are parsed once and then only read, so the threads share them together with the
  // schema.
  const json::Value good = J(R"({"id": "42", "tags": [1, 2], "kind": "a"})");
  const json::Value bad = J(R"({"id": "4x", "tags": [1, 1], "kind": "c", "more": 1})");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (!schema.Validate(good).IsNil()) ++wrong;
        auto failures = Failures(schema, bad);
        // The bad value breaks four rules: the pattern of id, the uniqueness of tags, the enum
        // behind the dynamic reference, and unevaluatedProperties for "more". A different count
        // would suggest that state leaks between evaluations.
        if (failures.size() != 4) ++wrong;
      }
    });
  }
  // The joins come before the counter is read, so the check sees the results of all eight threads,
  // 500 rounds each. Inside the threads, mismatches are only counted, in an atomic.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace korvala::old::jsonutil::jsonschema
