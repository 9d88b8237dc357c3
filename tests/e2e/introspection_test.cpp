// What the running server tells about itself: its OpenAPI document, judged by an independent
// validator and held against every answer the server gives, and its diagnostics, through the
// endpoint and the diagnostics command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "aiadapter/openai/testing/standin.hpp"
#include "harness.hpp"
#include "old/jsonutil/jsonschema.hpp"

namespace korvala::e2e {
namespace {

const std::string kToken = "e2e-introspection-token";
const std::string kAuth = "Authorization: Bearer " + kToken;

// Owns the server process for the length of a test; the child is killed, if it still runs, when
// this goes.
struct Running {
  std::unique_ptr<Server> server;
  std::string url;
  int port = 0;
};

// A server on plain HTTP with a temporary data directory, answering once this returns.
Running Start(const std::vector<std::string>& more) {
  Running r;
  r.port = FreePort();
  std::vector<std::string> args{"run", "--api-token=" + kToken, "--data-directory-temporary", "--http-enabled",
                                "--http-port=" + std::to_string(r.port), "--https-enabled=false"};
  // The caller's options are appended, so each test adds only what differs from the common setup.
  args.insert(args.end(), more.begin(), more.end());
  r.server = std::make_unique<Server>(args);
  r.url = "http://127.0.0.1:" + std::to_string(r.port);
  // Any HTTP status means the server is up; Curl reports 0 while nothing answers. The tries are
  // bounded at 200, so a server that never comes up leaves the failure to the test's first
  // request.
  for (int i = 0; i < 200 && Curl("GET", r.url + "/api/v1/ping").status == 0; ++i) std::this_thread::sleep_for(50ms);
  return r;
}

// The validator's verdict on a document, with the paths and the schemas it found.
json::Value Validate(const std::string& document) {
  TempDir dir;
  std::ofstream(dir.File("openapi.yaml"), std::ios::binary) << document;
  // The command goes through a shell because the verdict is captured by redirection. Both files
  // lie in dir, which lives until the verdict has been read and parsed.
  std::string command = std::string(KORVALA_NODE) + " " + KORVALA_OPENAPI_VALIDATOR + " " + dir.File("openapi.yaml") +
                        " > " + dir.File("verdict.json");
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dir.File("verdict.json"));
  std::stringstream text;
  text << in.rdbuf();
  auto verdict = json::Parse(text.str());
  EXPECT_TRUE(verdict) << text.str();
  // Unparsable output gives an empty value, so callers assert IsObject before they reach for
  // members.
  return verdict ? *verdict : json::Value();
}

TEST(OpenAPI, TheLiveDocumentIsValidAndListsTheRoutesOfTheRun) {
  // Run with and without the UI because the set of routes depends on it: /ui-settings must be
  // listed in one run and absent in the other.
  for (bool withUI : {false, true}) {
    SCOPED_TRACE(withUI ? "with the UI" : "without the UI");
    auto s = Start(withUI ? std::vector<std::string>{"--with-ui"} : std::vector<std::string>{});
    auto a = Curl("GET", s.url + "/.well-known/openapi");  // no token
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("content-type"), "application/yaml");
    EXPECT_FALSE(a.Header("last-modified").empty());
    EXPECT_EQ(a.Header("cache-control"), "no-store, no-cache, must-revalidate, proxy-revalidate");
    EXPECT_TRUE(a.body.starts_with("openapi: \"3.1.0\"\n")) << a.body.substr(0, 100);

    json::Value verdict = Validate(a.body);
    ASSERT_TRUE(verdict.IsObject());
    EXPECT_TRUE(verdict.Find("valid")->AsBool()) << json::RawText(*verdict.Find("errors"));
    EXPECT_EQ(Field(verdict, "version"), "3.1");

    // Every path of the document is a route of its method: a wrong token meets the authorisation
    // (ping needs none), where a path or method without a route would answer 404 or 405.
    std::map<std::string, std::string> listed;
    for (const auto& [path, methods] : verdict.Find("paths")->AsObject()) {
      // The check below looks only at the first method, so a path with two of them must not slip
      // through.
      ASSERT_EQ(methods.AsArray().size(), 1u) << path;
      std::string method = methods.AsArray()[0].AsString();
      listed[path] = method;
      // The validator names methods in lower case while curl needs them in upper case. /ping with
      // the wrong token must still answer 200; every other listed path must answer 401.
      auto answer = Curl(method == "get" ? "GET" : "POST", s.url + "/api/v1" + path, {"Authorization: Bearer wrong"});
      EXPECT_EQ(answer.status, path == "/ping" ? 200 : 401) << method << " " << path;
    }
    for (auto [path, method] : std::vector<std::pair<std::string, std::string>>{
             {"/ping", "get"}, {"/verify-api-token", "post"}, {"/put-into-read-only-mode", "post"}, {"/diagnostics", "get"},
             {"/run-ostrel-query", "post"}}) {
      // operator[] adds an empty string for a path that is not listed, so a missing route shows up
      // as a mismatch in method. /ui-settings is not in this table, which keeps the contains check
      // below meaningful.
      EXPECT_EQ(listed[path], method) << path;
    }
    EXPECT_EQ(listed.contains("/ui-settings"), withUI);

    // Every schema of the document, request bodies first among them, compiles with our validator.
    for (const auto& found : verdict.Find("schemas")->AsArray()) {
      // CompileJSONSchema takes text, so the schema found by the validator is first written back
      // as JSON.
      auto text = json::Encode(*found.Find("schema"));
      ASSERT_TRUE(text);
      auto compiled = old::jsonutil::CompileJSONSchema("schema", *text);
      EXPECT_TRUE(compiled) << Field(found, "where") << ": " << (compiled ? "" : compiled.error().Message());
    }

    auto head = Curl("HEAD", s.url + "/.well-known/openapi");
    EXPECT_EQ(head.status, 200);
    // HEAD must announce the length that GET delivered while sending no body, which also requires
    // the document to stay the same between requests.
    EXPECT_EQ(head.Header("content-length"), std::to_string(a.body.size()));
    EXPECT_TRUE(head.body.empty());
    // Both ends of a byte range are included, so 0-9 means ten bytes, the same as substr(0, 10).
    auto range = Curl("GET", s.url + "/.well-known/openapi", {"Range: bytes=0-9"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, a.body.substr(0, 10));
    EXPECT_EQ(range.Header("content-range"), "bytes 0-9/" + std::to_string(a.body.size()));
  }
}

// Holds answers against the live document: the status must be one the operation lists, the
// content type one of that response's media types (a response without any has no body), and the
// body must match the media type's schema, each line on its own for NDJSON.
class AnswerChecker {
 public:
  explicit AnswerChecker(json::Value document) : document_(std::move(document)) {}

