#include "base/wait_profile.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/channel.hpp"

namespace korvala {
namespace {

using namespace std::chrono_literals;

// The site of what in the profile of kind; none when it never waited.
std::optional<WaitSite> Find(WaitKind kind, std::string_view what) {
  for (const WaitSite& s : WaitProfile(kind)) {
    if (s.what == what) return s;
  }
  return std::nullopt;
}

std::string Here(int line) { return "base/wait_profile_test.cpp:" + std::to_string(line); }

// Recording is process-wide: each test switches it off again, whatever it asserted.
struct Recording {
  explicit Recording(bool on) { SetWaitProfiles(on); }
  ~Recording() { SetWaitProfiles(false); }
};

// Holds mu on another thread for hold, and returns once that thread has it.
std::jthread HoldFor(std::mutex& mu, std::chrono::milliseconds hold) {
  std::atomic<bool> taken{false};
  std::jthread holder([&mu, &taken, hold] {
    std::lock_guard lock(mu);
    taken = true;
    std::this_thread::sleep_for(hold);
  });
  while (!taken) std::this_thread::yield();
  return holder;
}

TEST(WaitProfile, ALockHeldElsewhereCountsItsWaitAtTheLineThatTookIt) {
  Recording on(true);
  std::mutex mu;
  auto holder = HoldFor(mu, 60ms);
  int line = __LINE__ + 1;
  { auto lock = LockProfiled(mu, "test lock held elsewhere"); }
  auto site = Find(WaitKind::kLock, "test lock held elsewhere");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->count, 1u);
  EXPECT_GE(site->total, 40ms);
  EXPECT_EQ(site->longest, site->total);
  EXPECT_EQ(site->where, Here(line));
  EXPECT_FALSE(Find(WaitKind::kBlock, "test lock held elsewhere"));

  // A lock that is free is no contention.
  { auto lock = LockProfiled(mu, "test lock held elsewhere"); }
  EXPECT_EQ(Find(WaitKind::kLock, "test lock held elsewhere")->count, 1u);
}

TEST(WaitProfile, NothingIsRecordedWhileRecordingIsOff) {
  Recording off(false);
  std::mutex mu;
  auto holder = HoldFor(mu, 30ms);
  { auto lock = LockProfiled(mu, "test lock while off"); }
  Channel<int> ch(1);
  int out = 0;
  int line = __LINE__ + 1;
  EXPECT_EQ(ch.ReceiveUntil(Context::Background(), Channel<int>::Clock::now() + 20ms, out), ChannelStatus::kTimeout);
  EXPECT_FALSE(Find(WaitKind::kLock, "test lock while off"));
  for (const WaitSite& s : WaitProfile(WaitKind::kBlock)) EXPECT_NE(s.where, Here(line)) << s.what;
}

TEST(WaitProfile, AChannelsWaitsCountAtTheirCallersLine) {
  Recording on(true);
  Channel<int> ch(1);
  int sendLine = 0;
  std::jthread sender([&] {
    std::this_thread::sleep_for(50ms);
    (void)ch.Send(Context::Background(), 1);
    (void)ch.Send(Context::Background(), 2);
    sendLine = __LINE__ + 1;
    (void)ch.Send(Context::Background(), 3);  // waits for room until the receiver below takes 2
  });
  int out = 0;
  int receiveLine = __LINE__ + 1;
  ASSERT_EQ(ch.Receive(Context::Background(), out), ChannelStatus::kOk);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(ch.Receive(Context::Background(), out), ChannelStatus::kOk);
  sender.join();

  std::optional<WaitSite> receive, send;
  for (const WaitSite& s : WaitProfile(WaitKind::kBlock)) {
    if (s.what == "channel receive" && s.where == Here(receiveLine)) receive = s;
    if (s.what == "channel send" && s.where == Here(sendLine)) send = s;
  }
  ASSERT_TRUE(receive);
  EXPECT_EQ(receive->count, 1u);
  EXPECT_GE(receive->total, 30ms);
  ASSERT_TRUE(send);
  EXPECT_GE(send->total, 30ms);
}

TEST(WaitProfile, TheFiguresSinceAnEarlierReadingLeaveOutWhatCameBefore) {
  Recording on(true);
  std::mutex mu;
  auto wait = [&](std::chrono::milliseconds hold) {
    auto holder = HoldFor(mu, hold);
    auto lock = LockProfiled(mu, "test lock read twice");
  };
  wait(40ms);
  auto earlier = WaitProfile(WaitKind::kLock);
  wait(20ms);
  wait(20ms);
  auto since = WaitProfileSince(earlier, WaitProfile(WaitKind::kLock));
  std::optional<WaitSite> site;
  for (const WaitSite& s : since) {
    EXPECT_GT(s.count, 0u) << s.what;  // only what waited in between
    if (s.what == "test lock read twice") site = s;
  }
  ASSERT_TRUE(site);
  EXPECT_EQ(site->count, 2u);
  EXPECT_GE(site->total, 25ms);
  EXPECT_LT(site->total, Find(WaitKind::kLock, "test lock read twice")->total);
}

TEST(WaitProfile, ConditionWaitsCountOnlyWhenTheyWait) {
  Recording on(true);
  std::mutex mu;
  std::condition_variable cv;
  bool ready = true;
  {
    std::unique_lock lock(mu);
    WaitProfiled(cv, lock, [&] { return ready; }, WaitKind::kBlock, "test condition");
  }
  EXPECT_FALSE(Find(WaitKind::kBlock, "test condition"));
  ready = false;
  std::jthread signaller([&] {
    std::this_thread::sleep_for(40ms);
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    WaitProfiled(cv, lock, [&] { return ready; }, WaitKind::kBlock, "test condition");
    EXPECT_TRUE(ready);
  }
  auto site = Find(WaitKind::kBlock, "test condition");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->count, 1u);
  EXPECT_GE(site->total, 25ms);
}

// A signal the C library loses must not leave a waiter asleep for good: both waits see their
// condition met by a thread that never notifies, within a few rechecks.
TEST(WaitProfile, AConditionMetWithoutASignalIsSeenAtTheNextRecheck) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::jthread setter([&] {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu);
    ready = true;  // no notify: as if the signal were lost
  });
  std::unique_lock lock(mu);
  WaitProfiled(cv, lock, [&] { return ready; }, WaitKind::kBlock, "test unsignalled");
  EXPECT_TRUE(ready);
  ready = false;
  lock.unlock();
  setter.join();
  std::jthread again([&] {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu);
    ready = true;
  });
  lock.lock();
  // A far deadline: only the recheck can end this wait in time.
  EXPECT_TRUE(WaitProfiledUntil(cv, lock, std::chrono::steady_clock::now() + 1h, [&] { return ready; },
                                WaitKind::kBlock, "test unsignalled"));
  // A deadline that passes first still answers false.
  ready = false;
  EXPECT_FALSE(WaitProfiledUntil(cv, lock, std::chrono::steady_clock::now() + 30ms, [&] { return ready; },
                                 WaitKind::kBlock, "test unsignalled"));
}

}  // namespace
}  // namespace korvala
