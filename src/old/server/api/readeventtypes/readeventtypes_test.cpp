/*
 * Drives the endpoint's handler with a fake store and checks the recorded response. Post wires
 * store, request and recorder together and serves the given results as the store's queue, while
 * TypeOf builds those results. One test fixes the exact lines of a stream that succeeds, the other
 * what a client sees when a stored schema cannot be turned back into an object.
 */
#include "old/server/api/readeventtypes/readeventtypes.hpp"

#include <gtest/gtest.h>

#include "http/recorder.hpp"
#include "old/server/api/fake_store.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::old::server::api::readeventtypes {
namespace {

using testing::FakeStore;
using testing::QueueOf;
using utils::httputils::testing::CapturedLogs;

// The name must be a well-formed event type, because the result of NewType is dereferenced
// unchecked. An empty schema yields a line without a "schema" member.
storage::ReadEventTypesResult TypeOf(std::string_view type, std::string schema, bool phantom) {
  return {{*event::NewType(type), std::move(schema)}, phantom, {}};
}

http::ResponseRecorder Post(std::string body, std::vector<storage::ReadEventTypesResult> results) {
  FakeStore store;
  store.readEventTypes = [&](const Context& ctx) -> Result<storage::Queue<storage::ReadEventTypesResult>> {
    return QueueOf(ctx, results);
  };
  http::ResponseRecorder w;
  auto r = http::NewRequest("POST", "/api/v1/read-event-types", std::move(body));
  NewEndpoint(store)->Handler()(w, r);
  w.WriteHeader(200);  // what the platform does as the handler returns
  return w;
}

TEST(ReadEventTypes, SchemasComeOutDecodedAgainAndPhantomsAreFlagged) {
  auto w = Post("this is not JSON and is never read",
                {TypeOf("io.example.book-lent", "", false),
                 TypeOf("io.example.book-lost", R"({ "type": "object", "properties": {}, "b": 1.50, "a": [2] })", true)});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/x-ndjson");
  // The stored text is parsed and encoded anew: keys come out sorted, spaces vanish and 1.50
  // becomes 1.5.
  EXPECT_EQ(w.body,
            "{\"type\":\"eventType\",\"payload\":{\"eventType\":\"io.example.book-lent\",\"isPhantom\":false}}\n"
            "{\"type\":\"eventType\",\"payload\":{\"eventType\":\"io.example.book-lost\",\"isPhantom\":true,"
            "\"schema\":{\"a\":[2],\"b\":1.5,\"properties\":{},\"type\":\"object\"}}}\n");
  EXPECT_EQ(Post("", {}).body, "");
}

TEST(ReadEventTypes, AStoredSchemaThatIsNoObjectEndsTheStreamWithAnErrorLine) {
  CapturedLogs logs;
  for (const char* stored : {"[1]", "{broken"}) {
    auto w = Post("", {TypeOf("io.example.first-one", "", false), TypeOf("io.example.second-one", stored, false),
                       TypeOf("io.example.third-one", "", false)});
    EXPECT_EQ(w.status, 200);
    // The line before the failure is kept and the status stays 200, so the client learns of the
    // failure only from the second line.
    auto nl = w.body.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_NE(w.body.find("first-one"), std::string::npos);
    EXPECT_TRUE(w.body.substr(nl + 1).starts_with(R"({"type":"error","payload":{"error":")")) << w.body;
    EXPECT_EQ(w.body.find("third-one"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvala::old::server::api::readeventtypes
