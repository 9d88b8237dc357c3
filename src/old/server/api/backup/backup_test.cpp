/*
 * Tests the backup endpoint against a fake store that hands over prepared items. Items installs
 * the producer and counts how many items it got rid of, Post runs the handler on a recorder, and
 * the tests compare the lines, the flushes and that count. The count shows whether the producer
 * stops once the stream has ended early. One test also holds the sent lines against the schemas
 * that the endpoint publishes.
 */
#include "old/server/api/backup/backup.hpp"

#include <gtest/gtest.h>

#include "http/recorder.hpp"
#include "old/jsonutil/jsonschema/schema.hpp"
#include "old/server/api/fake_store.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::old::server::api::backup {
namespace {

using namespace std::chrono_literals;
using testing::MakeStoreItem;
using testing::StoreItemJSON;

// The text is passed on unparsed, so tests can also give an empty one or one that is no object.
storage::BackupItem SchemaItem(std::string text) {
  return {std::string(storage::BackupItemTypeSchema),
          storage::EventSchema{*event::NewType("io.korvala.test.happened"), std::move(text)}};
}
storage::BackupItem EventItem(int id, char hash) {
  return {std::string(storage::BackupItemTypeEvent), MakeStoreItem(id, hash)};
}
storage::BackupItem ErrorItem(std::string text) {
  return {std::string(storage::BackupItemTypeError), std::move(text)};
}

class BackupTest : public ::testing::Test {
 protected:
  // The store hands over items, one at a time as the handler takes them.
  void Items(std::vector<storage::BackupItem> items) {
    // The lambda holds its own copy of the items, because it runs in Post, after the parameter of
    // Items is gone.
    store.backup = [this, items](const Context& ctx, Channel<storage::BackupItem>& out) {
      for (const auto& item : items) {
        // Send fails once nobody takes items any more. Stopping there keeps the handler from
        // waiting on a producer that has no reader, and only items that were accepted are counted.
        if (out.Send(ctx, item) != ChannelStatus::kOk) break;
        ++handedOver;
      }
    };
  }
  // The recorder goes in and comes back by value, so a test can prepare it, for instance with
  // failing writes, and read it afterwards.
  http::ResponseRecorder Post(http::ResponseRecorder w = {}) {
    auto r = http::NewRequest("POST", "/api/v1/backup");
    NewEndpoint(store)->Handler()(w, r);
    return w;
  }
  testing::FakeStore store;
  // Atomic because the producer may add to it on another thread than the one that reads it.
  std::atomic<int> handedOver = 0;
};

TEST_F(BackupTest, AnEmptyStoreIsAnEmptyStream) {
  Items({});
  auto w = Post();
  // No item means no line at all, not even a closing one; the content type is set all the same.
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/x-ndjson");
}

TEST_F(BackupTest, SchemasAsObjectsThenEventsWithTheirHashesWithoutFlushes) {
  // The second schema has an empty text and must come out as {}, not as an empty string or null.
  Items({SchemaItem(R"({"properties":{},"type":"object"})"), SchemaItem(""), EventItem(0, 'a'), EventItem(1, 'b')});
  auto before = http::Clock::now();
  auto w = Post();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(w.body,
            "{\"type\":\"schema\",\"payload\":{\"eventType\":\"io.korvala.test.happened\",\"schema\":{\"properties\":{},"
            "\"type\":\"object\"}}}\n"
            "{\"type\":\"schema\",\"payload\":{\"eventType\":\"io.korvala.test.happened\",\"schema\":{}}}\n"
            "{\"type\":\"event\",\"payload\":" +
                StoreItemJSON(0, 'a') + "}\n{\"type\":\"event\",\"payload\":" + StoreItemJSON(1, 'b') + "}\n");
  EXPECT_EQ(w.flushes, 0);
  EXPECT_GT(w.writeDeadline, before + 9s);
}

TEST_F(BackupTest, TheStoresErrorItemIsABareTextLine) {
  Items({EventItem(0, 'a'), ErrorItem("failed to read \"event\"")});
  auto w = Post();
  EXPECT_TRUE(w.body.ends_with("\n{\"type\":\"error\",\"payload\":\"failed to read \\\"event\\\"\"}\n")) << w.body;
}

TEST_F(BackupTest, ASchemaTextThatIsNoObjectEndsTheStreamWithAnErrorLine) {
  // The event after the bad schema must not appear: the error line is the last one, and the status
  // stays 200.
  Items({SchemaItem("[1]"), EventItem(0, 'a')});
  auto w = Post();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"type\":\"error\",\"payload\":\"json: cannot unmarshal array into value of type object\"}\n");
  EXPECT_LE(handedOver, 2);  // the one taken and at most one in the queue
}

