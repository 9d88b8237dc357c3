/*
 * Checks the YAML text of the API description and the handler that serves it, with yaml-cpp as an
 * independent reader. Encoded text is loaded again and turned into a json::Value by FromYAML, so
 * that it can be compared with the tree it was written from; KeysOf checks the order of keys,
 * which that comparison does not cover. SampleOperation supplies scalars that are easy to
 * misquote. The Served fixture builds a handler and the expected text from the same paths, then
 * passes requests straight to the handler and inspects what the recorder caught.
 */
#include "cmd/server/openapi/document.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>

#include "http/recorder.hpp"

namespace korvala::cmd::server::openapi {
namespace {

// The YAML as a reader sees it: a quoted scalar is a text, a plain one a boolean, null or number
// when it reads as one, else a text.
json::Value FromYAML(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      json::Object o;
      for (const auto& member : n) o.Set(member.first.as<std::string>(), FromYAML(member.second));
      return o;
    }
    case YAML::NodeType::Sequence: {
      json::Array a;
      for (const auto& item : n) a.push_back(FromYAML(item));
      return a;
    }
    case YAML::NodeType::Null:
      return nullptr;
    default:
      break;
  }
  const std::string& text = n.Scalar();
  // yaml-cpp tags quoted scalars with "!", and this has to be tested before the guesses below.
  // Otherwise a quoted "1.0" would come back as a number and no longer equal the text in the tree.
  if (n.Tag() == "!") return text;
  if (text == "true" || text == "false") return text == "true";
  if (text == "~" || text == "null") return nullptr;
  // A plain word such as object is not valid JSON, so parsing fails and it falls through to being
  // a text; a plain 17 parses and becomes a number.
  auto number = json::Parse(text);
  if (number && number->IsNumber()) return *number;
  return text;
}

// Keys of a YAML map in the order they were written.
std::vector<std::string> KeysOf(const YAML::Node& n) {
  std::vector<std::string> keys;
  for (const auto& member : n) keys.push_back(member.first.as<std::string>());
  return keys;
}

Operation SampleOperation() {
  Operation op;
  op.Summary = "Reads what looks like numbers.";
  op.Tags = {"Data"};
  op.Security_ = BearerSecurity();
  // Each property exercises a different scalar: "1.0" and "true" are texts that would read as a
  // number and a boolean if left bare, while the note combines a colon, quotes, a hash, a line
  // break and a non-ASCII dash.
  JSONSchemaObject body = NewJSONSchemaObject(
      {{"version", JSONSchemaConst{json::Value("1.0")}},
       {"id", NewJSONSchemaString().WithPattern("^(0|[1-9][0-9]*)$").WithExamples({"0", "17"})},
       {"flag", JSONSchemaConst{json::Value("true")}},
       {"count", NewJSONSchemaInteger().WithMinimum(0).WithExamples({3})},
       {"ratio", NewJSONSchemaNumber().WithMaximum(0.5)},
       {"note", NewJSONSchemaString().WithDescription("a: colon, a \"quote\", a # hash\nand a new line \u2013 dash")}},
      {"id"});
  op.RequestBody_ = RequestBody{true, "", {}};
  op.RequestBody_->Content_.ApplicationJSON = MediaType{body};
  op.Responses = StandardResponses({"400", "401"});
  // Added last but written first, since the map sorts statuses as texts.
  op.Responses["200"] = Response{"Fine."};
  return op;
}

TEST(Document, TheTemplateAroundThePaths) {
  auto text = EncodeDocument("/api/v1", {});
  ASSERT_TRUE(text) << text.error().Message();
  // Tested on the raw text because the quotes are gone once the YAML is loaded.
  EXPECT_TRUE(text->starts_with("openapi: \"3.1.0\"\n")) << *text;
  YAML::Node doc = YAML::Load(*text);
  EXPECT_EQ(KeysOf(doc), (std::vector<std::string>{"openapi", "info", "servers", "paths", "components"}));
  EXPECT_EQ(FromYAML(doc["info"]), *json::Parse(R"({"title":"Korvala","description":"Korvala \u2013 )"
                                                R"(the event store that remembers everything","version":"1.0.0"})"));
  EXPECT_EQ(FromYAML(doc["servers"]), *json::Parse(R"([{"url":"/api/v1"}])"));
  // An empty path map has to be written as an empty map; a bare "paths:" would load as null and
  // fail here.
  EXPECT_EQ(FromYAML(doc["paths"]), json::Value(json::Object()));
  EXPECT_EQ(FromYAML(doc["components"]),
            *json::Parse(R"({"securitySchemes":{"BearerAuth":{"type":"http","scheme":"bearer","bearerFormat":"JWT"}}})"));
  EXPECT_FALSE(doc["tags"]);  // no top-level tag list
}

