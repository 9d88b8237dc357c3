// The observe-events answer over a real connection and a real store: a long replay arrives whole,
// and an event written while the observation runs reaches the client on its own, although no
// heartbeat or later line comes to push it out.
#include <gtest/gtest.h>

#include "http/server.hpp"
#include "http/test_util.hpp"
#include "old/server/api/observeevents/observeevents.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::server::api::observeevents {
namespace {

using namespace std::chrono_literals;
using storage::testing::MakeCandidate;

std::string Counted(int n) { return R"({"n":)" + std::to_string(n) + "}"; }

TEST(ObserveEventsLive, AReplayArrivesWholeAndALiveEventAtOnce) {
  utils::filesystemutils::TestDirectory dir;
  auto store = storage::testing::Open(dir.Path());
  ASSERT_TRUE(store) << store.error().Message();
  std::vector<event::Candidate> batch;
  for (int i = 0; i < 300; ++i) batch.push_back(MakeCandidate("/live", Counted(i)));
  ASSERT_TRUE((*store)->WriteEvents(std::move(batch), {}));

  Context shutdown = Context::WithCancel(Context::Background());
  auto endpoint = NewEndpoint(**store, 102400, std::chrono::hours(1), shutdown);
  http::Server server(endpoint->Handler());
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Message();
  http::testing::RawClient client(*port);
  ASSERT_TRUE(client.Connected());
  const std::string body = R"({"subject":"/live"})";
  ASSERT_TRUE(client.Send("POST /api/v1/observe-events HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(client.ReadUntil(R"("data":{"n":299})", 20s)) << "the replay did not arrive whole";
  for (int n = 1000; n < 1003; ++n) {
    ASSERT_TRUE((*store)->WriteEvents({MakeCandidate("/live", Counted(n))}, {}));
    // Nothing follows it: a line held back for more would never come.
    EXPECT_TRUE(client.ReadUntil(R"("data":{"n":)" + std::to_string(n) + "}", 3s)) << n << " was held back";
  }
  shutdown.Cancel();
  EXPECT_TRUE(server.Shutdown(5s));
}

}  // namespace
}  // namespace korvala::old::server::api::observeevents
