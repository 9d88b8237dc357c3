/*
 * Drives the query endpoint's HTTP handler in process and compares the recorded status, header,
 * flushes and NDJSON lines with exact expected text. The first tests go through Query or Post with
 * a real endpoint over a RecordingStore, so parsing, evaluation and streaming run together. The
 * timing and back-pressure tests swap the evaluation for a script, which decides when rows come
 * and notes whether its context was cancelled. CapturedLogs is set up before the requests, because
 * some failures can only be seen in the log.
 */
#include "old/server/api/runostrel/runostrel.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "http/recorder.hpp"
#include "old/ostrel/testing/recording_store.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::old::server::api::runostrel {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::RecordingStore;
using Clock = std::chrono::steady_clock;
using utils::httputils::testing::CapturedLogs;

// Only text ended by a newline counts as a line: "a\nb" gives just "a". An answer whose last line
// lacks its newline therefore comes up one line short in the tests.
std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = body.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(body.substr(pos, nl - pos));
  }
  return lines;
}

// The query is written as a JSON string, so quotes and control characters in it arrive escaped and
// the body stays valid JSON.
std::string Body(const std::string& query) {
  std::string out = R"({"query":)";
  json::AppendString(out, query);
  return out + "}";
}

struct Call {
  http::ResponseRecorder w;
  std::vector<std::string> lines;
};

// Runs one request to its end on the calling thread and returns what was recorded. The late
// WriteHeader must not replace a status the handler has already sent; the 400, 413 and 500
// expectations depend on that.
std::unique_ptr<Call> Post(const http::Handler& handler, std::string body, bool flushable = true) {
  auto call = std::make_unique<Call>();
  call->w.flushable = flushable;
  auto r = http::NewRequest("POST", "/api/v1/run-ostrel-query", std::move(body));
  handler(call->w, r);
  call->w.WriteHeader(200);  // what the platform does as the handler returns
  call->lines = Lines(call->w.body);
  return call;
}

// The temporary endpoint lives until the whole return expression is evaluated, so it is still
// there while Post runs the handler.
std::unique_ptr<Call> Query(RecordingStore& store, const std::string& query) {
  return Post(NewEndpoint(store, 102400)->Handler(), Body(query));
}

TEST(RunQuery, RefusesBodiesBeforeEvaluating) {
  CapturedLogs logs;
  RecordingStore store;
  store.eventCount = 3;
  // The endpoint is destroyed at the end of this statement, so the handler has to hold by itself
  // what it needs for the requests below.
  auto handler = NewEndpoint(store, 102400)->Handler();
  struct Case {
    std::string body;
    int status;
    std::string message;  // the start of the plain-text answer; empty: any
  };
  // The first two bodies satisfy minLength and are refused only once white space is discounted;
  // the second holds U+00A0 and U+3000, so ASCII trimming would not be enough. The really empty
  // string already fails the schema, hence the other message. The last body is 102400 characters
  // plus 12 for {"query":""}, which makes 102412 bytes against a limit of 102400.
  for (const Case& c : std::vector<Case>{
           {R"({"query":" \t\n "})", 400, "empty query\n"},
           {"{\"query\":\"\xc2\xa0\xe3\x80\x80\"}", 400, "empty query\n"},
           {R"({"query":""})", 400, "jsonschema validation failed"},
           {R"({"query":"FROM e IN events PROJECT INTO e","limit":1})", 400, "jsonschema validation failed"},
           {R"({})", 400, "jsonschema validation failed"},
           {R"({"query":1})", 400, ""},
           {"", 400, "request body must not be empty"},
           {"not json", 400, ""},
           {Body(std::string(102400, 'x')), 413, ""},
       }) {
    auto call = Post(handler, c.body);
    EXPECT_EQ(call->w.status, c.status) << c.body.substr(0, 60);
    EXPECT_TRUE(call->w.body.starts_with(c.message)) << c.body.substr(0, 60) << ": " << call->w.body;
    EXPECT_EQ(call->w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // Only the snapshots of evaluated queries read the store: none came this far.
  EXPECT_TRUE(store.Reads().empty());

  // A valid query on a writer that can't flush: the refusal must come before the 200 is sent, or
  // the status could no longer be 500.
  auto unflushable = Post(handler, Body("FROM e IN events PROJECT INTO e"), false);
  EXPECT_EQ(unflushable->w.status, 500);
  EXPECT_EQ(unflushable->w.body, "flush not supported\n");
}

TEST(RunQuery, QueryErrorsAreOneLineWithTheirTokens) {
  CapturedLogs logs;
  RecordingStore store;
  store.eventCount = 3;
  // The query is 24 characters long and columns count from 0, so the missing clause is reported at
  // column 24, just behind the last character, with the end of input as its token.
  auto syntax = Query(store, "FROM e IN events PROJECT");
  EXPECT_EQ(syntax->w.status, 200);
  EXPECT_EQ(syntax->w.sentHeader.Get("Content-Type"), "application/x-ndjson");
  ASSERT_EQ(syntax->lines.size(), 1u);
  auto line = json::Parse(syntax->lines[0]);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line->Find("type"), json::Value("error"));
  const json::Value* payload = line->Find("payload");
  EXPECT_TRUE(payload->Find("error")->IsString());
  EXPECT_EQ(syntax->lines[0].substr(syntax->lines[0].find("\"startToken\"")),
            R"("startToken":{"line":1,"column":24,"text":"\u003cEOF\u003e","type":"unrecognized"}}})");
  EXPECT_EQ(payload->Find("endToken"), nullptr);

  // Column 0 is left out.
  auto first = Query(store, "PROJECT INTO e");
  ASSERT_EQ(first->lines.size(), 1u);
  EXPECT_NE(first->lines[0].find(R"("startToken":{"line":1,"text":"PROJECT","type":"PROJECT"})"), std::string::npos)
      << first->lines[0];

  // "FROM e IN " takes up columns 0 to 9, so the misspelt source starts at column 10. It is a
  // single token, which makes start and end the same.
  auto unknown = Query(store, "FROM e IN evnts PROJECT INTO e");
  ASSERT_EQ(unknown->lines.size(), 1u);
  EXPECT_EQ(unknown->lines[0],
            R"({"type":"error","payload":{"error":"unknown source: evnts",)"
            R"("startToken":{"line":1,"column":10,"text":"evnts","type":"IDENTIFIER"},)"
            R"("endToken":{"line":1,"column":10,"text":"evnts","type":"IDENTIFIER"}}})");

  // A failed snapshot is a line too, without tokens.
  RecordingStore locked;
  locked.refuseEventTypes = storage::NewOperationModeConflictsError(korvala::Error::New("restoring"));
  // (Read only by a query that names the event types.)
  auto refused = Query(locked, "FROM t IN EventTypes PROJECT INTO t");
  EXPECT_EQ(refused->w.status, 200);
  EXPECT_EQ(refused->lines, (std::vector<std::string>{
                                R"({"type":"error","payload":{"error":"the current operation mode conflicts )"
                                R"(with the given request: restoring"}})"}));
}

