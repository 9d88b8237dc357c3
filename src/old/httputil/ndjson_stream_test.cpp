#include "old/httputil/ndjson_stream.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "http/recorder.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::old::httputil {
namespace {

using namespace std::chrono_literals;
using utils::httputils::testing::CapturedLogs;
using utils::httputils::testing::Field;

// An item of a store stream: a text, or the error that ends the stream.
struct Item {
  std::string text;
  Error err;
};

struct TextPayload {
  std::string text;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Member("text", text).EndObject(); }
};

Result<std::string> ToLine(Item item) {
  if (item.err) return Unexpected(item.err);
  return serializationutils::ndjson::MarshalItem(ResponseBodyLine<TextPayload>{"text", {item.text}});
}

StreamSettings<ResponseBodyLine<ErrorPayload>> Settings(OnWriteFailure onFailure = OnWriteFailure::kErrorLine) {
  StreamSettings<ResponseBodyLine<ErrorPayload>> s;
  s.newErrorLine = NewErrorResponseBodyLine;
  s.onWriteFailure = onFailure;
  return s;
}

// The items, already in a closed channel.
std::shared_ptr<Channel<Item>> Filled(std::vector<Item> items) {
  auto ch = Channel<Item>::Make(items.size() + 1);
  for (auto& i : items) ch->Send(Context::Background(), std::move(i));
  ch->Close();
  return ch;
}

TEST(StreamNDJSON, WritesFlushesAndRenewsPerLine) {
  http::ResponseRecorder w;
  auto connection = utils::httputils::NewConnection(w);
  auto settings = Settings();
  settings.connection = &*connection;
  int renewals = 0;
  settings.afterLine = [&] { ++renewals; };
  auto ch = Filled({{"a", {}}, {"b\"\\\n", {}}});
  StreamNDJSON(w, Context::Background(), *ch, ToLine, settings);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/x-ndjson");
  // Quotes, backslashes and line feeds are escaped, so every item stays one line.
  EXPECT_EQ(w.body,
            "{\"type\":\"text\",\"payload\":{\"text\":\"a\"}}\n"
            "{\"type\":\"text\",\"payload\":{\"text\":\"b\\\"\\\\\\n\"}}\n");
  EXPECT_EQ(w.flushes, 2);
  EXPECT_EQ(renewals, 2);
}

TEST(StreamNDJSON, LinesReadyTogetherLeaveWithoutAFlushEach) {
  http::ResponseRecorder w;
  auto connection = utils::httputils::NewConnection(w);
  auto settings = Settings();
  settings.connection = &*connection;
  settings.flushWhenIdle = true;
  int renewals = 0;
  settings.afterLine = [&] { ++renewals; };
  // Three items ready at once, then one after the stream has waited for it.
  auto ch = Channel<Item>::Make(4);
  for (const char* text : {"a", "b", "c"}) ch->Send(Context::Background(), Item{text, {}});
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    ch->Send(Context::Background(), Item{"d", {}});
    ch->Close();
  });
  StreamNDJSON(w, Context::Background(), *ch, ToLine, settings);
  late.join();
  EXPECT_EQ(w.body,
            "{\"type\":\"text\",\"payload\":{\"text\":\"a\"}}\n"
            "{\"type\":\"text\",\"payload\":{\"text\":\"b\"}}\n"
            "{\"type\":\"text\",\"payload\":{\"text\":\"c\"}}\n"
            "{\"type\":\"text\",\"payload\":{\"text\":\"d\"}}\n");
  // The first three go out when the stream finds nothing more to send; the last with the end.
  EXPECT_EQ(w.flushes, 1);
  EXPECT_EQ(renewals, 4);
}

