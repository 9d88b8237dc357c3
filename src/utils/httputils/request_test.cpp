#include "utils/httputils/request.hpp"

#include <gtest/gtest.h>

#include "http/recorder.hpp"
#include "old/jsonutil/jsonschema/schema.hpp"

namespace korvala::utils::httputils {
namespace {

// A typed target: an object with a text field "name".
struct Named {
  std::string name;
  static Result<Named> FromJSON(const json::Value& v) {
    if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type Named"));
    Named n;
    if (const json::Value* f = v.Find("name")) {
      auto s = json::GetString(*f, "name");
      if (!s) return Unexpected(s.error());
      n.name = *s;
    }
    return n;
  }
};

// A body whose announced length is 0 (the platform's empty-body marker) or one that is empty but
// chunked (IsNoBody false).
class ChunkedEmptyBody : public http::Body {
 public:
  bool IsNoBody() const override { return false; }
  Result<size_t> Read(std::span<char>) override { return 0; }
};

old::jsonutil::Schema RequiresNameAndAge() {
  auto schema = old::jsonutil::jsonschema::Compile("schema", std::string_view(R"({
    "type": "object",
    "properties": {"name": {"type": "string", "minLength": 3}, "age": {"type": "integer"}},
    "required": ["name", "age"],
    "additionalProperties": false
  })"));
  EXPECT_TRUE(schema) << schema.error().Message();
  return *schema;
}

ParseResult Parse(std::string body, int64_t limit, const old::jsonutil::Schema* schema = nullptr) {
  http::ResponseRecorder w;
  auto r = http::NewRequest("POST", "/x", std::move(body));
  Named target;
  return ParseRequestBodyJSONWithSchema(w, r, limit, schema, target);
}

TEST(ParseRequestBodyJSON, ChecksPresenceLimitAndSyntaxInOrder) {
  struct Case {
    std::string body;
    int64_t limit;
    int status;
    std::string text;  // "" when any text will do
  };
  for (const auto& c : std::vector<Case>{
           {"", 100, 400, "request body must not be empty"},
           {R"({"name":"ab"})", 13, 200, ""},                              // exactly the limit
           {R"({"name":"ab"})", 12, 413, "http: request body too large"},  // one byte more
           {"{}", 0, 413, "http: request body too large"},                 // a limit of 0 takes nothing
           {"{}", -5, 413, "http: request body too large"},                // a negative one counts as 0
           {"{", 100, 400, ""},
           {"{} {}", 100, 400, ""},                                        // trailing data
           {"[]", 100, 400, "json: cannot unmarshal array into value of type Named"},
           {R"({"name":5})", 100, 400, ""},
       }) {
    auto got = Parse(c.body, c.limit);
    EXPECT_EQ(got.status, c.status) << c.body << " / " << c.limit;
    if (c.status == 200) {
      EXPECT_FALSE(got.err);
    } else {
      ASSERT_TRUE(got.err) << c.body;
      if (!c.text.empty()) {
        EXPECT_EQ(got.err.Message(), c.text) << c.body;
      }
    }
  }
}

TEST(ParseRequestBodyJSON, ReadsAnEmptyChunkedBodyAsZeroBytes) {
  http::ResponseRecorder w;
  auto r = http::NewRequest("POST", "/x");
  r.body = std::make_unique<ChunkedEmptyBody>();
  json::Value target;
  auto got = ParseRequestBodyJSON(w, r, 100, target);
  EXPECT_EQ(got.status, 400);
  EXPECT_NE(got.err.Message(), "request body must not be empty");  // fails in the decoding instead
}

TEST(ParseRequestBodyJSON, FillsTheTarget) {
  http::ResponseRecorder w;
  auto r = http::NewRequest("POST", "/x", R"({"name":"abc","other":1})");
  Named target;
  auto got = ParseRequestBodyJSON(w, r, 100, target);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(target.name, "abc");
}

TEST(ParseRequestBodyJSONWithSchema, ReportsTheDirectCausesOfAFailure) {
  auto schema = RequiresNameAndAge();
  auto one = Parse(R"({"name":"abc"})", 1000, &schema);
  EXPECT_EQ(one.status, 400);
  EXPECT_TRUE(one.err.Message().starts_with("jsonschema validation failed with 1 error:\n")) << one.err.Message();
  EXPECT_EQ(one.err.Message().find('\n', 43), std::string::npos);  // one cause line, no newline after it

  // A cause inside the body names its location; one about the body as a whole stands alone.
  auto two = Parse(R"({"name":"ab"})", 1000, &schema);
  EXPECT_EQ(two.status, 400);
  const std::string& text = two.err.Message();
  ASSERT_TRUE(text.starts_with("jsonschema validation failed with 2 errors:\n")) << text;
  std::string rest = text.substr(std::string("jsonschema validation failed with 2 errors:\n").size());
  size_t nl = rest.find('\n');
  ASSERT_NE(nl, std::string::npos) << text;
  std::string first = rest.substr(0, nl), second = rest.substr(nl + 1);
  EXPECT_TRUE(first.starts_with("/name ") || second.starts_with("/name ")) << text;
  EXPECT_TRUE(!first.starts_with("/") || !second.starts_with("/")) << text;
  EXPECT_FALSE(text.ends_with("\n"));

  auto ok = Parse(R"({"name":"abc","age":3})", 1000, &schema);
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(ok.err);
}

TEST(ParseRequestBodyJSONWithSchema, TheTypedDecodingRunsBeforeTheSchema) {
  auto schema = RequiresNameAndAge();
  auto got = Parse("[]", 1000, &schema);
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.err.Message(), "json: cannot unmarshal array into value of type Named");

  // A generic target lets a non-object through the typed step; the schema step refuses it.
  http::ResponseRecorder w;
  auto r = http::NewRequest("POST", "/x", "[1]");
  json::Value target;
  auto generic = ParseRequestBodyJSONWithSchema(w, r, 100, &schema, target);
  EXPECT_EQ(generic.status, 400);
  EXPECT_FALSE(generic.err.Message().starts_with("jsonschema"));
}

}  // namespace
}  // namespace korvala::utils::httputils
