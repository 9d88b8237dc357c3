/*
 * Runs the verify-store handler against a fake store and checks the recorded stream line by line.
 * A test puts its own check into store.verify and then calls Post, which builds an endpoint over
 * the fixture's store and shutdown context and returns only when the handler has finished. The
 * shutdown tests need a second thread for that reason: one cancels the context from it, the other
 * sends the request on it.
 */
#include "old/server/api/verifystore/verifystore.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "http/recorder.hpp"
#include "old/jsonutil/jsonschema/schema.hpp"
#include "old/server/api/fake_store.hpp"

namespace korvala::old::server::api::verifystore {
namespace {

using namespace std::chrono_literals;

class VerifyStoreTest : public ::testing::Test {
 protected:
  // The 50ms passed to the endpoint is the heartbeat interval, so a check that returns at once
  // sends no heartbeat. The body is there to show that the handler takes no notice of it.
  http::ResponseRecorder Post(bool flushable = true) {
    http::ResponseRecorder w;
    w.flushable = flushable;
    auto r = http::NewRequest("POST", "/api/v1/verify-store", "{\"ignored\": true}");
    NewEndpoint(store, 50ms, shutdown)->Handler()(w, r);
    return w;
  }
  testing::FakeStore store;
  // The endpoint receives this context by value, and the shutdown tests rely on Cancel here also
  // ending the endpoint's copy.
  Context shutdown = Context::WithCancel(Context::Background());
};

TEST_F(VerifyStoreTest, ASoundStoreHasEmptyListsNotNulls) {
  store.verify = [](const Context&) { return storage::IntegrityReport{}; };
  auto w = Post();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(w.body, "{\"type\":\"result\",\"payload\":{\"errors\":[],\"warnings\":[]}}\n");
  // One line was sent, so one flush is expected.
  EXPECT_EQ(w.flushes, 1);
}

TEST_F(VerifyStoreTest, ViolationsAreTheResultsErrorsInTheirOrder) {
  store.verify = [](const Context&) {
    storage::IntegrityReport report;
    report.latest = testing::MakeStoreItem(0, 'a');
    // The quotes inside the message show that it is escaped as a JSON string in the result line.
    report.errors = {Error::New("structural verification of \"*eventtypes.Index\" failed: bad \"checksum\""),
                     Error::New("second")};
    // The report's findings come out as the result's "warnings"; its latest item does not appear
    // in the line.
    report.findings = {"a subdirectory in schemas"};
    return report;
  };
  auto w = Post();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"type\":\"result\",\"payload\":{\"errors\":[\"structural verification of \\\"*eventtypes.Index\\\" "
            "failed: bad \\\"checksum\\\"\",\"second\"],\"warnings\":[\"a subdirectory in schemas\"]}}\n");
}

TEST_F(VerifyStoreTest, ACheckThatCannotRunEndsWithAnErrorLine) {
  store.verify = [](const Context&) {
    // Setting err, rather than adding to errors, is what makes the stream end with an error line.
    return storage::IntegrityReport{.err = Error::New("the current operation mode conflicts with the given request")};
  };
  EXPECT_EQ(Post().body,
            "{\"type\":\"error\",\"payload\":{\"error\":\"the current operation mode conflicts with the given "
            "request\"}}\n");
}

TEST_F(VerifyStoreTest, HeartbeatsWhileALongCheckRuns) {
  store.verify = [](const Context&) {
    // At 50ms a beat, 280ms has room for about five heartbeats; the assertions need only two,
    // which leaves slack for a slow machine.
    std::this_thread::sleep_for(280ms);
    return storage::IntegrityReport{};
  };
  auto w = Post();
  const std::string heartbeat = "{\"type\":\"heartbeat\",\"payload\":{}}\n";
  EXPECT_TRUE(w.body.starts_with(heartbeat + heartbeat)) << w.body;
  EXPECT_TRUE(w.body.ends_with(heartbeat + "{\"type\":\"result\",\"payload\":{\"errors\":[],\"warnings\":[]}}\n"));
}

TEST_F(VerifyStoreTest, TheShutdownEndsTheCheckEarly) {
  store.verify = [](const Context& ctx) {
    // A check that would take a minute; it reports the context's end like any violation.
    ctx.WaitUntil(http::Clock::now() + 60s);
    storage::IntegrityReport report;
    if (ctx.Done()) report.errors.push_back(Wrap(ctx.Err(), "structural verification of \"*subjects.Index\" failed"));
    return report;
  };
  std::jthread stopper([this] {
    std::this_thread::sleep_for(120ms);
    shutdown.Cancel();
  });
  auto start = http::Clock::now();
  auto w = Post();
  // Far below the check's own 60s wait, so this holds only if the cancellation reached the check.
  EXPECT_LT(http::Clock::now() - start, 10s);
  // A check cut short is no result: the stream ends with an error line saying so.
  EXPECT_TRUE(w.body.ends_with(R"({"type":"error","payload":{"error":"the stream ended before it was complete: context canceled"}})"
                               "\n"))
      << w.body;
  EXPECT_EQ(w.body.find(R"("type":"result")"), std::string::npos) << w.body;
}

TEST_F(VerifyStoreTest, TheProcessCanWaitForTheChecksThatRun) {
  std::atomic<bool> started = false;
  store.verify = [&](const Context& ctx) {
    // Set from inside the check, so the loop below ends only when a check is running; without it
    // the first wait could find none and return true.
    started = true;
    ctx.WaitUntil(http::Clock::now() + 60s);
    return storage::IntegrityReport{};
  };
  std::jthread request([this] { Post(); });
  while (!started) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(WaitForRunningChecks(50ms));
  shutdown.Cancel();
  EXPECT_TRUE(WaitForRunningChecks(10s));
}

TEST_F(VerifyStoreTest, ThePublishedLineSchemasDescribeEveryLine) {
  auto schema = NewEndpoint(store, 50ms, shutdown)->OpenAPIOperation().Responses.at("200").Content_.ApplicationXNDJSON->Schema_;
  auto compiled = jsonutil::jsonschema::Compile("schema", schema.ToJSONValue());
  ASSERT_TRUE(compiled) << compiled.error().Message();
  for (const char* line : {R"({"type":"heartbeat","payload":{}})", R"({"type":"result","payload":{"errors":[],"warnings":[]}})",
                           R"({"type":"result","payload":{"errors":["e"],"warnings":["w"]}})",
                           R"({"type":"error","payload":{"error":"it broke"}})"}) {
    // Validate yields an error when the line does not fit, so false means that the line was
    // accepted.
    EXPECT_FALSE(compiled->Validate(*json::Parse(line))) << line;
  }
  // A null list must be refused, which keeps the schema in step with the promise to write [] when
  // empty.
  EXPECT_TRUE(compiled->Validate(*json::Parse(R"({"type":"result","payload":{"errors":null,"warnings":[]}})")));
}

TEST_F(VerifyStoreTest, AnAnswerThatCannotFlushIs500) {
  bool ran = false;
  store.verify = [&](const Context&) {
    ran = true;
    return storage::IntegrityReport{};
  };
  auto w = Post(false);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "flush not supported\n");
  // The refusal comes before the check starts, so no work is done for an answer that could not be
  // streamed.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace korvala::old::server::api::verifystore
