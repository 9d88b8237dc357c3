/*
 * Runs the handler in the test's own thread against a recorder and a fake store, so when the call
 * returns the whole answer can be compared. Since an observation has no natural end, each test
 * must supply one: a shutdown, an error from the queue, or a refusal before the stream starts.
 * What the store was asked for is recorded and checked next to what the client received.
 */
#include "old/server/api/observeevents/observeevents.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "http/recorder.hpp"
#include "old/server/api/fake_store.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::old::server::api::observeevents {
namespace {

using namespace std::chrono_literals;
using testing::FakeStore;
using utils::httputils::testing::CapturedLogs;

// A store whose observation says nothing until its context ends, and then closes its queue, as the
// real one does.
struct QuietStore {
  // The callback set in the constructor captures this, so an object of this type must stay where
  // it was built; a copy would go on writing to the first one's fields.
  FakeStore store;
  storage::ObserveEventsOptions options;
  bool called = false;
  QuietStore() {
    store.observeEvents = [this](const Context& ctx, const event::Subject&, const storage::ObserveEventsOptions& o)
        -> Result<storage::Queue<shared::ReadEventsResult>> {
      // Lets a test prove that a request was refused before it reached the store.
      called = true;
      options = o;
      // The producer sends nothing and waits for the context, so the stream ends only if the
      // handler really cancels it.
      return storage::Queue<shared::ReadEventsResult>(
          ctx, 1, [](const Context& c, Channel<shared::ReadEventsResult>&) { c.Wait(); });
    };
  }
};

// Shuts the server down from its third flush, so the count of beats does not depend on how soon a
// loaded machine runs the heartbeat's timer.
struct ShutdownAtThirdFlush : http::ResponseRecorder {
  Context shutdown = Context::WithCancel(Context::Background());
  Error Flush() override {
    // The base call comes first because it counts the flush; the comparison with 3 then sees the
    // current one.
    Error err = http::ResponseRecorder::Flush();
    // Compares for equality, so the cancellation is raised once, right after the third beat has
    // been flushed.
    if (flushes == 3) shutdown.Cancel();
    return err;
  }
};

TEST(ObserveEvents, HeartbeatsUntilTheServerShutsDownThenEndsWithoutAnErrorLine) {
  QuietStore quiet;
  ShutdownAtThirdFlush w;
  // The recorder's own context serves as the server's shutdown, which ties the end of the run to
  // the output.
  auto endpoint = NewEndpoint(quiet.store, 102400, 100ms, w.shutdown);
  auto r = http::NewRequest("POST", "/api/v1/observe-events", R"({"subject":"/books"})");
  auto started = http::Clock::now();
  endpoint->Handler()(w, r);
  auto took = http::Clock::now() - started;
  // One beat per 100 ms, each flushed, and nothing after the shutdown: no error line.
  std::string beat(httputil::kHeartbeatLine);
  // Exactly three lines also shows that a shutdown is a normal end: a fourth beat or an error line
  // would break the comparison.
  EXPECT_EQ(w.body, beat + beat + beat);
  EXPECT_EQ(w.flushes, 3);
  // Three beats of 100 ms take about 300 ms, and 10 ms are left for the timer's tolerance. The
  // upper limit is wide, so a slow machine does not fail the test.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/x-ndjson");
  // Write deadline renewed with every line: it lies 10 s after the last one.
  EXPECT_GT(w.writeDeadline, http::Clock::now() + 9s);
  // The request had no options, so these are the defaults the store receives.
  EXPECT_FALSE(quiet.options.recursive);
  EXPECT_FALSE(quiet.options.lowerBound.HasValue() || quiet.options.fromLatestEvent.HasValue());
}

// Covers the path from the request's options to the store and from the queue's results to the
// lines. The expectations inside the callback run during the handler call.
TEST(ObserveEvents, DeliversEventsAsTheyComeAndTheirErrorEndsTheStream) {
  FakeStore store;
  store.observeEvents = [](const Context& ctx, const event::Subject&, const storage::ObserveEventsOptions& o)
      -> Result<storage::Queue<shared::ReadEventsResult>> {
    EXPECT_TRUE(o.recursive);
    // The ID arrives as the text "3" and must reach the store as the number 3.
    EXPECT_EQ(o.lowerBound.Get()->id.Value(), 3);
    EXPECT_EQ(o.fromLatestEvent.HasValue(), false);
    return storage::Queue<shared::ReadEventsResult>(ctx, 1, [](const Context& c, Channel<shared::ReadEventsResult>& out) {
      shared::ReadEventsResult first;
      first.item.event.id = event::ID(3);
      first.item.event.data = event::Data(json::Object{});
      (void)out.Send(c, std::move(first));
      (void)out.Send(c, shared::ReadEventsResult{{}, Error::New("observer fell behind")});
    });
  };
  CapturedLogs logs;
  http::ResponseRecorder w;
  auto r = http::NewRequest("POST", "/api/v1/observe-events",
                            R"({"subject":"/","options":{"recursive":true,"lowerBound":{"id":"3","type":"inclusive"}}})");
  // Nobody raises this shutdown, and the 10 s interval keeps heartbeats out of the answer, so the
  // end comes from the queue alone.
  NewEndpoint(store, 102400, 10s, Context::WithCancel(Context::Background()))->Handler()(w, r);
  EXPECT_EQ(w.status, 200);
  // Splits the answer at its first line feed: the event line is checked in parts, the rest must be
  // the error line and nothing more.
  auto nl = w.body.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(w.body.starts_with(R"({"type":"event","payload":{)")) << w.body;
  EXPECT_NE(w.body.substr(0, nl).find(R"("id":"3")"), std::string::npos);
  EXPECT_EQ(w.body.substr(nl + 1), "{\"type\":\"error\",\"payload\":{\"error\":\"observer fell behind\"}}\n");
}

// Options that belong to reading are refused, as are a null "options" and a missing subject. The
// last part shows that the observe-only text "wait-for-event" gets through to the store.
TEST(ObserveEvents, RefusesWhatOnlyReadingAllows) {
  CapturedLogs logs;
  for (const char* body : {
           R"({"subject":"/","options":{"recursive":false,"order":"chronological"}})",
           R"({"subject":"/","options":{"recursive":false,"upperBound":{"id":"1","type":"inclusive"}}})",
           R"({"subject":"/","options":{"recursive":false,"fromLatestEvent":{"subject":"/a","type":"io.example.x","ifEventIsMissing":"read-nothing"}}})",
           R"({"subject":"/","options":null})",
           R"({"options":{"recursive":true}})",
       }) {
    QuietStore quiet;
    http::ResponseRecorder w;
    auto r = http::NewRequest("POST", "/api/v1/observe-events", body);
    // Nothing here ends an observation, so a body accepted by mistake would leave the handler
    // waiting instead of failing quickly.
    NewEndpoint(quiet.store, 102400, 1s, Context::Background())->Handler()(w, r);
    EXPECT_EQ(w.status, 400) << body << "\n" << w.body;
    EXPECT_FALSE(quiet.called);
  }
  QuietStore quiet;
  http::ResponseRecorder w;
  auto r = http::NewRequest(
      "POST", "/api/v1/observe-events",
      R"({"subject":"/","options":{"recursive":false,"fromLatestEvent":{"subject":"/a","type":"io.example.x","ifEventIsMissing":"wait-for-event"}}})");
  Context shutdown = Context::WithCancel(Context::Background());
  shutdown.Cancel();  // the observation starts and ends at once
  NewEndpoint(quiet.store, 102400, 1s, shutdown)->Handler()(w, r);
  EXPECT_TRUE(quiet.called);
  EXPECT_EQ(quiet.options.fromLatestEvent.Get()->ifEventIsMissing, "wait-for-event");
}

TEST(ObserveEvents, WithoutFlushingOrWithAStoreRefusalItAnswersPlainText) {
  CapturedLogs logs;
  QuietStore quiet;
  http::ResponseRecorder w;
  // Makes the connection check fail, which the handler does before it looks at the body; the body
  // here is valid, so the 500 can come only from that.
  w.flushable = false;
  auto r = http::NewRequest("POST", "/api/v1/observe-events", R"({"subject":"/"})");
  NewEndpoint(quiet.store, 102400, 1s, Context::Background())->Handler()(w, r);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "flush not supported\n");
  EXPECT_FALSE(quiet.called);

  FakeStore refusing;
  refusing.observeEvents = [](const Context&, const event::Subject&, const storage::ObserveEventsOptions&)
      -> Result<storage::Queue<shared::ReadEventsResult>> {
    // The store refuses this pair of options by itself; the handler only passes the refusal on.
    // The request sets neither of them, because the fake answers the same way to any request.
    return Unexpected(storage::NewBadRequestError(Error::New("lowerBound and fromLatestEvent must not both be set")));
  };
  http::ResponseRecorder refused;
  auto r2 = http::NewRequest("POST", "/api/v1/observe-events", R"({"subject":"/"})");
  NewEndpoint(refusing, 102400, 1s, Context::Background())->Handler()(refused, r2);
  // The refusal comes before the first line, so the answer has a real status and a plain text body
  // with a line feed, not an NDJSON error line.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "bad request: lowerBound and fromLatestEvent must not both be set\n");
}

}  // namespace
}  // namespace korvala::old::server::api::observeevents
