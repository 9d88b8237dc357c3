/*
 * Tests the deadlines against a fake connection that logs each call and compares its stored write
 * deadline with the steady clock. Creation is checked first, including the ways it can fail. The
 * timing tests then sleep for real, so their results rest on the gap between each sleep and the
 * 300 ms timeouts. The fake is declared before the Timeout in each test, because the Timeout holds
 * only a raw pointer to it.
 */
#include "old/netutils/httputils/timeout.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvala::old::netutils::httputils {
namespace {

using namespace std::chrono_literals;

// A connection that takes deadlines and fails a read or write once its deadline has passed.
class FakeConnection : public DeadlineController {
 public:
  Error SetReadDeadline(Clock::time_point deadline) override {
    // Logged before the failure check, so a refused attempt still shows up in calls.
    calls.push_back("read");
    if (readFailure) return readFailure;
    readDeadline = deadline;
    return Error();
  }
  Error SetWriteDeadline(Clock::time_point deadline) override {
    calls.push_back("write");
    if (writeFailure) return writeFailure;
    writeDeadline = deadline;
    return Error();
  }
  // False also when no write deadline was ever accepted, since the optional is then empty.
  bool WriteLine() const { return writeDeadline && Clock::now() < *writeDeadline; }

  std::vector<std::string> calls;
  std::optional<Clock::time_point> readDeadline, writeDeadline;
  // Left empty these let the setters succeed; a test assigns one to make that setter refuse and
  // keep its old deadline.
  Error readFailure, writeFailure;
};

TEST(NewHTTPTimeoutTest, SetsWriteThenReadDeadlineFromNow) {
  FakeConnection conn;
  // The clock is read on both sides of the call because the exact instant used inside is unknown:
  // the write deadline must lie between before + 10s and after + 10s.
  auto before = Clock::now();
  auto [timeout, err] = NewHTTPTimeout(&conn, kEventAPITimeouts);
  auto after = Clock::now();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(conn.calls, (std::vector<std::string>{"write", "read"}));
  ASSERT_TRUE(conn.writeDeadline && conn.readDeadline);
  EXPECT_GE(*conn.writeDeadline, before + 10s);
  EXPECT_LE(*conn.writeDeadline, after + 10s);
  EXPECT_GE(*conn.readDeadline, before + 5s);
  EXPECT_LE(*conn.readDeadline, after + 5s);
  EXPECT_EQ(timeout.WriteDeadline(), *conn.writeDeadline);
  EXPECT_EQ(timeout.ReadDeadline(), *conn.readDeadline);
}

TEST(NewHTTPTimeoutTest, ReportsConnectionsThatCannotTakeDeadlines) {
  {
    auto [timeout, err] = NewHTTPTimeout(nullptr, kEventAPITimeouts);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "write timeouts are not supported: feature not supported");
    // Wrapping adds the prefix to the message but keeps the cause identifiable.
    EXPECT_TRUE(Is(err, ErrNotSupported));
    // Still usable: later settings are recorded and their failures ignored.
    auto before = Clock::now();
    timeout.ExtendReadTimeout();
    EXPECT_GE(timeout.ReadDeadline(), before + 5s);
    // Halts and at once calls the returned restore function; neither may fail without a
    // controller.
    timeout.HaltWriteTimeout()();
  }
  {
    FakeConnection conn;
    conn.writeFailure = Error::New("deadline refused");
    auto [timeout, err] = NewHTTPTimeout(&conn, kEventAPITimeouts);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "write timeouts are not supported: deadline refused");
    EXPECT_TRUE(Is(err, conn.writeFailure));
    EXPECT_EQ(conn.calls, std::vector<std::string>{"write"});  // the read deadline is not tried
  }
  {
    FakeConnection conn;
    conn.readFailure = ErrNotSupported;
    auto [timeout, err] = NewHTTPTimeout(&conn, kEventAPITimeouts);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "read timeouts are not supported: feature not supported");
    // The write deadline was accepted before the read one failed, and it is not rolled back.
    EXPECT_TRUE(conn.writeDeadline.has_value());
  }
}