  // cut: the client ended the answer (a stream that does not end), so its last line may be partial.
  void Check(const std::string& method, const std::string& path, const HTTPAnswer& a, bool cut = false) {
    // Only GET and POST are told apart; any other method would be looked up as post.
    std::string lower = method == "GET" ? "get" : "post";
    SCOPED_TRACE(method + " " + path + " answered " + std::to_string(a.status) + ": " + a.body.substr(0, 300));
    // The ASSERT macros return from Check alone, so after a mismatch the caller goes on to its
    // next request. Status 0 is ruled out first, as it means that curl got no answer.
    ASSERT_NE(a.status, 0) << "no answer";
    const json::Value* operation = Member({"paths", path, lower});
    ASSERT_NE(operation, nullptr) << "not in the document";
    // Looked up separately from the operation, so the failure tells an unknown path from a status
    // the document does not list.
    const json::Value* response = Member({"paths", path, lower, "responses", std::to_string(a.status)});
    ASSERT_NE(response, nullptr) << "the status is not described";
    // Noted before the body is judged: coverage records which kinds of answer were obtained, and a
    // wrong body fails by itself. A 200 followed by a 401 on the same operation sets both flags.
    auto& seen = seen_[lower + " " + path];
    (a.status < 300 ? seen.first : seen.second) = true;

    const json::Value* content = response->Find("content");
    // A described response without media types promises an empty body, so there is no schema to
    // look for and the check ends here.
    if (content == nullptr || content->AsObject().empty()) {
      EXPECT_TRUE(a.body.empty()) << "a body where the document describes none";
      return;
    }
    std::string type = a.Header("content-type");
    // Parameters are dropped, so "application/json; charset=utf-8" is looked up as
    // "application/json". Without a semicolon find gives npos and substr keeps the whole string.
    type = type.substr(0, type.find(';'));
    const json::Value* media = content->Find(type);
    ASSERT_NE(media, nullptr) << "the content type \"" << type << "\" is not described";
    // The key holds method, path, status and type because each combination can have a schema of
    // its own. The reference stays valid while further schemas are added, since a std::map does
    // not move its elements.
    const old::jsonutil::Schema& schema = Compiled(lower + " " + path + " " + std::to_string(a.status) + " " + type,
                                                   *media->Find("schema"));
    // An Error converts to true when something went wrong, so EXPECT_FALSE demands that the value
    // matches.
    auto expectValid = [&](const json::Value& value, std::string_view text) {
      Error err = schema.Validate(value);
      EXPECT_FALSE(err) << text << "\n" << (err ? err.Message() : "");
    };
    if (type == "application/x-ndjson") {
      std::string_view rest = a.body;
      while (!rest.empty()) {
        size_t end = rest.find('\n');
        // Each complete line ends with a newline. A remainder without one is accepted only from a
        // stream the client cut, and it is not validated, because it may stop in the middle of a
        // value.
        if (end == std::string_view::npos) {
          EXPECT_TRUE(cut) << "the last line is not ended: " << rest;
          break;
        }
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        auto value = json::Parse(line);
        // A broken line is recorded and skipped, so the lines after it are still checked.
        if (!value) {
          ADD_FAILURE() << "a line that is no JSON: " << line;
          continue;
        }
        expectValid(*value, line);
      }
    } else if (type.ends_with("json")) {
      // The suffix test that leads here also takes in types such as application/health+json, whose
      // body is a single JSON value.
      auto value = json::Parse(a.body);
      ASSERT_TRUE(value) << "a body that is no JSON";
      expectValid(*value, a.body);
    } else {
      // Other types, such as plain text, are wrapped as one JSON string, since the schema can only
      // judge a JSON value.
      expectValid(json::Value(a.body), a.body);
    }
  }

