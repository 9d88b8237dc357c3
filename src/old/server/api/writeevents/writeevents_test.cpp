/*
 * Tests the write-events handler from the raw request body to the recorded answer. The fixture's
 * tests use a real file-system store in a temporary directory and read the directory back to see
 * what was really written. Two further tests use a fake store: one to see what the handler passes
 * on and which deadline holds during the write, the other to compare the published schema. The
 * free function Post builds a new endpoint for each request, so state carries over between
 * requests only through the store.
 */
#include "old/server/api/writeevents/writeevents.hpp"

#include <gtest/gtest.h>

#include "http/recorder.hpp"
#include "old/server/api/fake_store.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::old::server::api::writeevents {
namespace {

using namespace std::chrono_literals;
using utils::httputils::testing::CapturedLogs;

// 10 * 1024 * 1024 bytes, far more than the bodies here need, so only the test that passes its own
// limit runs into it.
constexpr int64_t kLimit = 10485760;

// One valid candidate without the surrounding array, so that tests can place it in a list or add
// preconditions after it.
const std::string kEvent =
    R"({"source":"https://library.example","subject":"/books/42","type":"io.example.book-acquired","data":{"title":"Dune"}})";

http::ResponseRecorder Post(storage::Store& store, std::string body, int64_t limit = kLimit) {
  http::ResponseRecorder w;
  auto r = http::NewRequest("POST", "/api/v1/write-events", std::move(body));
  NewEndpoint(store, limit)->Handler()(w, r);
  return w;
}

class WriteEventsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test uses a null store.
  void SetUp() override {
    auto opened = storage::testing::Open(dir.Path());
    ASSERT_TRUE(opened) << opened.error().Message();
    store = std::move(*opened);
  }
  // Counts what is in the directory instead of asking the store, so a refused request that still
  // wrote something would show up.
  size_t Stored() const { return storage::testing::ReadAllEvents(dir.Path()).size(); }

  CapturedLogs logs;
  // Declared before the store and therefore destroyed after it, so the directory is still there
  // while the store is torn down.
  utils::filesystemutils::TestDirectory dir;
  std::unique_ptr<storage::FileSystemStore> store;
};

TEST_F(WriteEventsTest, AnswersTheWrittenEventsInRequestOrderEachEndingWithItsHash) {
  auto w = Post(*store, R"({"events":[)" + kEvent +
                            R"(,{"source":"https://library.example","subject":"/books/43","type":"io.example.book-acquired",)"
                            R"("traceparent":"00-4bf92f3577b34da6a3ce929d0e0e4736-4bf92f3577b34da6-01","tracestate":"a=b",)"
                            R"("data":{"z":1,"a":"<&>"}}]})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/json");
  auto items = storage::testing::ReadAllEvents(dir.Path());
  ASSERT_EQ(items.size(), 2u);
  const auto& first = items[0];
  const auto& second = items[1];
  // The first event of an empty store has no predecessor, which is written as 64 zeros; the second
  // one carries the first one's hash.
  EXPECT_EQ(first.event.predecessorHash.String(), std::string(64, '0'));
  EXPECT_EQ(second.event.predecessorHash.String(), first.hash.String());
  // Read back from the store because it cannot be known beforehand. The expected body uses it for
  // both events, so it also proves that a batch shares one time.
  const std::string time = first.event.time.String();
  // The data of the second event was sent as z before a with a plain "<&>"; it comes back with
  // sorted keys and with these three characters escaped.
  EXPECT_EQ(w.body,
            R"([{"source":"https://library.example","subject":"/books/42","type":"io.example.book-acquired",)"
            R"("specversion":"1.0","id":"0","time":")" + time +
                R"(","datacontenttype":"application/json","predecessorhash":")" + std::string(64, '0') +
                R"(","data":{"title":"Dune"},"hash":")" + first.hash.String() +
                R"("},{"source":"https://library.example","subject":"/books/43","type":"io.example.book-acquired",)"
                R"("traceparent":"00-4bf92f3577b34da6a3ce929d0e0e4736-4bf92f3577b34da6-01","tracestate":"a=b",)"
                R"("specversion":"1.0","id":"1","time":")" +
                time + R"(","datacontenttype":"application/json","predecessorhash":")" + first.hash.String() +
                R"(","data":{"a":"\u003c\u0026\u003e","z":1},"hash":")" + second.hash.String() + R"("}])");
}