TEST(RunQuery, StreamsRowsAndEndsWithAtMostOneErrorLine) {
  CapturedLogs logs;
  RecordingStore store;
  store.eventCount = 6;
  // The projection names b before a, yet the payload has its keys in sorted order, and 2.0 is
  // written as 2. Event ids are strings while data.n is a number, both counting from 0.
  auto rows = Query(store, "FROM e IN events TOP 2 PROJECT INTO {b: e.id, a: e.data.n, c: 2.0}");
  EXPECT_EQ(rows->lines, (std::vector<std::string>{R"({"type":"row","payload":{"a":0,"b":"0","c":2}})",
                                                   R"({"type":"row","payload":{"a":1,"b":"1","c":2}})"}));
  EXPECT_GE(rows->w.flushes, 2);  // the header's, then the rows in one write or two
  EXPECT_LE(rows->w.flushes, 3);

  // The six events fall into two types of three each. A group's projection arrives as an array, so
  // there are two lines, each with a one-element payload.
  auto grouped = Query(store, "FROM e IN events GROUP BY e.type PROJECT INTO {n: COUNT()}");
  EXPECT_EQ(grouped->lines, (std::vector<std::string>{R"({"type":"row","payload":[{"n":3}]})",
                                                      R"({"type":"row","payload":[{"n":3}]})"}));

  // Events 0 and 1 give rows. At n = 2 the field x is missing, so taking y of it indexes NULL; the
  // error becomes the third line and the remaining events give no rows.
  auto failing = Query(store, "FROM e IN events PROJECT INTO if(e.data.n == 2, e.data.x.y, e.data.n)");
  ASSERT_EQ(failing->lines.size(), 3u);
  EXPECT_EQ(failing->lines[1], R"({"type":"row","payload":1})");
  EXPECT_EQ(failing->lines[2].find(R"({"type":"error","payload":{"error":"index operator not supported: NULL",)"),
            0u);

  // NaN is a legal FLOAT64 but has no JSON form, so this query fails while its second row is being
  // written and not in its evaluation. That is why the error line has no tokens and the log has an
  // entry.
  auto nan = Query(store, "FROM e IN events PROJECT INTO if(e.data.n == 1, 'NaN' AS FLOAT64, e.data.n)");
  ASSERT_EQ(nan->lines.size(), 2u);
  auto streamError = json::Parse(nan->lines[1]);
  ASSERT_TRUE(streamError);
  EXPECT_EQ(*streamError->Find("type"), json::Value("error"));
  EXPECT_EQ(streamError->Find("payload")->AsObject().size(), 1u);  // the message alone
  EXPECT_NE(logs.All().find("an error occurred during streaming of NDJSON"), std::string::npos);
  // Holds for the queries that failed midway as well: each has to give back the event stream it
  // opened.
  EXPECT_EQ(store.OpenStreams(), 0);
}