  // The operations of the document not yet seen both answering (2xx) and refusing, less the ones
  // that cannot refuse.
  std::vector<std::string> Uncovered(const std::set<std::string>& cannotRefuse) const {
    std::vector<std::string> out;
    // Walks the document and not seen_, so an operation that was never called turns up as well: it
    // has no entry and counts as neither answered nor refused.
    for (const auto& [path, item] : Member({"paths"})->AsObject()) {
      for (const auto& [method, operation] : item.AsObject()) {
        std::string op = method + " " + path;
        auto it = seen_.find(op);
        bool answered = it != seen_.end() && it->second.first;
        // An operation in cannotRefuse needs only its 2xx answer. With "get /ping" in the set, one
        // 200 covers it, while any other operation also needs an answer of 300 or above.
        bool refused = (it != seen_.end() && it->second.second) || cannotRefuse.contains(op);
        if (!answered || !refused) out.push_back(op);
      }
    }
    return out;
  }

 private:
  // Follows the keys down from the root and gives null at the first one that is missing or whose
  // parent is no object. Each key is one member name, so a path such as /ping is passed whole. The
  // pointer leads into document_ and lives as long as the checker.
  const json::Value* Member(std::initializer_list<std::string> keys) const {
    const json::Value* v = &document_;
    for (const std::string& key : keys) {
      if (v == nullptr || !v->IsObject()) return nullptr;
      v = v->Find(key);
    }
    return v;
  }

  // Compiles a schema at its first use and keeps it. A schema that does not compile is reported
  // once and replaced by an empty one, so later answers of the same kind do not repeat the
  // failure.
  const old::jsonutil::Schema& Compiled(const std::string& where, const json::Value& schema) {
    auto it = compiled_.find(where);
    if (it == compiled_.end()) {
      auto compiled = old::jsonutil::jsonschema::Compile(where, schema);
      EXPECT_TRUE(compiled) << where << ": " << (compiled ? "" : compiled.error().Message());
      it = compiled_.emplace(where, compiled ? *compiled : old::jsonutil::Schema()).first;
    }
    return it->second;
  }

