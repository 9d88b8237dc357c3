/*
 * Drives the audit endpoint through a recorded response and a fake store, and checks both what the
 * store was asked and what the client got. The fixture's fake notes the signature it receives,
 * waits if told to, and then returns the prepared answer or error. Tests set those fields first,
 * call Post, and compare exact lines, statuses, flushes and deadlines. A status of 200 says only
 * that the stream began, so failed audits are looked for in the body.
 */
#include "old/server/api/audithistory/audithistory.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "http/recorder.hpp"
#include "old/server/api/fake_store.hpp"
#include "old/storage/errors.hpp"

namespace korvala::old::server::api::audithistory {
namespace {

using namespace std::chrono_literals;

const std::string kHash(64, 'a');

class AuditHistoryTest : public ::testing::Test {
 protected:
  AuditHistoryTest() {
    // Runs on the handler's audit thread. The handler joins that thread before it returns, so
    // tests can read asked after Post without a lock.
    store.audit = [this](const Context&, const storage::LatestEventSignature& s) -> Result<storage::LatestEventSignature> {
      asked = s;
      if (delay.count()) std::this_thread::sleep_for(delay);
      if (err) return Unexpected(err);
      return answer;
    };
  }

  // The 102400 is the body limit in bytes and 50ms the heartbeat interval; the tests for size and
  // heartbeats depend on both.
  http::ResponseRecorder Post(std::string body, bool flushable = true) {
    http::ResponseRecorder w;
    w.flushable = flushable;
    auto r = http::NewRequest("POST", "/api/v1/audit-history", std::move(body));
    NewEndpoint(store, 102400, 50ms)->Handler()(w, r);
    return w;
  }

  testing::FakeStore store;
  // The ID -1 can't come from a request, since the schema admits digits only, so it shows that the
  // store was not asked.
  storage::LatestEventSignature asked{-1, event::Hash("unset"), false};
  storage::LatestEventSignature answer{0, event::Hash(), true};
  Error err;
  std::chrono::milliseconds delay{0};
};

TEST_F(AuditHistoryTest, WithoutABodyTheClientIsPristine) {
  auto w = Post("");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(w.body, "{\"type\":\"result\",\"payload\":{}}\n");
  EXPECT_TRUE(asked.isStorePristine);
  EXPECT_EQ(asked.latestEventHash.String(), "");

  // A store with a schema but no event is not pristine: its empty latest event is answered.
  answer = {0, event::Hash(), false};
  // Only the pristine flag differs from the first answer, and it alone decides between {} and a
  // payload with "0" and "".
  EXPECT_EQ(Post("").body, "{\"type\":\"result\",\"payload\":{\"latestEventId\":\"0\",\"latestEventHash\":\"\"}}\n");
}

TEST_F(AuditHistoryTest, TheClientsEventGoesToTheStoreAndTheStoresLatestComesBack) {
  answer = {7, event::Hash(std::string(64, 'b')), false};
  auto w = Post(R"({"latestEventId":"3","latestEventHash":")" + kHash + R"("})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"type\":\"result\",\"payload\":{\"latestEventId\":\"7\",\"latestEventHash\":\"" +
                        std::string(64, 'b') + "\"}}\n");
  EXPECT_FALSE(asked.isStorePristine);
  EXPECT_EQ(asked.latestEventID, 3);
  EXPECT_EQ(asked.latestEventHash.String(), kHash);
}

TEST_F(AuditHistoryTest, AFailedAuditIsTheLastLineNotTheStatus) {
  err = storage::NewStateConflictsError(storage::LatestEventHashMismatchError);
  // ID 0 is a real event and not a sign of an empty client, so the request carries a hash as well.
  auto w = Post(R"({"latestEventId":"0","latestEventHash":")" + kHash + R"("})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"type\":\"error\",\"payload\":{\"error\":\"state conflict: the hash of the latest event does not match "
            "the expected hash\"}}\n");
}

TEST_F(AuditHistoryTest, RefusesMalformedBodiesWithoutAuditing) {
  // In order: an ID sent as a number, an unknown member, a short hash, a negative ID, a missing
  // hash, and a body that is no object.
  for (const std::string& body : {
           std::string(R"({"latestEventId":7,"latestEventHash":")" + kHash + R"("})"),
           std::string(R"({"latestEventId":"7","latestEventHash":")" + kHash + R"(","x":1})"),
           std::string(R"({"latestEventId":"7","latestEventHash":"abc"})"),
           std::string(R"({"latestEventId":"-1","latestEventHash":")" + kHash + R"("})"),
           std::string(R"({"latestEventId":"7"})"),
           std::string("[1]"),
       }) {
    SCOPED_TRACE(body);
    auto w = Post(body);
    EXPECT_EQ(w.status, 400) << w.body;
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // The 102400 digits and the 20 bytes around them make 102420, just over the limit. The hash is
  // missing too, so 413 instead of 400 shows that size is judged first.
  EXPECT_EQ(Post(R"({"latestEventId":")" + std::string(102400, '1') + R"("})").status, 413);
  EXPECT_EQ(asked.latestEventID, -1);  // never asked
}

TEST_F(AuditHistoryTest, HeartbeatsKeepALongAuditAliveAndRenewTheWriteDeadline) {
  // A delay of 280ms leaves room for about five beats of 50ms. The checks need only two, which
  // lets a slow machine pass.
  delay = 280ms;
  auto before = http::Clock::now();
  auto w = Post("");
  EXPECT_EQ(w.status, 200);
  const std::string heartbeat = "{\"type\":\"heartbeat\",\"payload\":{}}\n";
  ASSERT_TRUE(w.body.starts_with(heartbeat + heartbeat)) << w.body;
  EXPECT_TRUE(w.body.ends_with(heartbeat + "{\"type\":\"result\",\"payload\":{}}\n")) << w.body;
  int lines = static_cast<int>(std::count(w.body.begin(), w.body.end(), '\n'));
  EXPECT_EQ(w.flushes, lines);  // every line, the result included, is flushed
  EXPECT_GT(w.writeDeadline, before + 10s);
}

TEST_F(AuditHistoryTest, AnAnswerThatCannotFlushIs500) {
  // The refusal comes as a plain status and text because no line has been sent yet.
  auto w = Post("", false);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "flush not supported\n");
}

}  // namespace
}  // namespace korvala::old::server::api::audithistory