TEST(Document, ReadsBackAsTheTreeItWasWrittenFrom) {
  Path post;
  post.Post = SampleOperation();
  Path get;
  get.Get = SampleOperation();
  std::map<std::string, Path> paths{{"/zeta", post}, {"/alpha", get}};
  OpenAPIDescription d = NewDescription("/api/v1", paths);
  Node tree = d.ToNode(Form::kYAML);
  auto text = EncodeYAML(tree);
  ASSERT_TRUE(text) << text.error().Message();
  YAML::Node doc = YAML::Load(*text);
  EXPECT_EQ(FromYAML(doc), tree.ToValue()) << *text;

  // Texts that look like numbers or booleans stay texts; statuses are text keys.
  EXPECT_NE(text->find("const: \"1.0\""), std::string::npos) << *text;
  EXPECT_NE(text->find("const: \"true\""), std::string::npos);
  EXPECT_NE(text->find("\"200\":"), std::string::npos);
  // The line break in the search text rules out a form such as 0.0.
  EXPECT_NE(text->find("minimum: 0\n"), std::string::npos);
  // Paths alphabetically, responses by status, each path with only its method.
  EXPECT_EQ(KeysOf(doc["paths"]), (std::vector<std::string>{"/alpha", "/zeta"}));
  EXPECT_EQ(KeysOf(doc["paths"]["/alpha"]), (std::vector<std::string>{"get"}));
  EXPECT_EQ(KeysOf(doc["paths"]["/zeta"]), (std::vector<std::string>{"post"}));
  EXPECT_EQ(KeysOf(doc["paths"]["/zeta"]["post"]["responses"]), (std::vector<std::string>{"200", "400", "401"}));
  // There is no "parameters" key, because the sample has none and Operation::ToNode leaves an
  // empty list out.
  EXPECT_EQ(KeysOf(doc["paths"]["/zeta"]["post"]),
            (std::vector<std::string>{"summary", "tags", "security", "requestBody", "responses"}));
}

TEST(Document, ANonFiniteNumberFailsTheEncoding) {
  Node n;
  n.Set("maximum", Node::Scalar(json::Value(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(EncodeYAML(n));
  Operation op;
  op.Summary = "x";
  op.Responses["200"] = Response{"ok"};
  // This NaN sits deep in the tree, below path, operation, request body and media type, so the
  // failure has to travel all the way up before Handle reports it.
  JSONSchemaNumber nan = NewJSONSchemaNumber().WithMinimum(std::nan(""));
  op.RequestBody_ = RequestBody{true, "", {}};
  op.RequestBody_->Content_.ApplicationJSON = MediaType{nan};
  Path p;
  p.Post = op;
  EXPECT_FALSE(Handle("/api/v1", {{"/x", p}}));
}

class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    Path p;
    p.Get = SampleOperation();
    auto h = Handle("/api/v1", {{"/sample", p}});
    // A fatal failure in SetUp keeps the test body from running, so no test calls an unset
    // handler.
    ASSERT_TRUE(h) << h.error().Message();
    handler = *h;
    // Encoded separately from the handler's own text, so comparing the two relies on equal paths
    // giving equal bytes.
    document = *EncodeDocument("/api/v1", {{"/sample", p}});
  }
  http::ResponseRecorder Do(std::string_view method, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ResponseRecorder w;
    auto r = http::NewRequest(method, "/.well-known/openapi");
    for (auto& [k, v] : headers) r.header.Set(k, v);
    handler(w, r);
    return w;
  }
  http::Handler handler;
  std::string document;
};

TEST_F(Served, AsAFileModifiedNow) {
  auto w = Do("GET");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, document);
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/yaml");
  EXPECT_EQ(w.sentHeader.Get("Content-Length"), std::to_string(document.size()));
  EXPECT_FALSE(w.sentHeader.Get("Last-Modified").empty());
  EXPECT_EQ(Do("GET").body, document);  // the same bytes every time

  // HEAD announces the length GET would send, but carries no body.
  auto head = Do("HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.sentHeader.Get("Content-Length"), std::to_string(document.size()));
}

TEST_F(Served, RangesAndConditions) {
  // Both ends of a byte range are inclusive, so 0-9 is ten bytes, matching substr(0, 10).
  auto first = Do("GET", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, document.substr(0, 10));
  EXPECT_EQ(first.sentHeader.Get("Content-Range"), "bytes 0-9/" + std::to_string(document.size()));
  // Without a first position the number counts from the end: the last five bytes.
  auto tail = Do("GET", {{"Range", "bytes=-5"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, document.substr(document.size() - 5));
  EXPECT_EQ(Do("GET", {{"Range", "bytes=0-1,4-5"}}).status, 200);  // several ranges: the whole
  // Starts past the end of the document, so no byte can satisfy it.
  EXPECT_EQ(Do("GET", {{"Range", "bytes=999999-"}}).status, 416);

  // The document counts as modified when it was set up, which is before 2100 and after 1970; hence
  // 304 for the first date and a full answer for the second.
  EXPECT_EQ(Do("GET", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}).status, 304);
  EXPECT_EQ(Do("GET", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status, 200);
  // The condition demands no change since 1970, which does not hold, so the request is refused
  // with 412.
  EXPECT_EQ(Do("GET", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status, 412);
}

}  // namespace
}  // namespace korvala::cmd::server::openapi