// A handler over a scripted evaluation, with a short write timeout.
struct Scripted {
  // Tells whether the context was already done when the script returned. It is atomic because the
  // evaluation sets it and the test reads it.
  std::atomic<bool> stopped{false};
  http::Handler handler;

  // The handler keeps a pointer to this object, so a Scripted must stay where it is and outlive
  // the requests made through its handler.
  explicit Scripted(std::function<void(const Context&, const ostrel::ResultSink&)> script,
                    std::chrono::milliseconds writeTimeout) {
    HandlerOptions options;
    options.timeouts.writeTimeout = writeTimeout;
    options.bufferBytes = 64;
    handler = NewHandler(options, [this, script](const Context& ctx, std::string, ostrel::ResultSink sink,
                                                 std::function<void()> onEnd) {
      return Result<std::unique_ptr<ostrel::Evaluation>>(ostrel::Evaluation::Run(ctx, [=, this](const Context& c) {
        script(c, sink);
        // Recorded before onEnd announces the end, so a test that reads the flag after the request
        // sees its final value.
        if (c.Done()) stopped = true;
        onEnd();
      }));
    });
  }
};

// The text is used as the payload unchanged: Row("1") becomes {"type":"row","payload":1}.
ostrel::ResultItem Row(std::string json) { return ostrel::ResultItem{std::move(json), std::nullopt}; }

TEST(RunQuery, ASilentQueryEndsAtTheWriteDeadlineWithAnErrorLineSayingSo) {
  CapturedLogs logs;
  // Two rows, then nothing for longer than the write timeout; or nothing at all.
  Scripted silentAfterRows(
      [](const Context& c, const ostrel::ResultSink& sink) {
        // A false from the sink means that rows are no longer taken, and the script has to return
        // instead of producing more.
        if (!sink(Row("1")) || !sink(Row("2"))) return;
        // The wait is far longer than the 10 s the test allows, so the test passes only if the
        // handler cancels the context and that wakes the script.
        c.WaitUntil(Clock::now() + 30s);
      },
      300ms);
  Scripted silent([](const Context& c, const ostrel::ResultSink&) { c.WaitUntil(Clock::now() + 30s); }, 1500ms);
  struct Case {
    // A reference, because the handler points back to its Scripted and the flag has to be read
    // from that same object.
    Scripted& query;
    std::chrono::milliseconds timeout;
    std::vector<std::string> lines;
  } cases[] = {
      {silentAfterRows, 300ms,
       {R"({"type":"row","payload":1})", R"({"type":"row","payload":2})",
        R"({"type":"error","payload":{"error":"query gave no further row within the write timeout of 300 ms"}})"}},
      {silent, 1500ms,
       {R"({"type":"error","payload":{"error":"query gave no row within the write timeout of 1500 ms"}})"}},
  };
  for (auto& c : cases) {
    auto start = Clock::now();
    auto call = Post(c.query.handler, Body("q"));
    auto took = Clock::now() - start;
    EXPECT_GE(took, c.timeout);
    EXPECT_LT(took, 10s);
    // Post has returned, so the handler must have cancelled the evaluation and seen it finish, not
    // left it running behind the answer.
    EXPECT_TRUE(c.query.stopped);
    EXPECT_EQ(call->w.status, 200);
    // The status and header left at once, flushed before any line: the silent query wrote
    // nothing else that was flushed.
    if (c.lines.size() == 1) {
      EXPECT_EQ(call->w.flushes, 1);
    }
    // The deadline had passed when the handler gave up, and was renewed once for the error line,
    // which a real connection then takes.
    EXPECT_GT(call->w.writeDeadline, start + c.timeout);
    EXPECT_EQ(call->lines, c.lines);
  }
  EXPECT_NE(logs.All().find("an error occurred during streaming of NDJSON"), std::string::npos);
}

