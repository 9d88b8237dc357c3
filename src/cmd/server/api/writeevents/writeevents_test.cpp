/*
 * Drives the write-events handler from request to stored file, with a recorder as the response and
 * a file system held in memory. The fixture opens a read-write store before each test, Post sends
 * one request through a fresh handler, and BatchFiles tells a stored batch from a refused one. The
 * clock stands still, so times can be compared as text, while hashes are read back from the
 * answer. The files belong to the fixture and not to the store, so a test may call Open again to
 * change the mode over the same files.
 */
#include "cmd/server/api/writeevents/writeevents.hpp"

#include <gtest/gtest.h>

#include "http/recorder.hpp"
#include "persistence/filesystemstore/memory_fs.hpp"
#include "persistence/filesystemstore/store.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::cmd::server::api::writeevents {
namespace {

namespace fss = persistence::filesystemstore;
using utils::httputils::testing::CapturedLogs;

// 10 MiB, 10 * 1024 * 1024 bytes, which is far more than any body here needs; the limit test
// passes its own values.
constexpr int64_t kLimit = 10485760;
constexpr char kTraceParent[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// Gives the JSON text of one candidate. The extra text lands behind the data member and has to
// bring its own leading comma; the doubled braces come out of the format as single ones.
std::string Event(std::string_view subject = "/books/42", std::string_view extra = "") {
  return fmt::format(R"({{"source":"urn:example:library","subject":"{}","type":"io.example.book-acquired",)"
                     R"("data":{{"title":"Dune"}}{}}})",
                     subject, extra);
}

class WriteEventsV2Test : public ::testing::Test {
 protected:
  // Replaces the current store with a new one over the same files. It returns void because
  // ASSERT_TRUE can be used only in such a function.
  void Open(std::string_view mode = core::kOperationModeReadWrite) {
    auto persistence = fss::NewStore(std::make_unique<fss::testing::MemoryFS>(files));
    ASSERT_TRUE(persistence);
    // The last argument is the clock. 1740830400 seconds and 120000000 nanoseconds make
    // 2025-03-01T12:00:00.12Z, the time expected in the answers.
    store = core::NewStore(std::move(*persistence), core::OperationMode(mode), Context::Background(), [] {
      return core::event::NewTimestamp(old::event::Timestamp::FromUnix(1740830400, 120000000));
    });
  }
  void SetUp() override { Open(); }

  // Without a value the request is built with no body at all, which is a case of its own in the
  // table of refusals. The handler is made anew for each call, so each call can set its limit.
  http::ResponseRecorder Post(std::optional<std::string> body, int64_t limit = kLimit) {
    http::ResponseRecorder w;
    auto r = body ? http::NewRequest("POST", "/api/v2/write-events", std::move(*body))
                  : http::NewRequest("POST", "/api/v2/write-events");
    Handle(limit, *store)(w, r);
    return w;
  }
  size_t BatchFiles() const { return files->files.size(); }

  // Declared first, so that it is in place before SetUp opens the store. The store comes last and
  // is therefore destroyed before the files and the log capture.
  CapturedLogs logs;
  std::shared_ptr<fss::testing::MemoryFiles> files = std::make_shared<fss::testing::MemoryFiles>();
  std::unique_ptr<core::Store> store;
};

// Pins the exact bytes of the answer, including the member order and the chain of hashes: the
// first event follows 64 zeros, the second follows the hash of the first.
TEST_F(WriteEventsV2Test, AnswersTheWrittenEventsWithoutTheirData) {
  // The trailing slash of "/books/" is there to be dropped, as the answer has "/books". The second
  // event has an empty tracestate, which must come back as "" and not as null.
  auto w = Post(R"({"events":[)" + Event("/books/") + "," +
                Event("/books/43", fmt::format(R"(,"traceparent":"{}","tracestate":"")", kTraceParent)) + "]}");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/json");
  auto answer = json::Parse(w.body);
  ASSERT_TRUE(answer && answer->IsArray() && answer->AsArray().size() == 2) << w.body;
  const auto& first = answer->AsArray()[0];
  // The hashes are taken from the answer and put back into the expected text. This checks their
  // places and that the second event points to the first, not how they are computed.
  std::string hash0 = first.Find("hash")->AsString();
  std::string hash1 = answer->AsArray()[1].Find("hash")->AsString();
  std::string common = R"("source":"urn:example:library",)";
  EXPECT_EQ(w.body, "[{\"specversion\":\"1.0\",\"id\":\"0\"," + common +
                        R"("subject":"/books","type":"io.example.book-acquired","time":"2025-03-01T12:00:00.12Z",)"
                        R"("predecessorhash":")" + std::string(64, '0') +
                        R"(","datacontenttype":"application/json","traceparent":null,"tracestate":null,"hash":")" +
                        hash0 + "\"},{\"specversion\":\"1.0\",\"id\":\"1\"," + common +
                        R"("subject":"/books/43","type":"io.example.book-acquired","time":"2025-03-01T12:00:00.12Z",)"
                        R"("predecessorhash":")" + hash0 + R"(","datacontenttype":"application/json","traceparent":")" +
                        kTraceParent + R"(","tracestate":"","hash":")" + hash1 + "\"}]");
  // Two events in one request end up in one file.
  EXPECT_EQ(BatchFiles(), 1u);
}