// The cases go from the parser through the schema to the decoding after it. An empty messageStart
// matches every text, so those rows check only the status, the line end and the content type.
TEST_F(WriteEventsTest, RefusesMalformedBodiesBeforeTheStoreIsCalled) {
  const std::string source = R"("source":"https://library.example","subject":"/books/42","type":"io.example.x-y")";
  struct Case {
    std::string name, body;
    int status;
    std::string messageStart;
  };
  // Failures of the schema share this heading; what a row adds to it is the path of the refused
  // value, such as "/events/0 ".
  const std::string schemaFailure = "jsonschema validation failed with 1 error:\n";
  for (const Case& c : std::vector<Case>{
           {"no body", "", 400, "request body must not be empty"},
           {"not JSON", "{", 400, ""},
           {"an array", "[]", 400, "json: cannot unmarshal array"},
           {"nesting beyond the parser's depth", std::string(20000, '[') + std::string(20000, ']'), 400, "json: "},
           {"no events", R"({})", 400, schemaFailure},
           {"empty events", R"({"events":[]})", 400, schemaFailure + "/events "},
           {"no data", "{\"events\":[{" + source + "}]}", 400, schemaFailure + "/events/0 "},
           {"data as a list", "{\"events\":[{" + source + ",\"data\":[]}]}", 400, ""},
           {"an extra key", "{\"events\":[{" + source + R"(,"data":{},"id":"0"}]})", 400, schemaFailure + "/events/0 "},
           {"a subject refused by the event's own rule", R"({"events":[{"source":"https://x.example","subject":"books","type":"io.example.x-y","data":{}}]})", 400, ""},
           {"a traceparent of another version", "{\"events\":[{" + source + R"(,"data":{},"traceparent":"01-4bf92f3577b34da6a3ce929d0e0e4736-4bf92f3577b34da6-01"}]})", 400, ""},
           {"preconditions as null", "{\"events\":[{" + source + R"(,"data":{}}],"preconditions":null})", 400, schemaFailure},
           {"an unknown precondition", "{\"events\":[{" + source + R"(,"data":{}}],"preconditions":[{"type":"isStoreEmpty","payload":{}}]})", 400, schemaFailure + "/preconditions/0 "},
           {"an eventId as a number", "{\"events\":[{" + source + R"(,"data":{}}],"preconditions":[{"type":"isSubjectOnEventId","payload":{"subject":"/a","eventId":1}}]})", 400, schemaFailure + "/preconditions/0 "},
           {"an eventId beyond the ID range", "{\"events\":[{" + source + R"(,"data":{}}],"preconditions":[{"type":"isSubjectOnEventId","payload":{"subject":"/a","eventId":"9223372036854775808"}}]})", 400, "failed to unmarshal precondition payload IsSubjectOnEventIDPayload: the event ID must be a string containing a number"},
           {"a pristine precondition's subject refused by its rule", "{\"events\":[{" + source + R"(,"data":{}}],"preconditions":[{"type":"isSubjectPristine","payload":{"subject":"/a b"}}]})", 400, schemaFailure + "/preconditions/0 "},
       }) {
    SCOPED_TRACE(c.name);
    auto w = Post(*store, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_TRUE(w.body.starts_with(c.messageStart)) << w.body;
    EXPECT_TRUE(w.body.ends_with("\n"));
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // All cases ran against the same store, so one count at the end covers them all.
  EXPECT_EQ(Stored(), 0u);
}

// The limit is inclusive: a body of exactly that many bytes is written, and with a limit one byte
// smaller the same body is refused. The single stored event comes from the first request.
TEST_F(WriteEventsTest, ABodyOverTheLimitIs413) {
  std::string body = R"({"events":[)" + kEvent + "]}";
  EXPECT_EQ(Post(*store, body, static_cast<int64_t>(body.size())).status, 200);
  auto w = Post(*store, body, static_cast<int64_t>(body.size()) - 1);
  EXPECT_EQ(w.status, 413);
  EXPECT_EQ(w.body, "http: request body too large\n");
  EXPECT_EQ(Stored(), 1u);
}

// The requests build on each other, so their order matters. The first finds the subject unused and
// writes event 0, which makes the same precondition fail the second time. Then "1" is refused
// because the subject's last event is 0, and "0" is accepted and writes event 1. The empty list
// writes event 2, which makes three events from five requests.
TEST_F(WriteEventsTest, PreconditionsDecideAndAFailedOneWritesNothing) {
  const std::string events = R"({"events":[)" + kEvent + "]";
  auto pristine = [&](const char* subject) {
    return events + R"(,"preconditions":[{"type":"isSubjectPristine","payload":{"subject":")" + subject + R"("}}]})";
  };
  auto onEvent = [&](const char* id) {
    return events + R"(,"preconditions":[{"type":"isSubjectOnEventId","payload":{"subject":"/books/42","eventId":")" +
           id + R"("}}]})";
  };
  EXPECT_EQ(Post(*store, pristine("/books/42")).status, 200);
  auto refused = Post(*store, pristine("/books/42"));
  EXPECT_EQ(refused.status, 409);
  EXPECT_TRUE(refused.body.starts_with("state conflict")) << refused.body;
  EXPECT_EQ(Post(*store, onEvent("1")).status, 409);
  EXPECT_EQ(Post(*store, onEvent("0")).status, 200);
  EXPECT_EQ(Post(*store, events + R"(,"preconditions":[]})").status, 200);  // the same as none
  EXPECT_EQ(Stored(), 3u);
}