// Short timeouts stand in for the real ones; the margins are many times a scheduler's hiccup.
constexpr HTTPTimeouts kShort{300ms, 300ms};

TEST(TimeoutTest, RenewedWritesOutliveTheTimeoutAndSilenceLosesTheConnection) {
  FakeConnection conn;
  auto [timeout, err] = NewHTTPTimeout(&conn, kShort);
  ASSERT_FALSE(err);
  auto start = Clock::now();
  int lines = 0;
  // Each pass sleeps 30 ms and then renews for 300 ms, so the deadline keeps about 270 ms in hand
  // although the loop runs three times the timeout.
  while (Clock::now() - start < 900ms) {  // three timeouts long
    std::this_thread::sleep_for(30ms);
    timeout.ExtendWriteTimeout();
    ASSERT_TRUE(conn.WriteLine()) << "line " << lines;
    ++lines;
  }
  // The read deadline was set once, about 300 ms after creation, and at least 900 ms have gone by.
  EXPECT_GT(Clock::now(), *conn.readDeadline) << "the read deadline moves only when reads are renewed";
  // Twice the timeout since the last renewal, so the write deadline must have passed.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(conn.WriteLine());
}

TEST(TimeoutTest, HaltedWriteDeadlineOutlastsSlowWorkAndIsRestored) {
  FakeConnection conn;
  std::function<void()> restore;
  // Optional because Timeout has no default constructor and is filled only inside the block below.
  std::optional<Timeout> copy;
  {
    auto [timeout, err] = NewHTTPTimeout(&conn, kShort);
    ASSERT_FALSE(err);
    auto beforeHalt = Clock::now();
    restore = timeout.HaltWriteTimeout();
    // 31,536,000 seconds is 365 days, the value of kHaltedWriteTimeout.
    EXPECT_GE(*conn.writeDeadline, beforeHalt + 31'536'000s);
    EXPECT_EQ(timeout.WriteDeadline(), *conn.writeDeadline);
    copy = timeout;
  }  // the restore must not depend on the Timeout object it came from

  std::this_thread::sleep_for(700ms);  // the store works longer than the write timeout
  // Without the halt the deadline would have passed about 400 ms earlier.
  ASSERT_TRUE(conn.WriteLine());

  auto beforeRestore = Clock::now();
  restore();
  auto afterRestore = Clock::now();
  // The restored deadline counts from the moment of the restore call, not from the halt or the
  // creation.
  EXPECT_GE(*conn.writeDeadline, beforeRestore + 300ms);
  EXPECT_LE(*conn.writeDeadline, afterRestore + 300ms);
  // The copy was taken before the restore, yet sees the new deadline because both use one state.
  EXPECT_EQ(copy->WriteDeadline(), *conn.writeDeadline);
  EXPECT_TRUE(conn.WriteLine());
}

TEST(TimeoutTest, ExtendReadMovesOnlyTheReadDeadline) {
  FakeConnection conn;
  // The read timeout comes first in HTTPTimeouts: 2 s to read, 1 s to write.
  auto [timeout, err] = NewHTTPTimeout(&conn, HTTPTimeouts{2s, 1s});
  ASSERT_FALSE(err);
  auto write = *conn.writeDeadline;
  // Lets the clock advance, so a write deadline renewed by mistake would differ from the saved
  // one.
  std::this_thread::sleep_for(5ms);
  auto before = Clock::now();
  timeout.ExtendReadTimeout();
  EXPECT_GE(*conn.readDeadline, before + 2s);
  EXPECT_EQ(timeout.ReadDeadline(), *conn.readDeadline);
  EXPECT_EQ(*conn.writeDeadline, write);
}

}  // namespace
}  // namespace korvala::old::netutils::httputils