// The two ways to write an event must give equal bytes. One event has an empty trace state and the
// other has no trace fields, so both branches of each writer are compared.
TEST_F(WriteEventsV2Test, ResponseRecordAndDirectWriterAgree) {
  auto tp = core::event::ParseTraceParent(kTraceParent);
  auto source = core::event::NewSource("urn:x");
  auto data = core::event::Data::FromObject(json::Object());
  auto traced = core::event::NewCandidate(*source, *core::event::NewSubject("/a"), *core::event::NewType("io.a.b"),
                                          *data, *tp, core::event::TraceState());
  auto plain = core::event::NewCandidate(*source, *core::event::NewSubject("/a"), *core::event::NewType("io.a.b"),
                                         *data, std::nullopt, std::nullopt);
  // Goes to the store directly, since the test needs the core events and not their JSON.
  auto written = store->WriteEvents(std::vector{*traced, *plain}, {});
  ASSERT_TRUE(written);
  for (const auto& e : *written) {
    std::string direct;
    json::Writer w(direct);
    WriteResponseEventJSON(w, e);
    EXPECT_EQ(direct, *json::Marshal(FromCoreEvent(e)));
  }
}

// Member names are folded for the body, the candidate, the precondition and its payload alike,
// while the values keep their exact spelling.
TEST_F(WriteEventsV2Test, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  auto w = Post(R"({"EVENTS":[{"Source":"urn:x","SUBJECT":"/a","tYpE":"io.example.a-b","Data":{},"extra":1}],)"
                R"("Preconditions":[{"TYPE":"isSubjectPristine","Payload":{"Subject":"/a"}}],"other":null})");
  ASSERT_EQ(w.status, 200) << w.body;
  // "/a/" is taken as "/a", which holds an event since the first request, so it is no longer
  // pristine. The 409 thus also proves that the oddly cased request was stored.
  auto again = Post(R"({"events":[)" + Event("/a") + R"(],"preconditions":[{"type":"isSubjectPristine","payload":{"subject":"/a/"}}]})");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.body, "precondition failed\n");
}

