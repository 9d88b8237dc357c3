/*
 * Drives the endpoint from request body to HTTP answer, with a fake store and a fake adapter
 * behind it. A test sets the fixture's types and storeErr and swaps the adapter's callbacks; Post
 * then builds a new endpoint and runs one request through its handler into a recorder. The checks
 * compare the recorded answer with what the adapter counted and kept. The adapter lives as long as
 * its test, so its counters add up over several posts.
 */
#include "cmd/server/api/generateostrel/generateostrel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "http/recorder.hpp"
#include "old/jsonutil/jsonschema/schema.hpp"
#include "old/server/api/fake_store.hpp"
#include "old/storage/errors.hpp"

namespace korvala::cmd::server::api::generateostrel {
namespace {

using aiadapter::EventSchema;
using aiadapter::Message;
using namespace std::chrono_literals;

// Has to parse as a query: the default callbacks return it, and a default that did not parse would
// bring the correction step into tests that do not expect it.
const std::string kValid = "FROM e IN events PROJECT INTO e";

// An adapter whose answers the test sets; it counts the calls and keeps what each saw.
class FakeAdapter final : public aiadapter::Adapter {
 public:
  // The three callbacks can be replaced between posts. The generate and plausibility callbacks may
  // run at the same time, so state they share needs its own lock.
  std::function<Result<std::string>(std::string_view prompt)> generate = [](std::string_view) {
    return Result<std::string>(kValid);
  };
  std::function<Result<std::string>(std::string_view query)> fix = [](std::string_view) {
    return Result<std::string>(kValid);
  };
  // Above kPlausibilityThreshold, so by default the rating lets the query through.
  std::function<Result<float>()> plausibility = [] { return Result<float>(0.9f); };

  // Atomic because generation and rating run side by side.
  std::atomic<int> generations = 0, fixes = 0, ratings = 0;
  // Guards the kept arguments below while calls are running. Tests read them without the lock,
  // which works because both calls have ended by the time Post returns.
  std::mutex mu;
  std::vector<Message> generationHistory, ratingHistory;
  std::vector<EventSchema> generationSchemas;
  std::string generationPrompt;

  // Only the query reaches the callback; the other arguments are dropped, so no test can check
  // them here.
  Result<std::string> FixInvalidOstrelQuery(const Context&, std::string_view query, std::string_view,
                                            const std::vector<Message>&, const std::vector<EventSchema>&) override {
    ++fixes;
    return fix(query);
  }
  Result<std::string> GenerateOstrelQuery(const Context&, std::string_view prompt, const std::vector<Message>& history,
                                          const std::vector<EventSchema>& schemas) override {
    // Counted before the callback runs, so a call that ends in an error counts too.
    ++generations;
    {
      // The lock ends with this block, before the callback is called. A callback that waits for
      // the other call, as in BothCallsRunAtTheSameTime, would otherwise keep the rating stuck on
      // mu until the wait timed out.
      std::lock_guard lock(mu);
      generationHistory = history;
      generationSchemas = schemas;
      // Copied, since the view need not outlive the call.
      generationPrompt = std::string(prompt);
    }
    return generate(prompt);
  }
  Result<float> GetPlausibilityScore(const Context&, std::string_view, const std::vector<Message>& history,
                                     const std::vector<EventSchema>&) override {
    ++ratings;
    {
      std::lock_guard lock(mu);
      ratingHistory = history;
    }
    return plausibility();
  }
};

// One entry of the store's listing without an error. The type must be a name that NewType accepts,
// because the result is dereferenced right after the check.
old::storage::ReadEventTypesResult TypeResult(const std::string& type, std::string schema, bool phantom = false) {
  auto t = old::event::NewType(type);
  EXPECT_TRUE(t);
  return {{*t, std::move(schema)}, phantom, Error()};
}

class GenerateOstrelQueryTest : public ::testing::Test {
 protected:
  GenerateOstrelQueryTest() {
    // Reads storeErr and types when the store is asked, not when the fixture is built, so a test
    // may change them between posts. A set storeErr fails the call itself; an entry in types that
    // carries an error fails the listing partway.
    store.readEventTypes = [this](const Context& ctx) -> Result<old::storage::Queue<old::storage::ReadEventTypesResult>> {
      if (storeErr) return Unexpected(storeErr);
      return old::server::api::testing::QueueOf(ctx, types);
    };
  }