TEST_F(WriteEventsTest, StoreRefusalsKeepTheirCategories) {
  // A tracestate without a traceparent passes the schema, where both are optional, and is refused
  // only by the store.
  auto noParent = Post(*store, R"({"events":[{"source":"https://x.example","subject":"/a","type":"io.example.x-y","tracestate":"a=b","data":{}}]})");
  EXPECT_EQ(noParent.status, 400);
  EXPECT_TRUE(noParent.body.starts_with("bad request: ")) << noParent.body;
  // Affects every write after it, so the case above has to come first; its 400 would otherwise be
  // a 503.
  store->PutIntoReadOnlyMode();
  auto readOnly = Post(*store, R"({"events":[)" + kEvent + "]}");
  EXPECT_EQ(readOnly.status, 503);
  EXPECT_TRUE(readOnly.body.starts_with("the current operation mode conflicts with the given request"))
      << readOnly.body;
  EXPECT_EQ(Stored(), 0u);
}

TEST(WriteEvents, PreconditionsReachTheStoreInRequestOrderUnderAHaltedWriteDeadline) {
  testing::FakeStore store;
  http::ResponseRecorder w;
  storage::Preconditions seen;
  http::Clock::time_point deadlineDuringWrite{};
  // Runs in the middle of the handler and captures the recorder by reference, so it can note the
  // write deadline that holds while the store works.
  store.writeEvents = [&](std::vector<event::Candidate> candidates, const storage::Preconditions& p) {
    seen = p;
    deadlineDuringWrite = w.writeDeadline;
    // One default item for each candidate is enough, since this test does not look at the answer's
    // content.
    std::vector<shared::StoreItem> items(candidates.size());
    return Result<std::vector<shared::StoreItem>>(std::move(items));
  };
  // The two pristine preconditions stand around the on-event one, and their subjects are not in
  // alphabetical order, so sorting or reversing them would be noticed. The ID "007" has leading
  // zeros and must arrive as 7.
  auto r = http::NewRequest("POST", "/api/v1/write-events",
                            R"({"events":[)" + kEvent + R"(],"preconditions":[)"
                            R"({"type":"isSubjectPristine","payload":{"subject":"/b"}},)"
                            R"({"type":"isSubjectOnEventId","payload":{"subject":"/c","eventId":"007"}},)"
                            R"({"type":"isSubjectPristine","payload":{"subject":"/a"}}]})");
  auto started = http::Clock::now();
  NewEndpoint(store, kLimit)->Handler()(w, r);
  EXPECT_EQ(w.status, 200) << w.body;
  ASSERT_EQ(seen.isSubjectPristinePreconditions.size(), 2u);
  EXPECT_EQ(seen.isSubjectPristinePreconditions[0].subject.String(), "/b");
  EXPECT_EQ(seen.isSubjectPristinePreconditions[1].subject.String(), "/a");
  ASSERT_EQ(seen.isSubjectOnEventIDPrecondition.size(), 1u);
  EXPECT_EQ(seen.isSubjectOnEventIDPrecondition[0].eventID.Value(), 7);
  // The body had to arrive within 5 s; the store's work ran without a deadline that could fall due,
  // and the answer went out under a fresh 10 s one.
  EXPECT_LE(w.readDeadline, started + 5s + 1s);
  // Some 300 days ahead: the halt has to move the deadline far into the future. A default
  // time_point, as the variable holds before the write, would fail here.
  EXPECT_GT(deadlineDuringWrite, started + 24h * 300);
  // The two limits enclose the new deadline: it was set at some moment between the start and now,
  // plus 10s.
  EXPECT_GE(w.writeDeadline, started + 10s);
  EXPECT_LE(w.writeDeadline, http::Clock::now() + 10s);
}

TEST(WriteEvents, TheRequestBodySchemaIsTheOneItPublishes) {
  testing::FakeStore store;
  auto op = NewEndpoint(store, kLimit)->OpenAPIOperation();
  EXPECT_EQ(op.Summary, "Writes events to the database.");
  ASSERT_TRUE(op.RequestBody_ && op.RequestBody_->Required);
  // Compares the JSON forms, since that is what a client reads and what the compiled schema is
  // made from.
  EXPECT_EQ(op.RequestBody_->Content_.ApplicationJSON->Schema_.ToJSONValue(), openapi::Schema(RequestBodySchema()).ToJSONValue());
  std::vector<std::string> statuses;
  for (const auto& [status, response] : op.Responses) statuses.push_back(status);
  // Relies on Responses being ordered by key: the handler's operation adds "200" last, yet it is
  // expected first.
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "400", "401", "409", "413", "500", "503"}));
  EXPECT_EQ(op.Responses.at("200").Description, "The events were written to the database.");
}

}  // namespace
}  // namespace korvala::old::server::api::writeevents