TEST(RunQuery, RowsThatAreThereLeaveInOneWriteAndAFullBufferHoldsTheEvaluationBack) {
  CapturedLogs logs;
  // 200 rows waiting before the handler first looks: the header's flush, then one write and one
  // flush, then the end.
  HandlerOptions options;
  auto ready = NewHandler(options, [](const Context& ctx, std::string, ostrel::ResultSink sink,
                                      std::function<void()> onEnd) {
    // These rows are pushed before the evaluation is even returned to the handler, so nobody is
    // reading yet. The default buffer has to hold all 200, or the sink would wait for a reader
    // that can't start.
    for (int i = 0; i < 200; ++i) sink(Row(std::to_string(i)));
    return Result<std::unique_ptr<ostrel::Evaluation>>(
        ostrel::Evaluation::Run(ctx, [onEnd](const Context&) { onEnd(); }));
  });
  auto coalesced = Post(ready, Body("q"));
  ASSERT_EQ(coalesced->lines.size(), 200u);
  EXPECT_EQ(coalesced->w.flushes, 2);  // the header's, then the rows' 

  // A buffer smaller than two rows: the evaluation waits for the client each time, and every row
  // arrives, in order.
  Scripted producer(
      [&](const Context&, const ostrel::ResultSink& sink) {
        for (int i = 0; i < 200; ++i) {
          // With only 64 bytes of buffer the sink has to wait for the handler again and again; a
          // lost or reordered row would show up in the comparison by index below.
          if (!sink(Row(std::to_string(i)))) return;
        }
      },
      5s);
  auto call = Post(producer.handler, Body("q"));
  ASSERT_EQ(call->lines.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(call->lines[i], R"({"type":"row","payload":)" + std::to_string(i) + "}");
  // The script came to its own end before its context was cancelled, so a slow but complete query
  // is not treated as one that was cut off.
  EXPECT_FALSE(producer.stopped);

  // The client goes: the evaluation, blocked on the full buffer, ends with the request.
  Scripted blocked(
      [&](const Context&, const ostrel::ResultSink& sink) {
        // An endless producer: only a sink that returns false ends the loop. If the handler failed
        // to release a blocked sink, this test would hang.
        for (int i = 0; sink(Row(std::string(40, '7'))); ++i) {
        }
      },
      5s);
  http::ResponseRecorder w;
  // Set before the handler runs, which is why this case builds its own recorder instead of calling
  // Post.
  w.failWrites = korvala::Error::New("connection reset");
  auto r = http::NewRequest("POST", "/api/v1/run-ostrel-query", Body("q"));
  blocked.handler(w, r);
  // The error line can't be delivered on a broken connection either, so the log is the only place
  // left to look for it.
  EXPECT_NE(logs.All().find("failed to stream error as NDJSON"), std::string::npos);
}

TEST(RunQuery, DescribesItselfInTheOpenAPIDocument) {
  RecordingStore store;
  auto endpoint = NewEndpoint(store, 102400);
  EXPECT_EQ(endpoint->Method(), "POST");
  EXPECT_EQ(endpoint->Path(), "/run-ostrel-query");
  auto op = endpoint->OpenAPIOperation();
  EXPECT_EQ(op.Summary, "Runs an Ostrel query on the database.");
  EXPECT_EQ(op.Tags, std::vector<std::string>{"Data"});
  std::vector<std::string> statuses;
  for (const auto& [status, response] : op.Responses) statuses.push_back(status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "400", "401", "413", "500", "503"}));
  EXPECT_EQ(op.Responses.at("200").Description, "The Ostrel query was run on the database.");
  // This is the schema behind the refusals in the first test: minLength 1 rejects the empty
  // string, additionalProperties false rejects "limit", and required rejects {}.
  auto request = openapi::Schema(RequestBodySchema()).ToJSONValue();
  EXPECT_EQ(json::Encode(request).value_or(""),
            R"({"additionalProperties":false,"properties":{"query":{"examples":["FROM e IN events ORDER BY e.time )"
            R"(DESC TOP 100 PROJECT INTO e"],"minLength":1,"type":"string"}},"required":["query"],"type":"object"})");
  auto lines = op.Responses.at("200").Content_.ApplicationXNDJSON->Schema_.ToJSONValue();
  // The order matters to the checks below: the row line comes first and the error line second.
  const json::Array& oneOf = lines.Find("oneOf")->AsArray();
  ASSERT_EQ(oneOf.size(), 2u);
  EXPECT_EQ(*oneOf[0].Find("description"), json::Value("A projected line of the query result."));
  const json::Value* token = oneOf[1].Find("properties")->Find("payload")->Find("properties")->Find("startToken");
  ASSERT_NE(token, nullptr);
  // The server leaves a token's line, column and type out when they are 0 or empty.
  EXPECT_EQ(json::Encode(*token->Find("required")).value_or(""), R"(["text"])");
}

}  // namespace
}  // namespace korvala::old::server::api::runostrel