  json::Value document_;
  std::map<std::string, old::jsonutil::Schema> compiled_;
  // The key is the method in lower case, a space and the path, such as "post /backup"; Check and
  // Uncovered must build it alike to find each other's entries.
  std::map<std::string, std::pair<bool, bool>> seen_;  // operation: answered, refused
};

TEST(OpenAPI, EveryAnswerOfEveryOperationIsDescribedByTheLiveDocument) {
  aiadapter::openai::testing::StandIn standIn;
  // Stands in for the AI service. One handler serves both kinds of request and tells them apart by
  // the name OstrelPlausibility in the request body: that one gets a rating, any other a query.
  // The content is JSON inside a JSON string, which is why its quotes are escaped.
  standIn.SetAnswer([](const httplib::Request& req, httplib::Response& res) {
    bool rating = req.body.find("\"OstrelPlausibility\"") != std::string::npos;
    res.status = 200;
    res.set_content(aiadapter::openai::testing::ChoiceAnswer(
                        rating ? R"("{\"plausibility\": 0.8}")" : R"("{\"query\": \"FROM e IN events PROJECT INTO e\"}")"),
                    "application/json");
  });
  auto s = Start({"--with-ui", "--ai-model=openai-gpt-4o", "--ai-option=token=t", "--ai-option=endpoint=" + standIn.URL()});
  auto document = Curl("GET", s.url + "/.well-known/openapi");
  ASSERT_EQ(document.status, 200);
  json::Value verdict = Validate(document.body);
  ASSERT_TRUE(verdict.IsObject() && verdict.Find("document"));
  // The validator's verdict carries the document as JSON, so the checker can walk it without
  // reading YAML.
  AnswerChecker checker(*verdict.Find("document"));

  const std::string json = "Content-Type: application/json";
  const std::string wrong = "Authorization: Bearer wrong";
  struct Call {
    std::string method, path;
    std::string body;
    int status;                             // what the scenario expects
    std::vector<std::string> headers = {};  // besides the token and the content type
    std::vector<std::string> extra = {};    // curl's own options
    bool cut = false;                       // a stream that does not end, cut by the client
  };
  auto run = [&](const std::vector<Call>& calls) {
    for (const Call& c : calls) {
      std::vector<std::string> headers = c.headers;
      // A call that brings the wrong token goes without the right one, so its request carries a
      // single Authorization header.
      if (std::find(headers.begin(), headers.end(), wrong) == headers.end()) headers.push_back(kAuth);
      if (c.method == "POST") headers.push_back(json);
      std::string url = s.url + "/api/v1" + c.path;
      auto a = Curl(c.method, url, headers, c.body, c.extra);
      // Two separate checks: the status must be the one the scenario expects, and the checker then
      // holds the same answer against the document. Neither replaces the other, as an unexpected
      // status can still be a described one.
      EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 200) << ": " << a.body;
      // The document lists paths without their query, so /health?format=openmetrics is looked up
      // as /health.
      std::string path = c.path.substr(0, c.path.find('?'));
      checker.Check(c.method, path, a, c.cut);
    }
  };

  // A generated store holds events without data, answered with "data": null.
  auto generated = RunKorvala({"generate", "--domain-name=library",
                               "--domain-option=maxNumberOfBooks=20,maxNumberOfReaders=5,initialNumberOfBooks=10,"
                               "initialNumberOfReaders=3",
                               "--start-time=2024-01-01T00:00:00Z", "--end-time=2024-01-08T00:00:00Z", "--seed=7"},
                              60s);
  ASSERT_EQ(generated.status, 0) << generated.err;
  // Makes sure that the data really contains the case: without such an event the reads below would
  // pass without ever returning null data.
  ASSERT_NE(generated.out.find(R"("data":null)"), std::string::npos) << "no event without data to read back";

  const std::string hash(64, 'a');
  const std::string event =
      R"({"source":"https://library.example","subject":"/books/42","type":"io.example.book-acquired","data":{"title":"Dune"}})";
  const std::string schema = R"({"type":"object","properties":{"title":{"type":"string"}},"required":["title"]})";
  // One byte more than 100 KiB (102400 + 1). Spaces between the last member and the closing brace
  // keep a body valid JSON, so the expected 413 is due to its size alone. The write-events case
  // uses 10 MiB of spaces instead (10485760), which the event around them takes past that size.
  const std::string big(102401, ' ');
  // The order matters, as the calls share one store. Restore comes before the first write, the
  // isSubjectPristine conflict needs the earlier event on /books/42, and the 409 for the schema
  // needs the registration just before it. The switch to read-only mode comes near the end because
  // the writes after it are expected to answer 503.
  run({
      {"GET", "/ping", "", 200},
      {"POST", "/verify-api-token", "", 200},
      {"POST", "/verify-api-token", "", 401, {wrong}},
      {"GET", "/health", "", 200},
      {"GET", "/health?format=openmetrics", "", 200},
      {"GET", "/health", "", 401, {wrong}},
      {"GET", "/diagnostics", "", 200},
      {"GET", "/diagnostics", "", 401, {wrong}},
      {"GET", "/ui-settings", "", 200},
      {"GET", "/ui-settings", "", 401, {wrong}},
      // Restore first, into the pristine store: a malformed backup, the generated one, then again.
      {"POST", "/restore", "not a backup\n", 400},
      {"POST", "/restore", generated.out, 200},
      {"POST", "/restore", generated.out, 409},
      {"POST", "/restore", "", 401, {wrong}},
      {"POST", "/write-events", "{\"events\":[" + event + "]}", 200},
      {"POST", "/write-events", R"({"events":[]})", 400},
      {"POST", "/write-events", R"({"events":[{"source":"urn:x","subject":"/a","type":"io.a.b","data":null}]})", 400},
      {"POST", "/write-events",
       "{\"events\":[" + event + R"(],"preconditions":[{"type":"isSubjectPristine","payload":{"subject":"/books/42"}}]})",
       409},
      {"POST", "/write-events", "{\"events\":[" + event + "]," + std::string(10485760, ' ') + "}", 413},
      {"POST", "/write-events", "{}", 401, {wrong}},
      {"POST", "/read-events", R"({"subject":"/","options":{"recursive":true}})", 200},
      {"POST", "/read-events", R"({"subject":"/","options":{"recursive":true,"order":"antichronological"}})", 200},
      {"POST", "/read-events", R"({"subject":"no subject"})", 400},
      {"POST", "/read-events", R"({"subject":"/")" + big + "}", 413},
      {"POST", "/read-events", "{}", 401, {wrong}},
      {"POST", "/observe-events", R"({"subject":"/books","options":{"recursive":true}})", 200, {}, {"--max-time", "3"},
       true},
      {"POST", "/observe-events", R"({"subject":"/","options":{"unknown":1}})", 400},
      {"POST", "/observe-events", R"({"subject":"/")" + big + "}", 413},
      {"POST", "/observe-events", "{}", 401, {wrong}},
      {"POST", "/read-subjects", R"({"baseSubject":"/"})", 200},
      {"POST", "/read-subjects", R"({"baseSubject":"x"})", 400},
      {"POST", "/read-subjects", R"({"baseSubject":"/")" + big + "}", 413},
      {"POST", "/read-subjects", "{}", 401, {wrong}},
      {"POST", "/read-event-types", "", 200},
      {"POST", "/read-event-types", "", 401, {wrong}},
      {"POST", "/register-event-schema", R"({"eventType":"io.example.title-given","schema":)" + schema + "}", 200},
      {"POST", "/register-event-schema", R"({"eventType":"io.example.title-given","schema":)" + schema + "}", 409},
      {"POST", "/register-event-schema", R"({"eventType":"io.example.x","schema":{"type":"array"}})", 400},
      {"POST", "/register-event-schema", R"({"eventType":"io.example.x","schema":)" + schema + big + "}", 413},
      {"POST", "/register-event-schema", "{}", 401, {wrong}},
      {"POST", "/audit-history", "", 200},
      // A history that does not match is an error line of the stream.
      {"POST", "/audit-history", R"({"latestEventId":"0","latestEventHash":")" + hash + R"("})", 200},
      {"POST", "/audit-history", R"({"latestEventId":"x"})", 400},
      {"POST", "/audit-history", R"({"latestEventId":"0")" + big + "}", 413},
      {"POST", "/audit-history", "", 401, {wrong}},
      {"POST", "/backup", "", 200},
      {"POST", "/backup", "", 401, {wrong}},
      {"POST", "/verify-store", "", 200},
      {"POST", "/verify-store", "", 401, {wrong}},
      {"POST", "/run-ostrel-query", R"({"query":"FROM e IN events PROJECT INTO e"})", 200},
      {"POST", "/run-ostrel-query", R"({"query":"FROM e IN events PROJECT INTO e.data"})", 200},
      {"POST", "/run-ostrel-query", R"({"query":"PROJECT INTO e"})", 200},  // the error is a line
      {"POST", "/run-ostrel-query", R"({"query":""})", 400},
      {"POST", "/run-ostrel-query", R"({"query":"x")" + big + "}", 413},
      {"POST", "/run-ostrel-query", "{}", 401, {wrong}},
      {"POST", "/format-ostrel-query", R"({"query":"from e in events project into e"})", 200},
      {"POST", "/format-ostrel-query", R"({"query":"PROJECT INTO e"})", 400},  // JSON: where it failed
      {"POST", "/format-ostrel-query", R"({"query":"   "})", 400},             // text
      {"POST", "/format-ostrel-query", R"({"query":"x")" + big + "}", 413},
      {"POST", "/format-ostrel-query", "{}", 401, {wrong}},
      {"POST", "/generate-ostrel-query", R"({"prompt":"all events","history":[]})", 200},
      {"POST", "/generate-ostrel-query", R"({"prompt":"","history":[]})", 400},
      {"POST", "/generate-ostrel-query", R"({"prompt":"x","history":[])" + big + "}", 413},
      {"POST", "/generate-ostrel-query", "{}", 401, {wrong}},
      {"POST", "/put-into-read-only-mode", "", 401, {wrong}},
      {"POST", "/put-into-read-only-mode", "", 200},
      // Read-only from here on.
      {"POST", "/write-events", "{\"events\":[" + event + "]}", 503},
      {"POST", "/register-event-schema", R"({"eventType":"io.example.other","schema":)" + schema + "}", 503},
  });
  // Fails with the names of operations that lack a 2xx answer or a refusal, so a route newly added
  // to the document needs calls in the table above. Ping is excused from refusing because it needs
  // no token.
  EXPECT_EQ(checker.Uncovered({"get /ping"}), std::vector<std::string>{});
}

// The allocator the process runs on, as its memory map shows it.
std::string MappedAllocator(pid_t pid) {
  // On Linux this file lists each mapped library by path, so a dynamically linked allocator can be
  // recognised by its file name. The sanitizer is looked for first and wins when both are mapped;
  // with neither, the allocator is taken to be that of the C library.
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream maps;
  maps << in.rdbuf();
  if (maps.str().find("/libasan.so") != std::string::npos) return "sanitizer";
  if (maps.str().find("/libtcmalloc") != std::string::npos) return "tcmalloc";
  return "glibc malloc";
}

TEST(DevelopmentMode, TheProfilesFillOnlyWithTheFlagAndTheHeapIsTheLinkedAllocators) {
  for (bool development : {false, true}) {
    SCOPED_TRACE(development ? "in development mode" : "without development mode");
    auto s = Start(development ? std::vector<std::string>{"--development-mode"} : std::vector<std::string>{});
    // An observation waits on its channel for events that do not come, then for those written.
    std::jthread observer([&] {
      // The stream does not end by itself, so curl cuts it after 3 seconds. The status line
      // arrived before the cut, which is why 200 can still be expected.
      auto observed = Curl("POST", s.url + "/api/v1/observe-events", {kAuth, "Content-Type: application/json"},
                           R"({"subject":"/","options":{"recursive":true}})", {"--max-time", "3"});
      EXPECT_EQ(observed.status, 200);
    });
    std::vector<std::jthread> writers;
    for (int i = 0; i < 4; ++i) {
      // i is captured by value because the loop changes it while the threads run; each writer thus
      // keeps a subject of its own, /w/0 to /w/3. Four writers with five events each make 20
      // writes, sent side by side while the observer listens.
      writers.emplace_back([&, i] {
        for (int n = 0; n < 5; ++n) {
          auto written = Curl("POST", s.url + "/api/v1/write-events", {kAuth, "Content-Type: application/json"},
                              R"({"events":[{"source":"urn:e2e","subject":"/w/)" + std::to_string(i) +
                                  R"(","type":"io.example.written","data":{}}]})");
          EXPECT_EQ(written.status, 200) << written.body;
        }
      });
    }
    // Destroying a jthread joins it, so this line waits for all the writes. Together with the join
    // of the observer it makes sure that the load is over before the profiles are read.
    writers.clear();
    observer.join();

    auto mutex = Curl("GET", s.url + "/debug/mutex", {kAuth});
    auto block = Curl("GET", s.url + "/debug/block", {kAuth});
    // The endpoints answer 200 in both modes; only the text tells whether anything was recorded.
    EXPECT_EQ(mutex.status, 200) << mutex.body;
    EXPECT_EQ(block.status, 200) << block.body;
    if (development) {
      EXPECT_TRUE(mutex.body.starts_with("lock contention profile since the start: ")) << mutex.body;
      EXPECT_TRUE(block.body.starts_with("blocking profile since the start: ")) << block.body;
      // Comes from the observation above, which had to wait on its channel; without that request
      // this line could be missing from the profile.
      EXPECT_NE(block.body.find("  channel receive "), std::string::npos) << block.body;
    } else {
      EXPECT_NE(mutex.body.find("nothing is recorded"), std::string::npos) << mutex.body;
      EXPECT_NE(block.body.find("nothing is recorded"), std::string::npos) << block.body;
    }

    auto allocs = Curl("GET", s.url + "/debug/allocs", {kAuth});
    ASSERT_EQ(allocs.status, 200);
    // The server's own statement is compared with what the kernel shows as mapped into its
    // process, so the expectation fits whichever allocator the binary was linked with.
    EXPECT_TRUE(allocs.body.starts_with("allocator: " + MappedAllocator(s.server->Pid()) + "\n")) << allocs.body;
    size_t inUse = allocs.body.find("\nin use bytes: ");
    ASSERT_NE(inUse, std::string::npos) << allocs.body;
    // 15 is the length of the marker searched for, its leading newline and trailing space
    // included, so atoll starts at the first digit and stops at the end of the line.
    EXPECT_GT(std::atoll(allocs.body.c_str() + inUse + 15), 100000) << allocs.body;  // a running server holds more
    EXPECT_EQ(Curl("GET", s.url + "/debug/heap", {kAuth}).status, 200);
  }
}