  http::ResponseRecorder Post(std::string body, aiadapter::Adapter* with) {
    http::ResponseRecorder w;
    auto r = http::NewRequest("POST", "/api/v1/generate-ostrel-query", std::move(body));
    // The size limit of 102400 bytes is what the 413 check in BodiesTheSchemaRefuses counts on.
    NewEndpoint(store, with, 102400)->Handler()(w, r);
    return w;
  }
  http::ResponseRecorder Post(std::string body) { return Post(std::move(body), &adapter); }

  // The prompt is written as a JSON string and escaped, while history is inserted as it stands and
  // so must already be JSON text.
  static std::string Body(const std::string& prompt, const std::string& history = "[]") {
    std::string out;
    json::Writer(out).BeginObject().Member("prompt", prompt).Key("history").RawJSON(history).EndObject();
    return out;
  }

  // Compares the body byte for byte, so the order counts too: message first, then error.
  void ExpectError(const http::ResponseRecorder& w, int status, const std::string& code, const std::string& message) {
    EXPECT_EQ(w.status, status) << w.body;
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/json");
    std::string want;
    json::Writer(want).BeginObject().Member("message", message).Member("error", code).EndObject();
    EXPECT_EQ(w.body, want);
  }

  old::server::api::testing::FakeStore store;
  std::vector<old::storage::ReadEventTypesResult> types;
  Error storeErr;
  FakeAdapter adapter;
};

TEST_F(GenerateOstrelQueryTest, APlausibleRequestAnswersTheQuery) {
  types = {TypeResult("io.example.book-borrowed", R"({"type":"object"})"),
           TypeResult("io.example.book-returned", R"({"type":"object","required":["id"]})", true)};
  // The blanks and the newline around the prompt are there to be trimmed; the adapter must see the
  // bare text.
  auto w = Post(Body("  all borrowed books \n"));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, R"({"query":"FROM e IN events PROJECT INTO e"})");
  EXPECT_EQ(adapter.generations, 1);
  EXPECT_EQ(adapter.fixes, 0);
  EXPECT_EQ(adapter.ratings, 1);
  EXPECT_TRUE(adapter.generationHistory.empty());
  EXPECT_EQ(adapter.generationPrompt, "all borrowed books");
  // Phantom types are included, in the store's order.
  ASSERT_EQ(adapter.generationSchemas.size(), 2u);
  EXPECT_EQ(adapter.generationSchemas[1].eventType.String(), "io.example.book-returned");
  EXPECT_EQ(adapter.generationSchemas[1].schema, R"({"type":"object","required":["id"]})");

  // The answer matches the published schema.
  auto schema = NewEndpoint(store, &adapter, 1)->OpenAPIOperation().Responses.at("200").Content_.ApplicationJSON->Schema_;
  auto compiled = old::jsonutil::jsonschema::Compile("schema", schema.ToJSONValue());
  ASSERT_TRUE(compiled);
  // Validate returns an error, so false means that the body fits the schema.
  EXPECT_FALSE(compiled->Validate(*json::Parse(w.body)));
}

TEST_F(GenerateOstrelQueryTest, TheHistoryDropsErrorRepliesAndTheRatingSeesOnlyTheHuman) {
  // Four entries with one error reply: generation gets the other three, the rating only the two
  // from the human. The last entry has no type and still counts as a message.
  const std::string history = R"([
    {"role": "human", "content": "all books", "type": "message", "timestamp": 1, "datestamp": "x"},
    {"role": "ai", "content": "FROM e IN events PROJECT INTO e", "type": "message"},
    {"role": "ai", "content": "that failed", "type": "error", "error": "query_error"},
    {"role": "human", "content": "only borrowed ones"}])";
  auto w = Post(Body("and sorted", history));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(adapter.generationHistory,
            (std::vector<Message>{{"human", "all books"}, {"ai", kValid}, {"human", "only borrowed ones"}}));
  EXPECT_EQ(adapter.ratingHistory, (std::vector<Message>{{"human", "all books"}, {"human", "only borrowed ones"}}));
}