TEST(StreamNDJSON, AnErrorItemEndsTheStreamWithAnErrorLine) {
  CapturedLogs logs;
  http::ResponseRecorder w;
  auto ch = Filled({{"a", {}}, {"b", {}}, {"", Error::New("bad \"thing\"")}, {"never", {}}});
  StreamNDJSON(w, Context::Background(), *ch, ToLine, Settings());
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"type\":\"text\",\"payload\":{\"text\":\"a\"}}\n"
            "{\"type\":\"text\",\"payload\":{\"text\":\"b\"}}\n"
            "{\"type\":\"error\",\"payload\":{\"error\":\"bad \\\"thing\\\"\"}}\n");
  auto records = logs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Field(records[0], "level"), "WARN");
  EXPECT_EQ(Field(records[0], "msg"), "an error occurred during streaming of NDJSON");
}

TEST(StreamNDJSON, AStreamWithoutItemsIsAnEmptyAnswer) {
  http::ResponseRecorder w;
  auto ch = Filled({});
  StreamNDJSON(w, Context::Background(), *ch, ToLine, Settings());
  w.WriteHeader(200);  // what the platform does as the handler returns
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/x-ndjson");
  EXPECT_TRUE(w.body.empty());
}

TEST(StreamNDJSON, AFailedDataWriteEndsTheStreamAsTheEndpointChose) {
  for (auto mode : {OnWriteFailure::kLog, OnWriteFailure::kErrorLine}) {
    CapturedLogs logs;
    http::ResponseRecorder w;
    w.failWrites = Error::New("broken pipe");
    auto ch = Filled({{"a", {}}, {"b", {}}});
    StreamNDJSON(w, Context::Background(), *ch, ToLine, Settings(mode));
    auto records = logs.Records();
    if (mode == OnWriteFailure::kLog) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(Field(records[0], "msg"), "failed to send NDJSON to client");
    } else {
      // The error line is attempted too, and its own failure is logged.
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(Field(records[0], "msg"), "an error occurred during streaming of NDJSON");
      EXPECT_EQ(Field(records[1], "msg"), "failed to stream error as NDJSON");
    }
    for (const auto& r : records) EXPECT_EQ(Field(r, "error"), "broken pipe");
  }
}

TEST(StreamNDJSON, HeartbeatsKeepAQuietStreamAliveAndDoNotPileUp) {
  http::ResponseRecorder w;
  auto ch = Channel<Item>::Make(1);
  auto started = Clock::now();
  Ticker ticker(100ms, started);
  auto settings = Settings();
  settings.ticker = &ticker;
  std::vector<Clock::duration> heartbeats;
  settings.afterLine = [&] { heartbeats.push_back(Clock::now() - started); };
  std::thread producer([&] {
    std::this_thread::sleep_for(350ms);
    ch->Send(Context::Background(), Item{"late", {}});
    ch->Close();
  });
  StreamNDJSON(w, Context::Background(), *ch, ToLine, settings);
  producer.join();
  std::string beat(kHeartbeatLine);
  EXPECT_EQ(w.body, beat + beat + beat + "{\"type\":\"text\",\"payload\":{\"text\":\"late\"}}\n");
  ASSERT_EQ(heartbeats.size(), 4u);
  EXPECT_GE(heartbeats[0], 100ms);  // nothing goes out before the first tick
  EXPECT_LT(heartbeats[0], 200ms);

  // A consumer that was late by several intervals gets one tick, and the schedule goes on from
  // there instead of catching up.
  Ticker late(100ms, started);
  late.Served(started + 450ms);
  EXPECT_EQ(late.Next(), started + 500ms);
  late.Served(started + 500ms);
  EXPECT_EQ(late.Next(), started + 600ms);
}

TEST(StreamNDJSON, AFailedHeartbeatEndsTheRequest) {
  CapturedLogs logs;
  http::ResponseRecorder w;
  w.failWrites = Error::New("client stopped reading");
  auto ch = Channel<Item>::Make(1);  // a producer that never says anything
  Ticker ticker(20ms);
  auto settings = Settings();
  settings.ticker = &ticker;
  Context request = Context::WithCancel(Context::Background());
  auto started = Clock::now();
  StreamNDJSON(w, request, *ch, ToLine, settings);
  // The write failure cancelled the request, which is what ends the store's producer.
  EXPECT_TRUE(request.Done());
  EXPECT_LT(Clock::now() - started, 2s);
  auto records = logs.Records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(Field(records[0], "msg"), "an error occurred during streaming of NDJSON");
  EXPECT_EQ(Field(records[1], "msg"), "failed to stream error as NDJSON");
}

