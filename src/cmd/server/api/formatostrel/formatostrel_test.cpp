/*
 * Posts bodies to the handler through a recorder and checks status, content type and text for
 * formatted queries, refused bodies and parse errors. Further tests call the error body's
 * constructor function directly and compare the published examples with what the handler really
 * answers, so a change in the formatter's layout shows up as an outdated example.
 */
#include "cmd/server/api/formatostrel/formatostrel.hpp"

#include <gtest/gtest.h>

#include "http/recorder.hpp"
#include "old/jsonutil/jsonschema/schema.hpp"

namespace korvala::cmd::server::api::formatostrel {
namespace {

// No value means a request made without a body, which differs from an empty string; both are
// tested. The limit of 102400 bytes matters for the oversized case.
http::ResponseRecorder Post(std::optional<std::string> body) {
  http::ResponseRecorder w;
  auto r = body ? http::NewRequest("POST", "/api/v1/format-ostrel-query", std::move(*body))
                : http::NewRequest("POST", "/api/v1/format-ostrel-query");
  NewEndpoint(102400)->Handler()(w, r);
  return w;
}

// Goes through the JSON writer so that quotes, line breaks and tabs in a query are escaped.
std::string QueryBody(const std::string& query) {
  std::string out;
  json::Writer(out).BeginObject().Member("query", query).EndObject();
  return out;
}

TEST(FormatOstrelQuery, AnswersTheFormattedQuery) {
  // The third query is wrapped in a no-break space and an ideographic space, which must be trimmed
  // like ASCII blanks. The literal is split after \xA0 because the "f" of "from" would otherwise
  // be read as a further hex digit.
  for (std::string query : {"from e in events project into e", " \n\tfrom e in events project into e\n ",
                            "\xC2\xA0" "from e in events project into e" "\xE3\x80\x80"}) {
    auto w = Post(QueryBody(query));
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, R"({"formattedQuery":"FROM e IN events\n\tPROJECT INTO e"})");
  }
}

TEST(FormatOstrelQuery, RefusesBodiesInPlainText) {
  // Blank queries get past the schema and fail in the handler, while "" already fails the schema.
  // A number fails in decoding, before the schema is consulted. The last body is 14 bytes of JSON
  // and 102400 blanks, so it exceeds the limit although its JSON is valid.
  struct Case {
    std::optional<std::string> body;
    int status;
    std::string text;  // the start of the plain-text answer
  } cases[] = {
      {std::nullopt, 400, "request body must not be empty\n"},
      {"", 400, "request body must not be empty\n"},
      {R"({"query": "   "})", 400, "empty query\n"},
      {R"({"query": "\u00a0"})", 400, "empty query\n"},
      {R"({"query": ""})", 400, "jsonschema validation failed with 1 error:\n"},
      {R"({})", 400, "jsonschema validation failed with 1 error:\n"},
      {R"({"query": "x", "other": 1})", 400, "jsonschema validation failed with 1 error:\n"},
      {R"({"query": 5})", 400, "json: cannot unmarshal number into field \"query\" of type string\n"},
      {R"({"query": )", 400, ""},
      {R"({"query": "x"})" + std::string(102400, ' '), 413, ""},
  };
  for (const auto& c : cases) {
    auto w = Post(c.body);
    // Cuts the body to 40 characters so that a failure does not print the oversized one.
    EXPECT_EQ(w.status, c.status) << (c.body ? c.body->substr(0, 40) : "no body") << ": " << w.body;
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(w.body.starts_with(c.text)) << w.body;
    // Cases with an empty expected text match any start, so this makes sure that they still answer
    // something.
    EXPECT_FALSE(w.body.empty());
  }
}

TEST(FormatOstrelQuery, AParseErrorAnswersItsPlace) {
  struct Case {
    std::string query;
    std::string startToken;  // the JSON of "startToken"
  } cases[] = {
      {"PROJECT INTO e", R"({"line":1,"text":"PROJECT","type":"PROJECT"})"},
      {"project into e", R"({"line":1,"text":"project","type":"PROJECT"})"},
      {"FROM e IN events PROJECT", R"({"line":1,"column":24,"text":"<EOF>","type":"unrecognized"})"},
      {"FROM e IN events WHERE e.a == $ PROJECT INTO e", R"({"line":1,"column":30,"text":"","type":"unrecognized"})"},
      // Leading empty lines and blanks are trimmed before the parse.
      {"\n  FROM e IN events\nPROJECT", R"({"line":2,"column":7,"text":"<EOF>","type":"unrecognized"})"},
      {"FROM e IN events PROJECT INTO 99999999999999999999",
       R"({"line":1,"column":30,"text":"99999999999999999999","type":"INT"})"},
  };
  for (const auto& c : cases) {
    auto w = Post(QueryBody(c.query));
    ASSERT_EQ(w.status, 400) << c.query << ": " << w.body;
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/json");
    auto body = json::Parse(w.body);
    ASSERT_TRUE(body && body->IsObject()) << w.body;
    EXPECT_FALSE(body->Find("error")->AsString().empty());
    // Two members, the error and the start token, so "endToken" must be absent.
    EXPECT_EQ(body->AsObject().size(), 2u) << w.body;
    EXPECT_EQ(*body->Find("startToken"), *json::Parse(c.startToken)) << c.query << ": " << w.body;
  }
  auto w = Post(QueryBody("FROM e IN events PROJECT"));
  // Compared as raw text, since parsing would hide that the writer escapes the angle brackets of
  // "<EOF>".
  EXPECT_TRUE(w.body.starts_with(R"({"error":")")) << w.body;
  EXPECT_TRUE(w.body.ends_with(R"(","startToken":{"line":1,"column":24,"text":"\u003cEOF\u003e","type":"unrecognized"}})"))
      << w.body;
}

TEST(FormatOstrelQuery, ErrorBodies) {
  EXPECT_EQ(*json::Marshal(NewResponseBodyParserError("no place", nullptr)), R"({"error":"no place"})");
  // Type 0 has the empty name; types past the table are unrecognized.
  auto zero = old::ostrel::token::MakeToken(0, "", 0, 0, 0);
  // Line, column and type are dropped as zero or empty, but the text stays.
  EXPECT_EQ(*json::Marshal(NewResponseBodyParserError("m", zero)), R"({"error":"m","startToken":{"text":""}})");
  auto past = old::ostrel::token::MakeToken(55, "x", 3, 4, 9);
  EXPECT_EQ(*json::Marshal(NewResponseBodyParserError("m", past)),
            R"({"error":"m","startToken":{"line":3,"column":4,"text":"x","type":"unrecognized"}})");
}

TEST(FormatOstrelQuery, TheOperation) {
  auto op = NewEndpoint(102400)->OpenAPIOperation();
  EXPECT_EQ(op.Summary, "Formats an Ostrel query into a standardized format.");
  EXPECT_EQ(op.Tags, std::vector<std::string>{"Management"});
  std::vector<std::string> statuses;
  for (const auto& [status, response] : op.Responses) statuses.push_back(status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "400", "401", "413", "500", "503"}));
  EXPECT_EQ(op.Responses.at("400").Description, "The request or query had an invalid format.");

