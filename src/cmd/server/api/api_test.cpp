/*
 * Drives a handful of API endpoints in process, without a network, and compares the recorded
 * status, header and body with exact expectations. Endpoints that answer in the shape of an event
 * draw their ids from a counter the test creates, so the ids expected follow from the order of
 * calls within that test. The read-only case works on a real store in a temporary directory and
 * checks the effect through the store itself, not just through the answer.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "cmd/server/api/counter.hpp"
#include "cmd/server/api/ping/ping.hpp"
#include "cmd/server/api/putintoreadonlymode/putintoreadonlymode.hpp"
#include "cmd/server/api/uisettings/uisettings.hpp"
#include "cmd/server/api/verifyapitoken/verifyapitoken.hpp"
#include "http/recorder.hpp"
#include "old/storage/errors.hpp"
#include "old/storage/filesystem_store.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::cmd::server::api {
namespace {

// Method and path come from the endpoint itself, so a test can't address it wrongly. The handler
// runs on the calling thread, and the answer is complete when this returns.
http::ResponseRecorder Call(const endpoint::Endpoint& e, std::string body = {}) {
  http::ResponseRecorder w;
  auto r = http::NewRequest(e.Method(), "/api/v1" + e.Path(), std::move(body));
  e.Handler()(w, r);
  return w;
}

// A body that doesn't parse is reported with its text, and a default value stands in because a
// function that returns a value can't use ASSERT.
json::Value Body(const http::ResponseRecorder& w) {
  auto v = json::Parse(w.body);
  EXPECT_TRUE(v) << w.body;
  return v ? *v : json::Value();
}

TEST(EventShapedAnswers, ShareOneCounterAndKeepTheirKeyOrder) {
  ResponseEventIDCounter counter;
  auto ping = ping::NewEndpoint(counter);
  auto verify = verifyapitoken::NewEndpoint(counter);

  auto first = Call(*ping);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.sentHeader.Get("Content-Type"), "application/json");
  // Fields stand in their declared order, with nothing after the JSON text.
  EXPECT_TRUE(first.body.starts_with(
      R"({"specversion":"1.0","type":"io.korvala.api.ping-received","source":"https://korvala.io","id":"0","time":")"))
      << first.body;
  EXPECT_TRUE(first.body.ends_with(
      R"(","subject":"/api/v1/ping","datacontenttype":"application/json","data":{"message":"My God, it's full of stars."}})"))
      << first.body;

  auto second = Call(*verify, std::string(100000, 'x'));  // any body is ignored
  EXPECT_EQ(second.status, 200);
  json::Value v = Body(second);
  // Ping took "0", so "1" here shows that both endpoints draw from the same counter; the ping
  // after it gets "2".
  EXPECT_EQ(v.Find("id")->AsString(), "1");
  EXPECT_EQ(v.Find("type")->AsString(), "io.korvala.api.api-token-verified");
  EXPECT_EQ(v.Find("subject")->AsString(), "/api/v1/verify-api-token");
  EXPECT_TRUE(v.Find("data")->IsObject() && v.Find("data")->AsObject().empty());

  EXPECT_EQ(Body(Call(*ping)).Find("id")->AsString(), "2");
}

TEST(EventShapedAnswers, TimeIsUTCWithoutTrailingZeros) {
  ResponseEventIDCounter counter;
  auto ping = ping::NewEndpoint(counter);
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction of 1 to 9 digits without trailing zeros, then Z.
  auto wellFormed = [](const std::string& t) {
    // Running past the end counts as no digit, so a short text is refused without being read out
    // of bounds.
    auto digits = [&](size_t from, size_t n) {
      for (size_t i = from; i < from + n; ++i) {
        if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
      }
      return true;
    };
    // The length test comes first because the fixed positions after it rely on at least 20
    // characters, the size of "2024-01-02T03:04:05Z".
    if (t.size() < 20 || !digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2) ||
        t[10] != 'T' || !digits(11, 2) || t[13] != ':' || !digits(14, 2) || t[16] != ':' || !digits(17, 2) ||
        t.back() != 'Z') {
      return false;
    }
    if (t.size() == 20) return true;
    // Takes off the 19 characters up to the seconds, the dot and the Z: "2024-01-02T03:04:05.25Z"
    // has 23 characters, which leaves 2 fraction digits, the last of them at size - 2.
    size_t fraction = t.size() - 21;
    return t[19] == '.' && fraction >= 1 && fraction <= 9 && digits(20, fraction) && t[t.size() - 2] != '0';
  };
  for (int i = 0; i < 50; ++i) {
    std::string time = Body(Call(*ping)).Find("time")->AsString();
    EXPECT_TRUE(wellFormed(time)) << time;
  }
}

TEST(ResponseEventIDCounter, HandsOutEveryIdOnceUnderContention) {
  ResponseEventIDCounter counter;
  // Sized before the threads start: each thread appends to its own list through a reference, so
  // the counter is all they contend for.
  std::vector<std::vector<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (auto& ids : seen) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) ids.push_back(counter.Next());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : seen) all.insert(ids.begin(), ids.end());
  // 8 threads take 500 ids each; the set drops duplicates, so one id handed out twice would leave
  // fewer than 4000.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_TRUE(all.contains("0"));
  EXPECT_TRUE(all.contains("3999"));
}

TEST(UISettings, ReportsWhetherAnAIModelIsConfigured) {
  EXPECT_EQ(Call(*uisettings::NewEndpoint(ui::Settings{false})).body, R"({"isOstrelAiEnabled":false})");
  EXPECT_EQ(Call(*uisettings::NewEndpoint(ui::Settings{true})).body, R"({"isOstrelAiEnabled":true})");
}

TEST(PutIntoReadOnlyMode, RefusesWritesFromThenOnAndCanBeRepeated) {
  utils::filesystemutils::TestDirectory dir;
  auto store = old::storage::NewStore(Context::Background(), old::storage::Configuration{dir.Path()});
  ASSERT_TRUE(store) << store.error().Message();
  auto endpoint = putintoreadonlymode::NewEndpoint(**store);
  // The same candidate is accepted before the switch, so the later refusal comes from the mode and
  // not from the event.
  ASSERT_TRUE((*store)->WriteEvents({old::storage::testing::MakeCandidate("/a")}, {}));

  for (int i = 0; i < 2; ++i) {
    auto w = Call(*endpoint);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{}");
  }
  auto refused = (*store)->WriteEvents({old::storage::testing::MakeCandidate("/a")}, {});
  ASSERT_FALSE(refused);
  // Checks the kind of error, since a write that failed for another reason would also get this
  // far.
  EXPECT_TRUE(Is(refused.error(), old::storage::OperationModeConflictsError)) << refused.error().Message();
}

TEST(OpenAPIOperations, NameSummaryTagsSecurityAndResponses) {
  ResponseEventIDCounter counter;
  auto ping = ping::NewEndpoint(counter)->OpenAPIOperation();
  EXPECT_EQ(ping.Summary, "Pings the server.");
  EXPECT_EQ(ping.Tags, std::vector<std::string>{"Status"});
  EXPECT_TRUE(ping.Security_.empty());
  EXPECT_EQ(ping.Responses.size(), 2u);

  auto verify = verifyapitoken::NewEndpoint(counter)->OpenAPIOperation();
  EXPECT_EQ(verify.Security_.size(), 1u);
  std::vector<std::string> statuses;
  for (const auto& [status, response] : verify.Responses) statuses.push_back(status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "400", "401", "413", "500", "503"}));
  EXPECT_EQ(verify.Responses.at("401").Description, "The request was not authorized.");
  // The answer schema compiles and describes the real answer.
  auto schema = verify.Responses.at("200").Content_.ApplicationJSON->Schema_.ToJSONValue();
  // Validating a live answer against the published schema catches a change made to only one of
  // them.
  auto compiled = old::jsonutil::jsonschema::Compile("schema", schema);
  ASSERT_TRUE(compiled) << compiled.error().Message();
  EXPECT_TRUE(compiled->IsValid(Body(Call(*verifyapitoken::NewEndpoint(counter)))));
}

}  // namespace
}  // namespace korvala::cmd::server::api
