/*
 * Checks the answer helpers against a recorder, looking at what was sent and at what was logged.
 * CapturedLogs has to exist before the helper runs, or its records would be missed. Greeting is
 * the encodable value, and the recorder's failWrites and flushable switches bring about the
 * failures.
 */
#include "utils/httputils/response.hpp"

#include <gtest/gtest.h>

#include "http/recorder.hpp"
#include "utils/httputils/middleware.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::utils::httputils {
namespace {

TEST(WriteHTTPError, AnswersPlainTextAndLogsTheMessage) {
  testing::CapturedLogs logs;
  http::ResponseRecorder w;
  w.Header().Set("Content-Length", "99");
  w.Header().Set("Content-Encoding", "gzip");
  WriteHTTPError(w, 401, "unauthorized");
  WriteHTTPError(w, 500, "unable to serve index.html", Error::New("disk on fire"));
  // The second error comes after the header has gone out, so the recorder keeps the first status.
  // Its text may still follow in the body, which is why only the first 13 bytes, "unauthorized"
  // and the line feed, are compared.
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sentHeader.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sentHeader.Has("Content-Length"));
  EXPECT_EQ(w.sentHeader.Get("Content-Encoding"), "gzip");  // earlier headers other than the length stay
  EXPECT_EQ(w.body.substr(0, 13), "unauthorized\n");

  auto records = logs.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(testing::Field(records[0], "level"), "ERROR");
  EXPECT_EQ(testing::Field(records[0], "msg"), "unauthorized");
  EXPECT_EQ(records[0].Find("error"), nullptr);
  EXPECT_EQ(testing::Field(records[1], "error"), "disk on fire");
}

struct Greeting {
  std::string text;
  // A double, so that a test can supply NaN, which JSON cannot express.
  double number;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Member("text", text).Key("number").Number(number).EndObject(); }
};

TEST(WriteJSONResponse, EscapesMarkupAndAddsNoNewline) {
  http::ResponseRecorder w;
  w.Header().Set("Content-Type", "text/html");
  EXPECT_FALSE(WriteJSONResponse(w, Greeting{"a<b>&c", 1}));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, R"({"text":"a\u003cb\u003e\u0026c","number":1})");
}

TEST(WriteJSONResponse, AValueThatCannotBeEncodedWritesNothing) {
  http::ResponseRecorder w;
  Error err = WriteJSONResponseWithStatus(w, Greeting{"x", std::numeric_limits<double>::quiet_NaN()}, 201);
  EXPECT_TRUE(err);
  // Status 0 means that no header was written, so the caller is still free to send an error
  // answer.
  EXPECT_EQ(w.status, 0);
  EXPECT_TRUE(w.body.empty());
}

TEST(WriteJSONResponse, AFailedWriteIsLoggedNotReturned) {
  testing::CapturedLogs logs;
  http::ResponseRecorder w;
  w.failWrites = Error::New("broken pipe");
  // An Error that tests false means success: the status is already sent by then, and the failed
  // write shows up only in the log.
  EXPECT_FALSE(WriteJSONResponse(w, Greeting{"x", 2}));
  auto records = logs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(testing::Field(records[0], "level"), "WARN");
  EXPECT_EQ(testing::Field(records[0], "msg"), "failed to write response data");
}

TEST(NewConnection, FlushesOnlyWhereTheWriterCan) {
  http::ResponseRecorder w;
  auto connection = NewConnection(w);
  ASSERT_TRUE(connection);
  connection->Flush();
  EXPECT_EQ(w.flushes, 1);

  w.flushable = false;
  auto refused = NewConnection(w);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "flush not supported");

  // A compressed answer cannot be flushed part by part.
  http::ResponseRecorder inner;
  GZIPResponseWriter gz(inner);
  EXPECT_FALSE(NewConnection(gz));
}

}  // namespace
}  // namespace korvala::utils::httputils