  // The example of the answer is the request's example, formatted, with escapes for its layout.
  json::Value request = op.RequestBody_->Content_.ApplicationJSON->Schema_.ToJSONValue();
  json::Value answer = op.Responses.at("200").Content_.ApplicationJSON->Schema_.ToJSONValue();
  std::string example = answer.Find("properties")->Find("formattedQuery")->Find("examples")->AsArray()[0].AsString();
  // Each escape counts as two characters here. The example holds 9 of them, so the formatted query
  // itself has 82 characters.
  EXPECT_EQ(example.size(), 91u);
  std::string requestExample = request.Find("properties")->Find("query")->Find("examples")->AsArray()[0].AsString();
  auto formatted = Post(QueryBody(requestExample));
  ASSERT_EQ(formatted.status, 200);
  std::string unescaped = json::Parse(formatted.body)->Find("formattedQuery")->AsString();
  std::string escaped;
  // Rewrites real line breaks and tabs as a backslash and a letter, the form in which the example
  // is published.
  for (char ch : unescaped) escaped += ch == '\n' ? std::string("\\n") : ch == '\t' ? std::string("\\t") : std::string(1, ch);
  EXPECT_EQ(example, escaped);

  // The answers match the published schema.
  auto compiled = old::jsonutil::jsonschema::Compile("schema", answer);
  ASSERT_TRUE(compiled);
  // Validate returns an error, so false means that the answer fits the schema.
  EXPECT_FALSE(compiled->Validate(*json::Parse(formatted.body)));
  // The request schema must refuse unknown keys, which the case with "other" above relies on.
  EXPECT_FALSE(request.Find("additionalProperties")->AsBool());
}

}  // namespace
}  // namespace korvala::cmd::server::api::formatostrel