TEST(Diagnostics, TheEndpointReportsTheRunsOptions) {
  auto s = Start({});
  // The record was probably logged before ping first answered. WaitForMessage scans from the first
  // record, so it is found all the same.
  auto dataDirectory = s.server->WaitForMessage("initializing data directory...");
  ASSERT_TRUE(dataDirectory);
  EXPECT_EQ(Curl("GET", s.url + "/api/v1/diagnostics").status, 401);
  auto a = Curl("GET", s.url + "/api/v1/diagnostics", {kAuth});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "application/json");
  auto doc = json::Parse(a.body);
  ASSERT_TRUE(doc) << a.body;
  const json::Value& version = *doc->Find("version");
  EXPECT_EQ(Field(version, "korvala"), "v1.0.3");
  // Only the length is held, as the revision itself differs between builds.
  EXPECT_EQ(Field(version, "revision").size(), 40u);
  const json::Value& system = *doc->Find("system");
  EXPECT_EQ(Field(system, "operatingSystem"), "linux");
  EXPECT_GT(system.Find("cpuCores")->AsNumber(), 0);
  EXPECT_GT(system.Find("memorySize")->AsNumber(), 0);
  const json::Value& options = *doc->Find("options");
  EXPECT_EQ(Field(options, "dataDirectory"), Field(*dataDirectory, "dataDirectory"));  // the one the run made
  // The endpoint gives the interval in nanoseconds: 1000000000 is the one second that the
  // diagnostics command prints as 1s.
  EXPECT_EQ(Field(options, "heartbeatInterval"), "1000000000");
  EXPECT_EQ(Field(options, "httpPort"), std::to_string(s.port));
  // The port is reported even though HTTPS is switched off for this run, so it tells what is
  // configured and not what is listening.
  EXPECT_EQ(Field(options, "httpsPort"), "4000");
  EXPECT_EQ(Field(options, "isHttpEnabled"), "true");
  EXPECT_EQ(Field(options, "isHttpsEnabled"), "false");
  EXPECT_EQ(Field(options, "withUi"), "false");
}