TEST_F(BackupTest, AFailedWriteIsLoggedAndEndsTheStoresWork) {
  utils::httputils::testing::CapturedLogs logs;
  std::vector<storage::BackupItem> many;
  // Far more items than the queue holds, so a producer that went on after the failed write would
  // show in the count.
  for (int i = 0; i < 100; ++i) many.push_back(EventItem(i, 'a'));
  Items(many);
  http::ResponseRecorder w;
  w.failWrites = Error::New("broken pipe");
  w = Post(std::move(w));
  // No error line either, since the connection it would go to is the one that failed. The log is
  // the only trace.
  EXPECT_EQ(w.body, "");
  EXPECT_LE(handedOver, 2);  // the producer gave up instead of waiting for a reader
  EXPECT_NE(logs.All().find("failed to send NDJSON to client"), std::string::npos) << logs.All();
}

// The published line schemas describe every line that is sent, the {"event", "hash"} item
// included, and not the flattened event of a read.
TEST_F(BackupTest, ThePublishedLineSchemasDescribeEveryLineSent) {
  Items({SchemaItem(R"({"properties":{},"type":"object"})"), EventItem(0, 'a'), EventItem(1, 'b'),
         ErrorItem("it broke")});
  auto w = Post();
  // Takes a copy of the schema, as the endpoint and the operation it comes from are temporaries
  // that end with this statement.
  auto schema = NewEndpoint(store)->OpenAPIOperation().Responses.at("200").Content_.ApplicationXNDJSON->Schema_;
  auto compiled = jsonutil::jsonschema::Compile("schema", schema.ToJSONValue());
  ASSERT_TRUE(compiled) << compiled.error().Message();
  int lines = 0;
  // Steps from newline to newline and counts the lines. The count is checked afterwards, because a
  // loop that found no line would pass without validating a thing.
  for (size_t pos = 0, nl; (nl = w.body.find('\n', pos)) != std::string::npos; pos = nl + 1, ++lines) {
    std::string line = w.body.substr(pos, nl - pos);
    // Validate returns an error, so false means that the line fits the schema.
    EXPECT_FALSE(compiled->Validate(*json::Parse(line))) << line;
  }
  EXPECT_EQ(lines, 4);
  // The schema asks for at least one character in an error text.
  EXPECT_TRUE(compiled->Validate(*json::Parse(R"({"type":"error","payload":""})")));
  // The flattened event of a read is no backup line.
  json::Value stored = *json::Parse(StoreItemJSON(0, 'a'));
  // Moves the hash from beside the event to inside it, the shape that a read gives. The schema has
  // to refuse it, or the two formats could be mixed up unnoticed.
  json::Value flat = *stored.Find("event");
  flat.AsObject().Set("hash", *stored.Find("hash"));
  json::Object line;
  line.Set("type", "event");
  line.Set("payload", std::move(flat));
  EXPECT_TRUE(compiled->Validate(json::Value(std::move(line))));
}

// The type says schema while the payload is a string. The type is looked at first, so the item is
// refused instead of passing as a text line.
TEST(BackupLine, ASchemaItemWithoutAnEventSchemaIsRefused) {
  auto line = newResponseBodyLine({std::string(storage::BackupItemTypeSchema), std::string("x")});
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().Message(), "invalid payload type for BackupItemSchema");
}

}  // namespace
}  // namespace korvala::old::server::api::backup
