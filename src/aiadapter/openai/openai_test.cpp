/*
 * Runs the adapter against a StandIn on a loopback port and checks what goes out over HTTP and
 * what comes back as a query, a score or an error. The usual path is to start a StandIn, set its
 * reply with Answer, build an adapter on its address with AdapterFor, call it, then read the
 * recorded requests through Body and Roles. The reply must be set before the call, since a StandIn
 * without one gives 404. New, buildMessages and statusText are also checked directly, without a
 * request.
 */
#include "aiadapter/openai/openai.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "aiadapter/openai/testing/standin.hpp"
#include "aiadapter/prompts.hpp"
#include "base/json.hpp"
#include "logging/logging.hpp"

namespace korvala::aiadapter::openai {
namespace {

using testing::ChoiceAnswer;
using testing::StandIn;
using namespace std::chrono_literals;

const std::string kToken = "sk-secret-token-4711";

std::unique_ptr<Adapter> AdapterFor(const std::string& url, const std::string& token = kToken) {
  auto adapter = New(Options{token, url}, "openai-gpt-4o");
  EXPECT_TRUE(adapter) << adapter.error().Message();
  return std::move(*adapter);
}

// The lambda holds its own copies of the status and the body because it runs later, on a server
// thread, after this function has returned. A further call replaces the answer, so one StandIn can
// serve several cases in a row.
void Answer(StandIn& s, int status, std::string body) {
  s.SetAnswer([status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
}

json::Value Body(const testing::SeenRequest& r) {
  auto v = json::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::Value();
}

// Keeps the order in which the messages were sent. The body must have a messages array whose
// entries each hold a role and a content string, since the results of Find are used directly.
std::vector<std::pair<std::string, std::string>> Roles(const json::Value& body) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : body.Find("messages")->AsArray()) {
    out.emplace_back(m.Find("role")->AsString(), m.Find("content")->AsString());
  }
  return out;
}

TEST(OpenAI, NewChecksTheModelAndTheEndpoint) {
  auto bad = New(Options{"t", ""}, "openai-gpt-5");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported AI model: openai-gpt-5");

  auto standard = New(Options{"t", ""}, "openai-gpt-4o");
  ASSERT_TRUE(standard);
  EXPECT_EQ((*standard)->URL(), "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ((*standard)->GPTModel(), "gpt-4o");

  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {"https://llm.example.com/v1/chat/completions", true},
      {"HTTPS://llm.example.com/v1/chat/completions", true},
      {"http://127.0.0.1:8080/v1/chat/completions", true},
      {"http://127.3.4.5/v1/chat/completions", true},
      {"http://localhost:1/v1/chat/completions", true},
      {"http://[::1]:1/v1/chat/completions", true},
      {"http://llm.example.com/v1/chat/completions", false},  // plain text over the network
      {"http://127.0.0.1.example.com/v1/chat/completions", false},
      {"http://10.0.0.1/v1/chat/completions", false},
      {"ftp://127.0.0.1/v1/chat/completions", false},
      {"file:///etc/passwd", false},
      {"not an address", false},
  };
  for (const auto& c : cases) {
    auto adapter = New(Options{"t", c.url}, "openai-gpt-4o");
    EXPECT_EQ(adapter.has_value(), c.accepted) << c.url;
    if (!adapter) {
      EXPECT_EQ(adapter.error().Message().find(c.url), std::string::npos) << c.url;
    }
  }
}

TEST(OpenAI, MessagesKeepTheHistoryInOrderAndMapTheRoles) {
  // In the last case the system and tool entries drop out: four history entries give two messages,
  // which with the developer message before and the user message after them make four again.
  struct Case {
    std::vector<Message> history;
    std::vector<std::string> roles;
  } cases[] = {
      {{}, {"developer", "user"}},
      {{{"human", "h1"}, {"ai", "a1"}}, {"developer", "user", "assistant", "user"}},
      {{{"system", "s"}, {"human", "h1"}, {"tool", "t"}, {"ai", "a1"}}, {"developer", "user", "assistant", "user"}},
  };
  for (const auto& c : cases) {
    auto messages = buildMessages("sys", "usr", c.history);
    std::vector<std::string> roles;
    for (const auto& m : messages) roles.push_back(m.Role);
    EXPECT_EQ(roles, c.roles);
    EXPECT_EQ(messages.front().Content, "sys");
    EXPECT_EQ(messages.back().Content, "usr");
  }
  auto messages = buildMessages("sys", "usr", {{"human", "h1"}, {"ai", "a1"}});
  EXPECT_EQ(messages[1].Content, "h1");
  EXPECT_EQ(messages[2].Content, "a1");
}

TEST(OpenAI, TheRequestCarriesTheModelTheMessagesAndTheAnswerSchema) {
  StandIn s;
  // ChoiceAnswer pastes its argument into the JSON as it stands, so the content has to be an
  // encoded JSON string, with its outer quotes and with the inner ones escaped. Two decodings
  // follow: the answer, then the content inside it.
  Answer(s, 200, ChoiceAnswer(R"("{\"query\": \"FROM e IN events PROJECT INTO e\"}")"));
  auto adapter = AdapterFor(s.URL());
  auto schema = old::event::NewType("io.example.book-borrowed");
  ASSERT_TRUE(schema);
  std::vector<EventSchema> schemas{{*schema, R"({"type":"object"})"}};
  auto query = adapter->GenerateOstrelQuery(Context::Background(), "  all books \n", {{"human", "before"}}, schemas);
  ASSERT_TRUE(query) << query.error().Message();
  EXPECT_EQ(*query, "FROM e IN events PROJECT INTO e");

  auto seen = s.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  json::Value body = Body(seen[0]);
  EXPECT_EQ(body.Find("model")->AsString(), "gpt-4o");
  auto roles = Roles(body);
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[0].first, "developer");
  // Just the opening is compared because this prompt ends with the current date, which would tie a
  // full comparison to the day of the run.
  EXPECT_TRUE(roles[0].second.starts_with("You are an AI-powered query generator"));
  EXPECT_EQ(roles[1], (std::pair<std::string, std::string>{"user", "before"}));
  EXPECT_EQ(roles[2], (std::pair<std::string, std::string>{"user", FormatOstrelQueryPrompt("all books", schemas)}));
  EXPECT_EQ(*json::Encode(*body.Find("response_format")),
            R"({"json_schema":{"name":"Ostrel","schema":{"properties":{"query":{"type":"string"}},)"
            R"("required":["query"],"type":"object"}},"type":"json_schema"})");

  // The plausibility request: its own prompts and schema.
  Answer(s, 200, ChoiceAnswer(R"("{\"plausibility\": 0.3}")"));
  auto score = adapter->GetPlausibilityScore(Context::Background(), "all books", {}, schemas);
  ASSERT_TRUE(score) << score.error().Message();
  EXPECT_FLOAT_EQ(*score, 0.3f);
  body = Body(s.Requests().back());
  roles = Roles(body);
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].second, GetOstrelPlausibilitySystemPrompt(schemas));
  EXPECT_EQ(roles[1].second, FormatOstrelPlausibilityPrompt("all books"));
  EXPECT_EQ(*json::Encode(*body.Find("response_format")),
            R"({"json_schema":{"name":"OstrelPlausibility","schema":{"properties":{"plausibility":)"
            R"({"type":"number"}},"required":["plausibility"],"type":"object"}},"type":"json_schema"})");
}

TEST(OpenAI, TheFixRequestTakesThePlaceOfTheHumanRequest) {
  StandIn s;
  Answer(s, 200, ChoiceAnswer(R"("{\"query\": \"FROM e IN events PROJECT INTO e\"}")"));
  auto adapter = AdapterFor(s.URL());
  auto fixed = adapter->FixInvalidOstrelQuery(Context::Background(), "FROM e PROJECT", " all books ",
                                              {{"ai", "earlier"}}, {});
  ASSERT_TRUE(fixed) << fixed.error().Message();
  auto roles = Roles(Body(s.Requests().at(0)));
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[1], (std::pair<std::string, std::string>{"assistant", "earlier"}));
  // The grammar and the schemas come before this part, hence ends_with. The correction text is
  // built with a leading line break and the request was passed with blanks around it; both are
  // trimmed away in the message sent.
  EXPECT_TRUE(roles[2].second.ends_with(
      "Translate the following human request into a valid Ostrel query:\n"
      "Your previous query `FROM e PROJECT` was not valid. Revisit the query and correct it. The prompt was: "
      "`all books`\n"))
      << roles[2].second;
}

TEST(OpenAI, AnEmptyTokenSendsNoAuthorization) {
  StandIn s;
  Answer(s, 200, ChoiceAnswer(R"("{\"plausibility\": 1}")"));
  auto adapter = AdapterFor(s.URL(), "");
  ASSERT_TRUE(adapter->GetPlausibilityScore(Context::Background(), "x", {}, {}));
  EXPECT_FALSE(s.Requests().at(0).Has("Authorization"));
}

TEST(OpenAI, BlankPromptsFailBeforeAnyRequest) {
  StandIn s;
  auto adapter = AdapterFor(s.URL());
  // The last two bytes are a no-break space in UTF-8, so a check limited to ASCII white space
  // would take this prompt as filled.
  const std::string blank = " \t\n\xC2\xA0";
  auto q = adapter->GenerateOstrelQuery(Context::Background(), blank, {}, {});
  auto f = adapter->FixInvalidOstrelQuery(Context::Background(), "FROM", blank, {}, {});
  auto p = adapter->GetPlausibilityScore(Context::Background(), blank, {}, {});
  ASSERT_FALSE(q);
  ASSERT_FALSE(f);
  ASSERT_FALSE(p);
  for (const Error& e : {q.error(), f.error(), p.error()}) EXPECT_EQ(e.Message(), "prompt must not be empty");
  EXPECT_TRUE(s.Requests().empty());
}

// What one answer of the stand-in gives, for the query and for the plausibility request.
TEST(OpenAI, AnswersAndTheirErrors) {
  // Without wantError, wantQuery is the expected query, and empty is a valid result: the case "no
  // key" succeeds with an empty text. With wantError it is the exact message, and empty means that
  // the wording is left open but there must be some message.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string wantQuery;  // or the error's text when wantError
    bool wantError;
  } cases[] = {
      {"a query", 200, ChoiceAnswer(R"("{\"query\": \"FROM e IN events PROJECT INTO e\"}")"),
       "FROM e IN events PROJECT INTO e", false},
      {"keys ignore case, others are ignored", 200, ChoiceAnswer(R"("{\"Query\": \"q\", \"x\": 1}")"), "q", false},
      {"no key", 200, ChoiceAnswer(R"("{\"other\": \"q\"}")"), "", false},
      {"content not JSON", 200, ChoiceAnswer(R"("FROM e IN events")"), "", true},
      {"content of another shape", 200, ChoiceAnswer(R"("{\"query\": 5}")"), "", true},
      {"no choices", 200, R"({"choices": []})", "response choices must not be empty", true},
      {"no choices at all", 200, R"({"id": "x"})", "response choices must not be empty", true},
      {"a refusal wins over content", 200,
       R"({"choices":[{"message":{"role":"assistant","content":"{\"query\":\"q\"}","refusal":"I cannot do that."}}]})",
       "I cannot do that.", true},
      {"answer not JSON", 200, "<html>", "", true},
      {"too many requests", 429, R"({"error":{"message":"slow down"}})",
       "error, status code: 429, status: 429 Too Many Requests", true},
      {"server error", 500, "", "error, status code: 500, status: 500 Internal Server Error", true},
  };
  StandIn s;
  auto adapter = AdapterFor(s.URL());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(s, c.status, c.body);
    auto query = adapter->GenerateOstrelQuery(Context::Background(), "p", {}, {});
    ASSERT_EQ(query.has_value(), !c.wantError) << (query ? *query : query.error().Message());
    if (query) {
      EXPECT_EQ(*query, c.wantQuery);
    } else if (!c.wantQuery.empty()) {
      EXPECT_EQ(query.error().Message(), c.wantQuery);
    } else {
      EXPECT_FALSE(query.error().Message().empty());
    }
  }

  // A missing key gives a score of 0 rather than an error, so the caller can't tell it from a real
  // 0. A value of the wrong type fails.
  Answer(s, 200, ChoiceAnswer(R"("{\"score\": 0.9}")"));
  auto missing = adapter->GetPlausibilityScore(Context::Background(), "p", {}, {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0.0f);
  Answer(s, 200, ChoiceAnswer(R"("{\"plausibility\": \"high\"}")"));
  EXPECT_FALSE(adapter->GetPlausibilityScore(Context::Background(), "p", {}, {}));
}

TEST(OpenAI, StatusTextsFallBackToTheStandardPhrase) {
  EXPECT_EQ(statusText(429, ""), "429 Too Many Requests");
  EXPECT_EQ(statusText(429, "Slow Down"), "429 Slow Down");
  EXPECT_EQ(statusText(502, ""), "502 Bad Gateway");
  // 599 has no standard phrase, so the code stands alone, without a trailing space.
  EXPECT_EQ(statusText(599, ""), "599");
}

TEST(OpenAI, ARedirectIsNotFollowed) {
  StandIn elsewhere;
  // The target would give a valid query, so following the redirect would show up twice: as a
  // successful call and as a request recorded here.
  Answer(elsewhere, 200, ChoiceAnswer(R"("{\"query\": \"q\"}")"));
  StandIn s;
  std::string target = elsewhere.URL();
  s.SetAnswer([target](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", target);
  });
  auto query = AdapterFor(s.URL())->GenerateOstrelQuery(Context::Background(), "p", {}, {});
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().Message(), "error, status code: 302, status: 302 Found");
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST(OpenAI, AnAnswerOverTheCapFails) {
  StandIn s;
  // Valid JSON, one byte over the cap.
  std::string prefix = R"({"choices":[],"pad":")";
  // The prefix has 21 bytes and the closing quote and brace have 2, so the filler is 8388608 - 21
  // - 2 + 1 = 8388586 bytes and the whole body 8388609.
  std::string big = prefix + std::string(kMaxAnswerBytes - prefix.size() - 2 + 1, 'a') + "\"}";
  ASSERT_EQ(big.size(), kMaxAnswerBytes + 1);
  Answer(s, 200, big);
  auto query = AdapterFor(s.URL())->GenerateOstrelQuery(Context::Background(), "p", {}, {});
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().Message(), "the answer of the AI service exceeds the limit of 8388608 bytes");

  // At the cap itself the answer is read (and here has no choice).
  big.erase(prefix.size(), 1);
  Answer(s, 200, big);
  query = AdapterFor(s.URL())->GenerateOstrelQuery(Context::Background(), "p", {}, {});
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().Message(), "response choices must not be empty");
}

TEST(OpenAI, ASelfSignedCertificateIsRefused) {
  auto dir = std::filesystem::temp_directory_path() / ("korvala-standin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string command = "openssl req -x509 -nodes -newkey rsa:2048 -days 1 -subj /CN=127.0.0.1 "
                        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                        key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  {
    StandIn s(cert, key);
    Answer(s, 200, ChoiceAnswer(R"("{\"query\": \"q\"}")"));
    auto query = AdapterFor(s.URL("https"))->GenerateOstrelQuery(Context::Background(), "p", {}, {});
    ASSERT_FALSE(query);
    EXPECT_NE(query.error().Message().find("certificate"), std::string::npos) << query.error().Message();
    EXPECT_TRUE(s.Requests().empty());
  }
  std::filesystem::remove_all(dir);
}

TEST(OpenAI, ACancelledCallEndsWhileTheServiceHangs) {
  StandIn s;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> arrived = false;
  s.SetAnswer([&](const httplib::Request&, httplib::Response& res) {
    arrived = true;
    std::unique_lock lock(mu);
    // Holds the answer back until the test releases it. The bound of 10 s ends the wait if no
    // release comes, and it is far above the 200 ms allowed below, so a call that sat out the wait
    // would fail.
    cv.wait_for(lock, 10s, [&] { return release; });
    res.status = 200;
  });
  auto adapter = AdapterFor(s.URL());
  Context ctx = Context::WithCancel(Context::Background());
  std::chrono::steady_clock::time_point cancelled;
  // Waits until the request has reached the server, so that the cancellation meets a call in
  // progress. The extra 50 ms give the client time to be waiting for the answer.
  std::thread canceller([&] {
    while (!arrived) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    cancelled = std::chrono::steady_clock::now();
    ctx.Cancel();
  });
  auto query = adapter->GenerateOstrelQuery(ctx, "p", {}, {});
  auto ended = std::chrono::steady_clock::now();
  // `cancelled` is a plain variable written by the other thread, so it must not be read before
  // this join. `ended` is taken earlier, so the join doesn't add to the measured time.
  canceller.join();
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so that the handler can't see the old value and then start to wait
    // after the notification has already gone by.
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(query);
  EXPECT_TRUE(Is(query.error(), ErrCanceled)) << query.error().Message();
  EXPECT_LT(ended - cancelled, 200ms);

  // A context that has ended already sends nothing.
  size_t before = s.Requests().size();
  EXPECT_FALSE(adapter->GenerateOstrelQuery(ctx, "p", {}, {}));
  EXPECT_EQ(s.Requests().size(), before);
}

TEST(OpenAI, TheTokenAppearsInNoErrorAndNoLogLine) {
  std::mutex mu;
  std::string logged;
  // The sink refers to `logged` and `mu`, so it has to be taken out again before the two go out of
  // scope.
  logging::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged += line;
  });
  std::vector<std::string> errors;
  StandIn s;
  auto adapter = AdapterFor(s.URL());
  // The 401 body repeats the token, so an error that quoted the body would contain it. The text
  // expected below comes from the status alone.
  for (auto [status, body] : std::vector<std::pair<int, std::string>>{
           {401, R"({"error":"bad token )" + kToken + R"("})"}, {200, "not json"}, {200, R"({"choices":[]})"}}) {
    Answer(s, status, body);
    auto q = adapter->GenerateOstrelQuery(Context::Background(), "p", {}, {});
    ASSERT_FALSE(q);
    errors.push_back(q.error().Message());
  }
  // A refused connection.
  int closedPort = s.Port();
  std::unique_ptr<Adapter> unreachable;
  {
    // Its destructor closes the port at the end of the block, so that nothing listens there when
    // the adapter connects.
    StandIn gone;
    closedPort = gone.Port();
  }
  unreachable = AdapterFor("http://127.0.0.1:" + std::to_string(closedPort) + "/v1/chat/completions");
  auto q = unreachable->GenerateOstrelQuery(Context::Background(), "p", {}, {});
  ASSERT_FALSE(q);
  errors.push_back(q.error().Message());
  logging::SetSink(nullptr);

  for (const auto& e : errors) EXPECT_EQ(e.find(kToken), std::string::npos) << e;
  EXPECT_EQ(errors[0], "error, status code: 401, status: 401 Unauthorized");
  EXPECT_EQ(logged.find(kToken), std::string::npos) << logged;
}

}  // namespace
}  // namespace korvala::aiadapter::openai
