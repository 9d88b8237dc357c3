// The query front end of a running server: the format endpoint, and the generate endpoint against
// a chat-completions stand-in on loopback (no test reaches a real provider).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "aiadapter/openai/testing/standin.hpp"
#include "harness.hpp"

namespace korvala::e2e {
namespace {

using aiadapter::openai::testing::ChoiceAnswer;
using aiadapter::openai::testing::StandIn;

// kAuth is built from kToken, so kToken must stay defined first: globals of one source file are
// initialized in the order they are written.
const std::string kToken = "e2e-query-token";
const std::string kAuth = "Authorization: Bearer " + kToken;
const std::string kJSON = "Content-Type: application/json";

// Owns the server process object, so a test keeps this value in a local for as long as it sends
// requests to url.
struct Running {
  std::unique_ptr<Server> server;
  std::string url;
};

// Starts a server on a free port with the shared token, then appends the flags a test adds, such
// as --with-ui.
Running Start(const std::vector<std::string>& more) {
  Running r;
  int port = FreePort();
  std::vector<std::string> args{"run", "--api-token=" + kToken, "--data-directory-temporary", "--http-enabled",
                                "--http-port=" + std::to_string(port), "--https-enabled=false"};
  args.insert(args.end(), more.begin(), more.end());
  r.server = std::make_unique<Server>(args);
  r.url = "http://127.0.0.1:" + std::to_string(port);
  // Status 0 counts as no answer yet, so any HTTP status ends the wait. 200 rounds of 50 ms give
  // the server about ten seconds plus the time of the calls; after that Start returns regardless,
  // and the test's first status check fails.
  for (int i = 0; i < 200 && Curl("GET", r.url + "/api/v1/ping").status == 0; ++i) std::this_thread::sleep_for(50ms);
  return r;
}

std::string QueryBody(const std::string& query) {
  std::string out;
  json::Writer(out).BeginObject().Member("query", query).EndObject();
  return out;
}

TEST(FormatOstrelQuery, AnswersOverHTTP) {
  auto s = Start({"--with-ui"});
  const std::string url = s.url + "/api/v1/format-ostrel-query";

  auto ok = Curl("POST", url, {kAuth, kJSON}, QueryBody("from e in events project into e"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Header("content-type"), "application/json");
  // In the raw string \n and \t are JSON escapes of two characters each, not real control
  // characters. Keywords come back in upper case and PROJECT moves to an indented line of its own.
  EXPECT_EQ(ok.body, R"({"formattedQuery":"FROM e IN events\n\tPROJECT INTO e"})");

  // Three kinds of refusal share status 400: blanks pass the schema and are refused afterwards, an
  // empty string, a missing or an extra member fails the schema, and a query that doesn't parse
  // gets a JSON error. Only the start is compared, which leaves the details after it free.
  struct Case {
    std::string body;
    int status;
    std::string answer;  // its start
  } cases[] = {
      {QueryBody("   "), 400, "empty query\n"},
      {QueryBody(""), 400, "jsonschema validation failed with 1 error:\n"},
      {"{}", 400, "jsonschema validation failed with 1 error:\n"},
      {R"({"query": "x", "more": 1})", 400, "jsonschema validation failed with 1 error:\n"},
      {QueryBody("PROJECT INTO e"), 400, R"({"error":")"},
  };
  for (const auto& c : cases) {
    auto a = Curl("POST", url, {kAuth, kJSON}, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    EXPECT_TRUE(a.body.starts_with(c.answer)) << c.body << ": " << a.body;
  }
  auto parseError = json::Parse(Curl("POST", url, {kAuth, kJSON}, QueryBody("PROJECT INTO e")).body);
  ASSERT_TRUE(parseError);
  // The token sits at the very start of the line, and the expected object has no column member.
  EXPECT_EQ(*json::Encode(*parseError->Find("startToken")), R"({"line":1,"text":"PROJECT","type":"PROJECT"})");

  // The body limit: 102400 bytes are read, one more is refused.
  std::string atLimit = QueryBody("FROM e IN events PROJECT INTO e");
  // The padding goes between the closing quote and the closing brace, where JSON ignores blanks,
  // so the query itself is unchanged and only the size can cause a refusal. The unpadded body must
  // be shorter than the limit, or the unsigned subtraction wraps.
  atLimit.insert(atLimit.size() - 1, std::string(102400 - atLimit.size(), ' '));
  ASSERT_EQ(atLimit.size(), 102400u);
  EXPECT_EQ(Curl("POST", url, {kAuth, kJSON}, atLimit).status, 200);
  std::string over = atLimit;
  over.insert(over.size() - 1, " ");
  EXPECT_EQ(Curl("POST", url, {kAuth, kJSON}, over).status, 413);

  EXPECT_EQ(Curl("POST", url, {kJSON}, QueryBody("FROM e IN events PROJECT INTO e")).status, 401);
  EXPECT_EQ(Curl("POST", url, {"Authorization: Bearer wrong", kJSON}, QueryBody("x")).status, 401);
}

TEST(FormatOstrelQuery, OnlyWithTheUI) {
  // Token and bodies are well formed, so the 404s below come from the absent --with-ui flag.
  auto s = Start({});
  auto a = Curl("POST", s.url + "/api/v1/format-ostrel-query", {kAuth, kJSON}, QueryBody("FROM e IN events PROJECT INTO e"));
  EXPECT_EQ(a.status, 404) << a.body;
  auto g = Curl("POST", s.url + "/api/v1/generate-ostrel-query", {kAuth, kJSON}, R"({"prompt":"x","history":[]})");
  EXPECT_EQ(g.status, 404) << g.body;
}

// The verdict of the independent validator on a live document.
json::Value Validate(const std::string& document) {
  TempDir dir;
  // The stream is a temporary that closes at the end of this statement, so the document is flushed
  // to disk before the validator reads it.
  std::ofstream(dir.File("openapi.yaml"), std::ios::binary) << document;
  std::string command = std::string(KORVALA_NODE) + " " + KORVALA_OPENAPI_VALIDATOR + " " + dir.File("openapi.yaml") +
                        " > " + dir.File("verdict.json");
  // A fatal ASSERT needs a function returning void, so failures here are recorded and the function
  // carries on; the caller checks that it got an object before looking into it.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dir.File("verdict.json"));
  std::stringstream text;
  text << in.rdbuf();
  auto verdict = json::Parse(text.str());
  EXPECT_TRUE(verdict) << text.str();
  return verdict ? *verdict : json::Value();
}

TEST(GenerateOstrelQuery, TheRealBinaryAsksTheStandIn) {
  // Declared before the server so that it is destroyed after it, and because its URL goes into the
  // server's flags.
  StandIn standIn;
  standIn.SetAnswer([](const httplib::Request& req, httplib::Response& res) {
    // One handler serves both kinds of request: a body naming OstrelPlausibility in quotes gets
    // the rating, any other gets the query. Each answer is passed as an already quoted and escaped
    // JSON string.
    bool rating = req.body.find("\"OstrelPlausibility\"") != std::string::npos;
    res.status = 200;
    res.set_content(ChoiceAnswer(rating ? R"("{\"plausibility\": 0.8}")"
                                        : R"("{\"query\": \"FROM e IN events WHERE e.type == 'io.example.a' PROJECT INTO e\"}")"),
                    "application/json");
  });
  auto s = Start({"--with-ui", "--ai-model=openai-gpt-4o", "--ai-option=token=t",
                  "--ai-option=endpoint=" + standIn.URL()});

  auto a = Curl("POST", s.url + "/api/v1/generate-ostrel-query", {kAuth, kJSON},
                R"({"prompt": "all events of type a", "history": [{"role": "human", "content": "hello", "type": "message"}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("content-type"), "application/json");
  EXPECT_EQ(a.body, R"({"query":"FROM e IN events WHERE e.type == 'io.example.a' PROJECT INTO e"})");

  // One request to the client's endpoint costs two to the model, one for the query and one for its
  // rating. The rating stays out of the answer checked above.
  auto seen = standIn.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.path, "/v1/chat/completions");
    // The value given as --ai-option=token=t arrives here as the bearer token, distinct from the
    // API token clients use.
    EXPECT_EQ(r.Header("Authorization"), "Bearer t");
  }
  EXPECT_EQ(Curl("POST", s.url + "/api/v1/generate-ostrel-query", {kJSON}, R"({"prompt":"x","history":[]})").status, 401);

  auto settings = Curl("GET", s.url + "/api/v1/ui-settings", {kAuth});
  EXPECT_EQ(settings.body, R"({"isOstrelAiEnabled":true})");

  // Both operations reach the document, which the validator accepts.
  auto document = Curl("GET", s.url + "/.well-known/openapi");
  ASSERT_EQ(document.status, 200);
  json::Value verdict = Validate(document.body);
  ASSERT_TRUE(verdict.IsObject());
  EXPECT_TRUE(verdict.Find("valid")->AsBool()) << json::RawText(*verdict.Find("errors"));
  const json::Value* paths = verdict.Find("paths");
  // Fatal because the pointer is dereferenced next. The keys looked up leave out the /api/v1
  // prefix.
  ASSERT_NE(paths, nullptr);
  EXPECT_NE(paths->Find("/format-ostrel-query"), nullptr);
  EXPECT_NE(paths->Find("/generate-ostrel-query"), nullptr);
}

TEST(GenerateOstrelQuery, TheDocumentationReferenceNamesBothOperations) {
  int port = FreePort();
  Server docs({"docs", "--http-port=" + std::to_string(port)});
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  // The docs command is started without an API token, and its root page serves as the readiness
  // probe in place of ping.
  for (int i = 0; i < 200 && Curl("GET", url + "/").status == 0; ++i) std::this_thread::sleep_for(50ms);
  auto reference = Curl("GET", url + "/reference/http-api/");
  ASSERT_EQ(reference.status, 200);
  // The closing tag is part of the search text, so a mention of the path in running prose doesn't
  // satisfy the check; it has to end a heading.
  for (const char* heading : {"POST /api/v1/format-ostrel-query</h3>", "POST /api/v1/generate-ostrel-query</h3>"}) {
    EXPECT_NE(reference.body.find(heading), std::string::npos) << heading;
  }
}

}  // namespace
}  // namespace korvala::e2e