TEST(Diagnostics, TheCommandPrintsTheClientAndTheServer) {
  auto s = Start({"--with-ui"});
  auto dataDirectory = s.server->WaitForMessage("initializing data directory...");
  ASSERT_TRUE(dataDirectory);

  // The command runs as a second process and asks the server over HTTP, so the options it prints
  // under Server belong to the server started above and not to the command's own run.
  auto f = RunKorvala({"diagnostics", "--url=" + s.url, "--api-token=" + kToken});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_TRUE(f.out.starts_with("Client:\n  Version:\n    Korvala: v1.0.3\n    Revision: ")) << f.out;
  // Each piece is searched for by itself with its exact indentation, so a change of layout fails
  // here, while the order among the pieces is left open.
  for (std::string line : {"  System:\n    Operating system: linux\n", "Server:\n  Version:\n    Korvala: v1.0.3\n",
                           "  Options:\n", "    Heartbeat interval: 1s\n", "    HTTPS port: 4000\n",
                           "    Is HTTP enabled: true\n", "    Is HTTPS enabled: false\n", "    With UI: true\n"}) {
    EXPECT_NE(f.out.find(line), std::string::npos) << line << "\n" << f.out;
  }
  // The port and the data directory differ from run to run, so these two lines are put together
  // from what this server was given or has logged.
  EXPECT_NE(f.out.find("    HTTP port: " + std::to_string(s.port) + "\n"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("    Data directory: " + Field(*dataDirectory, "dataDirectory") + "\n"), std::string::npos);
  EXPECT_TRUE(f.out.ends_with("    With UI: true\n\n")) << f.out;

  // The client part is printed before the server is asked, so a refused token still leaves
  // "Client:" on standard output but no "Server:". The message for the user goes to standard
  // error, and the failure also appears as a log record on standard output.
  auto wrong = RunKorvala({"diagnostics", "--url=" + s.url, "--api-token=wrong"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(wrong.err.starts_with("Error: unexpected status code 401\n")) << wrong.err;
  EXPECT_TRUE(wrong.out.starts_with("Client:\n")) << wrong.out;
  EXPECT_EQ(wrong.out.find("Server:"), std::string::npos);
  EXPECT_NE(wrong.out.find("\"msg\":\"failed to execute command\""), std::string::npos);

  // Leaves out one required option at a time, so each message is tied to the option that is
  // missing.
  for (auto [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"diagnostics", "--url=" + s.url}, "you must specify an API token"},
           {{"diagnostics", "--api-token=" + kToken}, "you must specify the URL of the Korvala server"},
       }) {
    auto refused = RunKorvala(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("Error: " + message + "\n")) << refused.err;
    EXPECT_EQ(refused.out.find("Client:"), std::string::npos);  // nothing printed before the checks
  }
}

// Against HTTPS with a certificate of its own, the command trusts what SSL_CERT_FILE names, as curl
// does, and says so in its help; without it the certificate is refused.
TEST(Diagnostics, TheCommandTrustsTheCertificatesSSLCertFileNames) {
  TempDir dir;
  Certificate cert = MakeCertificate(dir);
  int port = FreePort();
  // The certificate files are read from dir, which is declared earlier and so outlives the server.
  Server server({"run", "--api-token=" + kToken, "--data-directory-temporary", "--https-port=" + std::to_string(port),
                 "--https-certificate-file=" + cert.cert, "--https-private-key-file=" + cert.key});
  std::string url = "https://localhost:" + std::to_string(port);
  // -k lets curl accept the self-signed certificate: this loop only waits for an answer, and trust
  // is judged by the runs that follow.
  for (int i = 0; i < 200 && Curl("GET", url + "/api/v1/ping", {}, "", {"-k"}).status == 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  // The same arguments serve all three runs, so their different outcomes come from SSL_CERT_FILE
  // alone. A child takes over the environment as it is when it is spawned, so each change has to
  // be made before its run; the server is already running and is not affected.
  const std::vector<std::string> args{"diagnostics", "--url=" + url, "--api-token=" + kToken};

  ::unsetenv("SSL_CERT_FILE");
  // With the variable unset, nothing vouches for the self-signed certificate, so the request must
  // fail in the TLS handshake and name the certificate as the reason.
  auto untrusted = RunKorvala(args);
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_TRUE(untrusted.err.starts_with("Error: Get \"" + url + "/api/v1/diagnostics\": ")) << untrusted.err;
  EXPECT_NE(untrusted.err.find("certificate"), std::string::npos) << untrusted.err;

  ::setenv("SSL_CERT_FILE", cert.cert.c_str(), 1);
  auto trusted = RunKorvala(args);
  ::setenv("SSL_CERT_FILE", dir.File("missing.pem").c_str(), 1);
  // A file that does not exist must make the command fail and name the file, not fall back
  // silently to other certificates.
  auto missing = RunKorvala(args);
  ::unsetenv("SSL_CERT_FILE");
  // The results are judged only after the variable has been cleared again, so tests that run later
  // in this process start without it.
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_NE(trusted.out.find("Server:\n  Version:\n    Korvala: v1.0.3\n"), std::string::npos) << trusted.out;
  EXPECT_NE(trusted.out.find("    Is HTTPS enabled: true\n"), std::string::npos) << trusted.out;
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("missing.pem"), std::string::npos) << missing.err;

  auto help = RunKorvala({"diagnostics", "--help"});
  EXPECT_NE(help.out.find("SSL_CERT_FILE"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace korvala::e2e
