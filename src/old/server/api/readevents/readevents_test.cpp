/*
 * Runs the endpoint's handler against a fake store and a recorded response. Post does the work for
 * each test: it sends one body, notes what the store was asked for and returns that together with
 * the response. The tests then check the options handed to the store, the bodies refused before
 * the store is reached, the exact stream, and the failures that come before streaming.
 */
#include "old/server/api/readevents/readevents.hpp"

#include <gtest/gtest.h>

#include "http/recorder.hpp"
#include "old/server/api/fake_store.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::old::server::api::readevents {
namespace {

using namespace std::chrono_literals;
using testing::FakeStore;
using testing::QueueOf;
using utils::httputils::testing::CapturedLogs;

// The hashes are fixed and the ID is the caller's, so the expected line can be spelled out in
// full. The time is not taken from the candidate but left at its default.
shared::StoreItem Item(int64_t id, std::string_view subject) {
  shared::StoreItem item;
  auto c = storage::testing::MakeCandidate(subject, R"({"n":1})");
  event::Event& e = item.event;
  e.source = c.source;
  e.subject = c.subject;
  e.type = c.type;
  e.specVersion = "1.0";
  e.id = event::ID(id);
  e.dataContentType = "application/json";
  e.predecessorHash = event::Hash(std::string(64, '0'));
  e.data = c.data;
  item.hash = event::Hash(std::string(64, 'a'));
  return item;
}

// Holds what outlives the request. called stays false when the body is refused before the store is
// asked.
struct Call {
  http::ResponseRecorder w;
  storage::ReadEventsOptions options;
  std::string subject;
  bool called = false;
};

// Posts body; the store answers with results (or fails with startError).
std::unique_ptr<Call> Post(std::string body, std::vector<shared::ReadEventsResult> results = {},
                           Error startError = Error(), bool flushable = true) {
  auto call = std::make_unique<Call>();
  FakeStore store;
  // Captures by reference, which works because the handler runs to its end inside Post, while the
  // results and the start error are still alive.
  store.readEvents = [&](const Context& ctx, const event::Subject& subject, const storage::ReadEventsOptions& o)
      -> Result<storage::Queue<shared::ReadEventsResult>> {
    call->called = true;
    call->subject = subject.String();
    call->options = o;
    if (startError) return Unexpected(startError);
    return QueueOf(ctx, results);
  };
  // With false, the handler cannot get a connection and must answer 500, even though the store has
  // started.
  call->w.flushable = flushable;
  auto r = http::NewRequest("POST", "/api/v1/read-events", std::move(body));
  NewEndpoint(store, 102400)->Handler()(call->w, r);
  call->w.WriteHeader(200);  // what the platform does as the handler returns
  return call;
}

TEST(ReadEvents, MapsTheOptionsOneToOneOntoTheStore) {
  // The ID "007" shows that leading zeros are accepted and that the value, 7, is what reaches the
  // store.
  auto all = Post(R"({"subject":"/books","options":{"recursive":true,"order":"antichronological",)"
                  R"("lowerBound":{"id":"007","type":"exclusive"},"upperBound":{"id":"9","type":"inclusive"}}})");
  ASSERT_EQ(all->w.status, 200) << all->w.body;
  EXPECT_EQ(all->subject, "/books");
  const auto& o = all->options;
  EXPECT_TRUE(o.recursive);
  EXPECT_EQ(o.order.GetValueOrDefault(""), "antichronological");
  // Must stop the test when a bound is unset, as the lines below dereference both.
  ASSERT_TRUE(o.lowerBound.HasValue() && o.upperBound.HasValue());
  EXPECT_EQ(o.lowerBound.Get()->id.Value(), 7);
  EXPECT_EQ(o.lowerBound.Get()->type, "exclusive");
  EXPECT_EQ(o.upperBound.Get()->id.Value(), 9);
  EXPECT_FALSE(o.fromLatestEvent.HasValue());

  auto latest = Post(R"({"subject":"/","options":{"recursive":false,"fromLatestEvent":)"
                     R"({"subject":"/books/1","type":"io.example.book-lent","ifEventIsMissing":"read-nothing"}}})");
  ASSERT_EQ(latest->w.status, 200) << latest->w.body;
  ASSERT_TRUE(latest->options.fromLatestEvent.HasValue());
  EXPECT_EQ(latest->options.fromLatestEvent.Get()->subject.String(), "/books/1");
  EXPECT_EQ(latest->options.fromLatestEvent.Get()->type.String(), "io.example.book-lent");
  EXPECT_EQ(latest->options.fromLatestEvent.Get()->ifEventIsMissing, "read-nothing");

  // Without "options" the store must see the defaults: not recursive, and the other four unset.
  auto bare = Post(R"({"subject":"/books/1"})");
  ASSERT_EQ(bare->w.status, 200);
  EXPECT_FALSE(bare->options.recursive);
  EXPECT_FALSE(bare->options.order.HasValue() || bare->options.lowerBound.HasValue() ||
               bare->options.upperBound.HasValue() || bare->options.fromLatestEvent.HasValue());
  // No events: 200 with the stream's type and nothing in it.
  EXPECT_EQ(bare->w.sentHeader.Get("Content-Type"), "application/x-ndjson");
  EXPECT_TRUE(bare->w.body.empty());
}

TEST(ReadEvents, RefusesBodiesTheSchemaOrTheTypedRulesDoNotAllow) {
  CapturedLogs logs;
  // Each body breaks a rule of its own, such as an ID given as a number, a type with only two
  // parts ("x.y"), a value outside its list ("wait-for-event") or a member the schema does not
  // know ("limit").
  for (const char* body : {
           R"({})",
           R"({"subject":"books"})",
           R"({"subject":"/books","options":null})",
           R"({"subject":"/books","options":{}})",
           R"({"subject":"/books","options":{"recursive":false,"order":"sideways"}})",
           R"({"subject":"/books","options":{"recursive":false,"lowerBound":{"id":1,"type":"inclusive"}}})",
           R"({"subject":"/books","options":{"recursive":false,"lowerBound":{"id":"1","type":"open"}}})",
           R"({"subject":"/books","options":{"recursive":false,"fromLatestEvent":{"subject":"/a","type":"io.example.x","ifEventIsMissing":"wait-for-event"}}})",
           R"({"subject":"/books","options":{"recursive":false,"fromLatestEvent":{"subject":"/a","type":"x.y","ifEventIsMissing":"read-nothing"}}})",
           R"({"subject":"/books","limit":3})",
       }) {
    auto call = Post(body);
    EXPECT_EQ(call->w.status, 400) << body << "\n" << call->w.body;
    // The status alone would not show this: the refusal has to come before any read is started.
    EXPECT_FALSE(call->called) << body;
    EXPECT_EQ(call->w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // One byte over the limit of 102400. The text is not JSON either, so 413 rather than 400 shows
  // that the length decides first.
  EXPECT_EQ(Post(std::string(102401, ' '))->w.status, 413);
}

TEST(ReadEvents, StreamsEventLinesAndEndsWithAnErrorLine) {
  CapturedLogs logs;
  Error failure = Error::New("disk said \"no\"");
  // The third result is an error and the fourth a good item. Three lines must come out: two events
  // and the error, with "/c" dropped because the error ends the stream.
  auto call = Post(R"({"subject":"/","options":{"recursive":true}})",
                   {{Item(0, "/a"), {}}, {Item(1, "/b"), {}}, {{}, failure}, {Item(2, "/c"), {}}});
  EXPECT_EQ(call->w.status, 200);
  EXPECT_EQ(call->w.sentHeader.Get("Content-Type"), "application/x-ndjson");
  std::string body = call->w.body;
  std::vector<std::string> lines;
  // Collects the text before each newline: "a\nb\n" gives "a" from position 0 and "b" from
  // position 2.
  for (size_t pos = 0, nl; (nl = body.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(body.substr(pos, nl - pos));
  }
  ASSERT_EQ(lines.size(), 3u) << body;
  // Compared as text, so the order of the members counts too. The time is read from a second Item,
  // which has the same default.
  EXPECT_EQ(lines[0],
            R"({"type":"event","payload":{"source":"urn:korvala:test","subject":"/a","type":"io.korvala.test.happened",)"
            R"("specversion":"1.0","id":"0","time":")" + Item(0, "/a").event.time.String() +
                R"(","datacontenttype":"application/json","predecessorhash":")" + std::string(64, '0') +
                R"(","data":{"n":1},"hash":")" + std::string(64, 'a') + R"("}})");
  EXPECT_NE(lines[1].find(R"("id":"1")"), std::string::npos);
  EXPECT_EQ(lines[2], R"({"type":"error","payload":{"error":"disk said \"no\""}})");
  // Three lines leave in two flushes, so a line does not always get a flush of its own.
  EXPECT_EQ(call->w.flushes, 2);
  // The deadlines are set only once the store has started, and renewed after each line.
  EXPECT_NE(call->w.writeDeadline, http::Clock::time_point::max());
  // A deadline of max() would pass this check as well, which is why the one before rules it out.
  EXPECT_GT(call->w.writeDeadline, http::Clock::now() + 9s);
}

TEST(ReadEvents, StoreRefusalsAtTheStartArePlainText) {
  CapturedLogs logs;
  // The store refuses before any line is sent, so its error sets the status and is the whole body,
  // with the "bad request: " prefix in front.
  auto bad = Post(R"({"subject":"/"})", {},
                  storage::NewBadRequestError(Error::New("lowerBound ID must be less than or equal to upperBound ID")));
  EXPECT_EQ(bad->w.status, 400);
  EXPECT_EQ(bad->w.body, "bad request: lowerBound ID must be less than or equal to upperBound ID\n");
  auto locked = Post(R"({"subject":"/"})", {}, storage::NewOperationModeConflictsError(Error::New("locked")));
  EXPECT_EQ(locked->w.status, 503);
  EXPECT_EQ(locked->w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
  // The store has an item ready here, but the body must hold only the error text.
  auto unflushable = Post(R"({"subject":"/"})", {{Item(0, "/a"), {}}}, Error(), false);
  EXPECT_EQ(unflushable->w.status, 500);
  EXPECT_EQ(unflushable->w.body, "flush not supported\n");
}

}  // namespace
}  // namespace korvala::old::server::api::readevents