// The cases share one store and run in order. Each of them is refused, so the store stays empty,
// and the last case relies on that: with no event under "/a" the id "0" cannot match.
TEST_F(WriteEventsV2Test, RefusalsInTheirOrder) {
  std::string valid = Event();
  struct Case {
    std::optional<std::string> body;
    int status;
    std::string message;  // the whole answer less its line feed; a trailing "*" matches a prefix
  };
  // Some bodies hold two faults in order to pin which one is reported. With empty events and the
  // unknown kind "nope", for example, the precondition is named and not the empty batch.
  Case cases[] = {
      {std::nullopt, 400, "request body must not be empty"},
      {"{", 400, "*"},
      {R"({"events":[]} [])", 400, "*"},
      {"[]", 400, "*"},
      {"{}", 400, "event candidates must not be empty"},
      {"null", 400, "event candidates must not be empty"},
      {R"({"events":null})", 400, "event candidates must not be empty"},
      {R"({"events":[],"preconditions":[{"type":"nope"}]})", 400, "failed to parse precondition"},
      {R"({"events":[{"source":"","subject":"/a","type":"io.a.b","data":{}}]})", 400, "source must not be empty"},
      {R"({"events":[{"source":null,"subject":"/a","type":"io.a.b","data":{}}]})", 400, "source must not be empty"},
      {R"({"events":[{"source":"urn:x","type":"io.a.b","data":{}}]})", 400, "subject must not be empty"},
      {R"({"events":[{"source":"urn:x","subject":"/a","data":{}}]})", 400, "type must not be empty"},
      {R"({"events":[{"source":"urn:x","subject":"/a","type":"io.a.b"}]})", 400, "data must not be nil"},
      {R"({"events":[{"source":"urn:x","subject":"/a","type":"io.a.b","data":null}]})", 400, "data must not be nil"},
      {R"({"events":[)" + valid + R"(,{"source":"urn:x","subject":"/a","type":"io.a.b"}]})", 400,
       "data must not be nil"},
      // Validation of every candidate comes before the conversion of any.
      {R"({"events":[{"source":"urn:x","subject":"a","type":"io.a.b","data":{}},{"source":"urn:x"}]})", 400,
       "subject must not be empty"},
      {R"({"events":[{"source":"urn:x","subject":"a","type":"io.a.b","data":{}}]})", 400,
       "subject must be slash seperated path"},
      {R"({"events":[{"source":"urn:x","subject":"/a","type":"a.b.c","data":{}}]})", 400,
       "event type must be a reverse domain name of at least three dot-separated parts, such as io.example.book-added"},
      {R"({"events":[{"source":"urn:x","subject":"/a","type":"io.a.b","data":[]}]})", 400, "*"},
      {R"({"events":[{"source":"urn:x","subject":"/a","type":"io.a.b","data":{},"traceparent":null,"tracestate":"a=1"}]})",
       400, "traceparent must be set when tracestate is set"},
      {R"({"events":[{"source":"urn:x","subject":"/a","type":"io.a.b","data":{},"traceparent":"00-1-2"}]})", 400,
       "traceparent must consist of exactly 4 parts"},
      {R"({"events":[{"source":"urn:x","subject":"/a","type":"io.a.b","data":{},"traceparent":")" +
           std::string(kTraceParent) + R"(","tracestate":"a=1,a=2"}]})",
       400, "failed to parse tracestate: *"},
      {R"({"events":[{"source":"1x:y","subject":"/a","type":"io.a.b","data":{}}]})", 400, "*"},
      {R"({"events":[)" + valid + R"(],"preconditions":[{"type":"IsSubjectPristine","payload":{"subject":"/a"}}]})",
       400, "failed to parse precondition"},
      {R"({"events":[)" + valid + R"(],"preconditions":[{"type":"isSubjectPristine"}]})", 400,
       "failed to unmarshal precondition payload IsSubjectPristinePayload: unexpected end of JSON input"},
      {R"({"events":[)" + valid + R"(],"preconditions":[{"type":"isSubjectPristine","payload":{"subject":3}}]})",
       400, "failed to unmarshal precondition payload IsSubjectPristinePayload: *"},
      {R"({"events":[)" + valid +
           R"(],"preconditions":[{"type":"isSubjectOnEventId","payload":{"subject":"/a","eventId":0}}]})",
       400, "failed to unmarshal precondition payload IsSubjectOnEventIDPayload: *"},
      {R"({"events":[)" + valid + R"(],"preconditions":[{"type":"isSubjectOnEventId","payload":{"subject":"a"}}]})",
       400, "subject must be slash seperated path"},
      {R"({"events":[)" + valid +
           R"(],"preconditions":[{"type":"isSubjectOnEventId","payload":{"subject":"/a","eventId":"0"}}]})",
       409, "precondition failed"},
  };
  for (const Case& c : cases) {
    auto w = Post(c.body);
    std::string label = c.body.value_or("<no body>");
    EXPECT_EQ(w.status, c.status) << label << " -> " << w.body;
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8") << label;
    // This has to end the test on failure, because size() - 1 of an empty body would wrap around
    // in the next step.
    ASSERT_TRUE(w.body.ends_with("\n")) << label;
    std::string message = w.body.substr(0, w.body.size() - 1);
    if (c.message.ends_with("*")) {
      // The size of the pattern counts its star, so at least one character must follow the prefix.
      // A bare "*" therefore accepts any message but an empty one.
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 1)) && message.size() >= c.message.size())
          << label << " -> " << message;
    } else {
      EXPECT_EQ(message, c.message) << label;
    }
  }
  // A batch must be refused as a whole: the valid candidates sent along with a bad one leave no
  // file either.
  EXPECT_EQ(BatchFiles(), 0u);
  // Each refusal left one ERROR record with the message.
  size_t errors = 0;
  // The comparison counts as 1 or 0, so records of other levels do not add to the sum.
  for (const auto& record : logs.Records()) errors += record.Find("level")->AsString() == "ERROR";
  EXPECT_EQ(errors, std::size(cases));
}

// The limit is inclusive: a body of exactly that many bytes is taken, and one byte less room gives
// 413.
TEST_F(WriteEventsV2Test, BodyLimitAndDepthLimit) {
  std::string body = R"({"events":[)" + Event() + "]}";
  EXPECT_EQ(Post(body, static_cast<int64_t>(body.size())).status, 200);
  EXPECT_EQ(Post(body, static_cast<int64_t>(body.size()) - 1).status, 413);
  // The brackets are balanced and the 40000 bytes stay well below kLimit, so the depth is what
  // gets the body refused.
  std::string deep = std::string(20000, '[') + std::string(20000, ']');
  auto w = Post(R"({"events":[{"source":"urn:x","subject":"/a","type":"io.a.b","data":{"d":)" + deep + "}}]}");
  EXPECT_EQ(w.status, 400);
  // The one file comes from the first request.
  EXPECT_EQ(BatchFiles(), 1u);
}

TEST_F(WriteEventsV2Test, StoreRefusals) {
  Open(core::kOperationModeReadOnly);
  // The mode is checked ahead of the batch, so even an empty list gets 503 here and not the 400 of
  // a writable store.
  for (std::string body : {std::string(R"({"events":[]})"), R"({"events":[)" + Event() + "]}"}) {
    auto w = Post(body);
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(w.body, "store must be in read-write mode for writing events\n");
  }
  Open();
  // Makes the store fail with an error that StatusOf does not know, which gives 500 and the
  // error's own text.
  files->moveError = Error::New("replace a b: input/output error");
  auto failed = Post(R"({"events":[)" + Event() + "]}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "replace a b: input/output error\n");
  // Cleared before the store is closed, so the next refusal can come from the closing alone.
  files->moveError = Error();
  store->Close();
  EXPECT_EQ(Post(R"({"events":[)" + Event() + "]}").status, 503);
  EXPECT_EQ(BatchFiles(), 0u);
}

}  // namespace
}  // namespace korvala::cmd::server::api::writeevents