TEST_F(GenerateOstrelQueryTest, BodiesTheSchemaRefuses) {
  // Each body breaks one rule: unknown role, empty content, no role, no history, empty prompt,
  // unknown member.
  for (std::string body : {Body("x", R"([{"role": "system", "content": "c"}])"),
                           Body("x", R"([{"role": "human", "content": ""}])"),
                           Body("x", R"([{"content": "c"}])"), std::string(R"({"prompt": "x"})"),
                           std::string(R"({"prompt": "", "history": []})"),
                           std::string(R"({"prompt": "x", "history": [], "more": 1})")}) {
    auto w = Post(body);
    EXPECT_EQ(w.status, 400) << body;
    EXPECT_TRUE(w.body.starts_with("jsonschema validation failed with")) << body << ": " << w.body;
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // The bytes C2 A0 are a no-break space in UTF-8. The prompt is not empty, so it passes the
  // schema and is refused only after trimming.
  auto blank = Post(Body(" \t\xC2\xA0"));
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "empty query\n");
  // White space after the value is valid JSON, so only the size can be at fault: 27 bytes of body
  // and 102400 spaces make 102427, over the limit of 102400.
  EXPECT_EQ(Post(Body("x") + std::string(102400, ' ')).status, 413);
  // Every refusal above has to come before the adapter is asked for anything.
  EXPECT_EQ(adapter.generations + adapter.ratings, 0);

  // The schema already refuses other roles; the conversion would too.
  auto converted = parseHistory({{"system", "c", "message", ""}});
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().Message(), "unexpected role: system");
}

TEST_F(GenerateOstrelQueryTest, AnInvalidQueryIsSentBackOnceForCorrection) {
  // Nothing stands between IN and PROJECT, so this does not parse and the correction is asked for.
  adapter.generate = [](std::string_view) { return Result<std::string>("FROM e IN PROJECT"); };
  std::string sentBack;
  adapter.fix = [&](std::string_view query) {
    sentBack = std::string(query);
    return Result<std::string>(kValid);
  };
  auto w = Post(Body("p"));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, R"({"query":"FROM e IN events PROJECT INTO e"})");
  EXPECT_EQ(sentBack, "FROM e IN PROJECT");
  EXPECT_EQ(adapter.generations, 1);
  EXPECT_EQ(adapter.fixes, 1);
  EXPECT_EQ(adapter.ratings, 1);

  // A correction that does not parse either ends the request. The counter goes from 1 to 2, which
  // shows that there is no further attempt, and the message quotes the corrected query, not the
  // first one.
  adapter.fix = [](std::string_view) { return Result<std::string>("FROM x"); };
  ExpectError(Post(Body("p")), 409, "query_error", "failed to generate a valid query: FROM x");
  EXPECT_EQ(adapter.fixes, 2);

  // When the correction call itself fails, its error text becomes the message.
  adapter.fix = [](std::string_view) { return Result<std::string>(Unexpected(Error::New("error, status code: 500, status: 500 Internal Server Error"))); };
  ExpectError(Post(Body("p")), 409, "query_error", "error, status code: 500, status: 500 Internal Server Error");

  // A failed generation leaves no query to correct, so the number of fixes must stay as it was.
  adapter.generate = [](std::string_view) { return Result<std::string>(Unexpected(Error::New("response choices must not be empty"))); };
  int fixesBefore = adapter.fixes;
  ExpectError(Post(Body("p")), 409, "query_error", "response choices must not be empty");
  EXPECT_EQ(adapter.fixes, fixesBefore);
}

TEST_F(GenerateOstrelQueryTest, ThePlausibilityDecidesFirst) {
  // Exactly the threshold, which still passes because only a score below it is too low. 0.5 has an
  // exact float value, so rounding cannot blur the comparison.
  adapter.plausibility = [] { return Result<float>(0.5f); };
  EXPECT_EQ(Post(Body("p")).status, 200);
  adapter.plausibility = [] { return Result<float>(0.49f); };
  ExpectError(Post(Body("p")), 409, "plausibility_too_low", "plausibility score too low (0.490000)");
  // Here both calls fail, and the answer must name the rating, not "boom".
  adapter.plausibility = [] { return Result<float>(0.3f); };
  adapter.generate = [](std::string_view) { return Result<std::string>(Unexpected(Error::New("boom"))); };
  ExpectError(Post(Body("p")), 409, "plausibility_too_low", "plausibility score too low (0.300000)");
  // The generation still fails with "boom" from the step before, so this also shows that a rating
  // error goes ahead of a generation error.
  adapter.plausibility = [] { return Result<float>(Unexpected(Error::New("rating failed"))); };
  ExpectError(Post(Body("p")), 409, "plausibility_error", "rating failed");
}