// A stream cut short by its request (the server shuts down, the client goes) ends with an "error"
// line after the lines already sent, never as a complete answer: whether the stream notices the
// end itself or its producer closes the queue first, with heartbeats or without, line by line or
// in batches.
TEST(StreamNDJSON, AStreamCutShortByItsRequestEndsWithAnErrorLine) {
  const std::string first = "{\"type\":\"text\",\"payload\":{\"text\":\"a\"}}\n";
  const std::string cut =
      "{\"type\":\"error\",\"payload\":{\"error\":\"the stream ended before it was complete: http: Server closed\"}}\n";
  for (bool producerCloses : {false, true}) {
    for (bool heartbeats : {false, true}) {
      for (bool batches : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "producer closes " << producerCloses << ", heartbeats " << heartbeats
                                          << ", batches " << batches);
        if (heartbeats && batches) continue;  // batched streams have none
        CapturedLogs logs;
        http::ResponseRecorder w;
        auto ch = Channel<Item>::Make(1);
        ch->Send(Context::Background(), Item{"a", {}});
        Context request = Context::WithCancel(Context::Background());
        Ticker ticker(1h);
        auto settings = Settings();
        if (heartbeats) settings.ticker = &ticker;
        std::thread canceller([&] {
          std::this_thread::sleep_for(50ms);
          request.Cancel(Error::New("http: Server closed"));
          if (producerCloses) ch->Close();
        });
        if (batches) {
          StreamNDJSONBatches(
              w, request, *ch,
              [](Item item, std::string& out) {
                auto line = ToLine(std::move(item));
                if (line) out += *line;
                return Error();
              },
              settings);
        } else {
          StreamNDJSON(w, request, *ch, ToLine, settings);
        }
        canceller.join();
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.body, first + cut);
      }
    }
  }
}

// A queue that closes while its request lives is a complete stream: no line is added.
TEST(StreamNDJSON, AStreamThatEndsBeforeItsRequestGetsNoErrorLine) {
  http::ResponseRecorder w;
  Context request = Context::WithCancel(Context::Background());
  auto ch = Filled({{"a", {}}});
  StreamNDJSON(w, request, *ch, ToLine, Settings());
  request.Cancel();
  EXPECT_EQ(w.body, "{\"type\":\"text\",\"payload\":{\"text\":\"a\"}}\n");
}

// An observation ends with its request or the server: the producer's parting item, the context's
// end, ends it like a closed queue, while an error of the store on a live request still gets its line.
TEST(StreamNDJSON, AnOpenEndedStreamEndsWithoutAnErrorLineWhenItsRequestEnds) {
  const std::string first = "{\"type\":\"text\",\"payload\":{\"text\":\"a\"}}\n";
  for (bool requestEnded : {false, true}) {
    SCOPED_TRACE(requestEnded ? "the request ended" : "the request lives");
    CapturedLogs logs;
    http::ResponseRecorder w;
    Context request = Context::WithCancel(Context::Background());
    auto ch = Filled({{"a", {}}, {"", Error::New("disk on fire")}});
    auto settings = Settings();
    settings.openEnded = true;
    // The request ends just as the producer's last item is taken, as a shutdown does.
    auto toLine = [&](Item item) {
      if (item.err && requestEnded) {
        request.Cancel(Error::New("http: Server closed"));
        item.err = request.Err();
      }
      return ToLine(std::move(item));
    };
    StreamNDJSON(w, request, *ch, toLine, settings);
    EXPECT_EQ(w.body, requestEnded ? first : first + "{\"type\":\"error\",\"payload\":{\"error\":\"disk on fire\"}}\n");
  }
}

}  // namespace
}  // namespace korvala::old::httputil