TEST_F(GenerateOstrelQueryTest, TheStoresListing) {
  // No event types: the adapter gets an empty list and the request goes on.
  ASSERT_EQ(Post(Body("p")).status, 200);
  EXPECT_TRUE(adapter.generationSchemas.empty());

  // The store refuses the listing as a whole. The client gets a fixed plain text, without the
  // store's own reason.
  storeErr = old::storage::NewOperationModeConflictsError(Error::New("reading is not permitted"));
  auto refused = Post(Body("p"));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "failed to collect event schemas\n");

  storeErr = Error();
  // The first entry is good and the second carries an error, so a partly read listing must not be
  // used.
  types = {TypeResult("io.example.a", ""), {{}, false, Error::New("unexpected error: disk")}};
  auto failed = Post(Body("p"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "failed to collect event schemas\n");
  // The one generation belongs to the first post; after a failed listing the adapter is not asked.
  EXPECT_EQ(adapter.generations, 1);
}

TEST_F(GenerateOstrelQueryTest, WithoutAnAdapterTheEndpointIsUnavailable) {
  auto w = Post(Body("p"), nullptr);
  ExpectError(w, 503, "unavailable", "ostrel query generation unavailable");
}

TEST_F(GenerateOstrelQueryTest, BothCallsRunAtTheSameTime) {
  // Each call waits until the other has started; calls one after the other would time out.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool overlapped = true;
  auto meet = [&] {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // The wait gives up the lock, so the second call can enter, raise arrived to 2 and wake the
    // first. If the calls ran in turn, the first would wait alone for 5 seconds and clear
    // overlapped; the test then fails instead of hanging.
    if (!cv.wait_for(lock, 5s, [&] { return arrived >= 2; })) overlapped = false;
  };
  adapter.generate = [&](std::string_view) {
    meet();
    return Result<std::string>(kValid);
  };
  adapter.plausibility = [&] {
    meet();
    return Result<float>(1.0f);
  };
  auto w = Post(Body("p"));
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(overlapped);
}

TEST_F(GenerateOstrelQueryTest, AHugeNestedAnswerIsAQueryErrorNotACrash) {
  // 102400 opening brackets, enough to exhaust the stack of a parser that recurses without a
  // limit. Generation and correction both return it, so the request must end as an ordinary query
  // error.
  std::string nested = "FROM e IN events PROJECT INTO " + std::string(100 * 1024, '[') + std::string(100 * 1024, ']');
  adapter.generate = [&](std::string_view) { return Result<std::string>(nested); };
  adapter.fix = [&](std::string_view) { return Result<std::string>(nested); };
  auto w = Post(Body("p"));
  EXPECT_EQ(w.status, 409);
  // The brackets sit inside a JSON string here, so the answer itself is not deeply nested.
  auto body = json::Parse(w.body);
  ASSERT_TRUE(body) << w.body.substr(0, 100);
  EXPECT_EQ(body->Find("error")->AsString(), "query_error");
  EXPECT_TRUE(body->Find("message")->AsString().starts_with("failed to generate a valid query: FROM e IN events"));

  // The same depth through a prefix operator instead of brackets. The correction returns a valid
  // query, so 200 is due whether or not the parser accepts this one.
  std::string deepMinus = "FROM e IN events PROJECT INTO " + std::string(100 * 1024, '-') + "1";
  adapter.generate = [&](std::string_view) { return Result<std::string>(deepMinus); };
  adapter.fix = [&](std::string_view) { return Result<std::string>(kValid); };
  EXPECT_EQ(Post(Body("p")).status, 200);
}

TEST_F(GenerateOstrelQueryTest, TheOperation) {
  auto op = NewEndpoint(store, &adapter, 102400)->OpenAPIOperation();
  EXPECT_EQ(op.Summary, "Generates an Ostrel query from a text prompt.");
  std::vector<std::string> statuses;
  for (const auto& [status, response] : op.Responses) statuses.push_back(status);
  // The whole list is compared, so a status that is added or dropped fails the test.
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "400", "401", "409", "413", "500", "503"}));
  EXPECT_EQ(op.Responses.at("409").Description, "The request did not generate a valid query.");
  EXPECT_EQ(op.Responses.at("503").Description, "The server does not support generating queries.");
  auto error = old::jsonutil::jsonschema::Compile(
      "schema", op.Responses.at("409").Content_.ApplicationJSON->Schema_.ToJSONValue());
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->Validate(*json::Parse(R"({"message":"m","error":"query_error"})")));
  // An error without a message must be refused: message is a required member.
  EXPECT_TRUE(error->Validate(*json::Parse(R"({"error":"query_error"})")));
}

}  // namespace
}  // namespace korvala::cmd::server::api::generateostrel
