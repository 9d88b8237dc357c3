/*
 * Drives the watcher through fake hooks, so that checks happen at moments the test picks and see
 * the free space it sets, while the gatekeeper is the real one. A test sets the volume, calls
 * Tick, which returns after the resulting check is over, and then looks at both the watcher's own
 * answer and what the gate really allows. The last tests use the real ticker or the real probe
 * instead.
 */
#include "old/storage/modules/spacewatcher/watcher.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.hpp"

namespace korvala::old::storage::modules::spacewatcher {
namespace {

using namespace std::chrono_literals;
using operationmode::AccessMode;
using operationmode::Gatekeeper;

constexpr auto kLong = 10s;  // something that must happen
constexpr int64_t kThreshold = kLowDiskSpaceThreshold;

// Ticks only when the test says so; Tick returns once the check it caused has finished.
class ManualTicker final : public Ticker {
 public:
  bool Wait(const Context& ctx) override {
    // Cancelling the context does not by itself wake cv_, so this callback does. It takes mutex_
    // so that its notification cannot fall between the predicate's test and the sleep. It is
    // registered before l locks and destroyed after l unlocks, since both use the same mutex.
    DoneCallback wake(ctx, [this] {
      std::lock_guard l(mutex_);
      cv_.notify_all();
    });
    std::unique_lock l(mutex_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return pending_ > 0 || ctx.Done(); });
    waiting_ = false;
    // An ended context wins over a pending tick, so a Tick that raced with the cancellation gets
    // false and no further check runs.
    if (ctx.Done()) {
      ended_ = true;
      cv_.notify_all();
      return false;
    }
    --pending_;
    return true;
  }

  // False when the task did not come back within kLong (it ended, or a check hangs).
  bool Tick() {
    std::unique_lock l(mutex_);
    // Waits for the task to arrive first: right after Watch its thread may not have reached Wait
    // yet.
    if (!cv_.wait_for(l, kLong, [&] { return waiting_ || ended_; }) || ended_) return false;
    ++pending_;
    cv_.notify_all();
    // pending_ drops to 0 when the check begins, so that alone is not enough; waiting_ turns true
    // again only when the task is back in Wait with the check behind it. Wait changes both under
    // one hold of mutex_, so the old waiting_ is never seen together with the new pending_.
    return cv_.wait_for(l, kLong, [&] { return (pending_ == 0 && waiting_) || ended_; }) && !ended_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int pending_ = 0;
  // True while the task is blocked in Wait, which means that no check is running.
  bool waiting_ = false;
  bool ended_ = false;  // the task saw its context end
};

// The free space the probe reports; nullopt makes it fail.
struct FakeVolume {
  // The task probes while the test thread sets and counts.
  std::mutex mutex;
  std::optional<int64_t> available = kThreshold * 10;
  std::vector<std::string> askedPaths;

  Result<int64_t> Probe(const std::string& path) {
    std::lock_guard l(mutex);
    askedPaths.push_back(path);
    if (!available) return Unexpected(Error::New("statvfs failed"));
    return *available;
  }
  void Set(std::optional<int64_t> bytes) {
    std::lock_guard l(mutex);
    available = bytes;
  }
  size_t Calls() {
    std::lock_guard l(mutex);
    return askedPaths.size();
  }
};

// Collects log lines by replacing the logging sink, and sets an empty sink when it goes. The sink
// points at this object, so where a watcher's task may log, the capture is declared before the
// watcher: the watcher is then destroyed, and its task joined, first.
class LogCapture {
 public:
  LogCapture() {
    logging::SetSink([this](std::string_view line) {
      std::lock_guard l(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logging::SetSink({}); }
  std::vector<std::string> Lines() {
    std::lock_guard l(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Tries the gate for real and gives the lock straight back, so the probe leaves no trace. A
// refusal for a reason other than read-only mode fails the test.
bool CanWrite(Gatekeeper& g) {
  auto w = g.AcquireWriteLock();
  if (w) {
    (*w)();
    return true;
  }
  EXPECT_TRUE(Is(w.error(), operationmode::ErrWritingNotPermitted)) << w.error().Message();
  return false;
}

bool CanRead(Gatekeeper& g) {
  auto r = g.AcquireReadLock();
  if (r) r->release();
  return r.has_value();
}

class SpaceWatcherTest : public ::testing::Test {
 protected:
  // Returns a watcher whose task is already running but has checked nothing, as the first check
  // needs a Tick.
  std::unique_ptr<Watcher> Start(const Context& ctx) {
    Hooks hooks{
        [this](const std::string& path) { return volume.Probe(path); },
        [this](std::chrono::steady_clock::duration interval) {
          EXPECT_EQ(interval, kWatchInterval);
          return ticker;
        },
    };
    auto w = NewWatcher(gatekeeper, fsutil::NewDirectory("/data/store/"), kWatchInterval, kThreshold, hooks);
    w->Watch(ctx);
    return w;
  }

  // The watchers are locals of the test bodies, so they are gone before these members, which their
  // hooks and tasks use.
  Gatekeeper gatekeeper;
  FakeVolume volume;
  std::shared_ptr<ManualTicker> ticker = std::make_shared<ManualTicker>();
};

// The steps are consecutive ticks of one watcher, so each expectation also depends on the mode the
// earlier steps left behind.
TEST_F(SpaceWatcherTest, HoldsReadOnlyModeExactlyWhileBelowTheThreshold) {
  struct Step {
    int64_t available;
    bool readOnly;
  };
  const std::vector<Step> steps = {
      {kThreshold, false},      // exactly 1 GiB is enough
      {kThreshold - 1, true},   // one byte less is not
      {kThreshold - 1, true},   // a repeated low check must not block the gate a second time
      {0, true},
      {kThreshold, false},      // one release reopens the gate, so it was entered once
      {kThreshold + 1, false},
      {0, true},
      {INT64_MAX, false},
  };
  auto watcher = Start(Context::Background());
  EXPECT_EQ(volume.Calls(), 0u) << "no check before the first tick";
  for (size_t i = 0; i < steps.size(); ++i) {
    volume.Set(steps[i].available);
    ASSERT_TRUE(ticker->Tick()) << "step " << i;
    EXPECT_EQ(watcher->IsInReadOnlyMode(), steps[i].readOnly) << "step " << i;
    EXPECT_EQ(CanWrite(gatekeeper), !steps[i].readOnly) << "step " << i;
    EXPECT_TRUE(CanRead(gatekeeper)) << "step " << i;
    EXPECT_EQ(gatekeeper.AccessMode(), steps[i].readOnly ? AccessMode::kReadOnly : AccessMode::kReadWrite)
        << "step " << i;
  }
  EXPECT_EQ(volume.Calls(), steps.size());
  // Read without the volume's mutex: the last Tick left the task parked in Wait, so nothing is
  // being appended. The directory was given with a trailing slash, which the probed path no longer
  // has.
  for (const std::string& path : volume.askedPaths) EXPECT_EQ(path, "/data/store");
}

TEST_F(SpaceWatcherTest, FailedProbeIsLoggedAndChangesNothing) {
  LogCapture log;
  auto watcher = Start(Context::Background());

  volume.Set(std::nullopt);
  ASSERT_TRUE(ticker->Tick());
  EXPECT_FALSE(watcher->IsInReadOnlyMode());
  EXPECT_TRUE(CanWrite(gatekeeper));

  // The first failure met a writable store; now the mode is entered so that the second one meets a
  // held mode.
  volume.Set(0);
  ASSERT_TRUE(ticker->Tick());
  volume.Set(std::nullopt);
  ASSERT_TRUE(ticker->Tick());
  EXPECT_TRUE(watcher->IsInReadOnlyMode()) << "a failure must not give the mode back";
  EXPECT_FALSE(CanWrite(gatekeeper));

  volume.Set(kThreshold);
  ASSERT_TRUE(ticker->Tick()) << "the next tick tries again";
  EXPECT_TRUE(CanWrite(gatekeeper));

  std::vector<std::string> lines = log.Lines();
  // Four ticks, of which the two failed probes log one line each.
  ASSERT_EQ(lines.size(), 2u) << "entering and leaving the mode log nothing";
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(R"("level":"ERROR")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("msg":"failed to check disk space")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("error":"statvfs failed")"), std::string::npos) << line;
  }
}

TEST_F(SpaceWatcherTest, GivingItsModeBackLeavesOtherBlocksOnTheWriteGate) {
  auto watcher = Start(Context::Background());
  volume.Set(0);
  ASSERT_TRUE(ticker->Tick());

  // A backup's temporary mode outlasts the watcher's.
  operationmode::Release backup = gatekeeper.EnterTemporaryReadOnlyMode();
  volume.Set(kThreshold);
  ASSERT_TRUE(ticker->Tick());
  // The watcher answers for its own mode alone, so it says false while the backup still keeps
  // writers out.
  EXPECT_FALSE(watcher->IsInReadOnlyMode());
  EXPECT_FALSE(CanWrite(gatekeeper));
  backup();
  EXPECT_TRUE(CanWrite(gatekeeper));

  // Permanent read-only mode stays whatever the watcher does.
  volume.Set(0);
  // The watcher must hold its mode before the permanent one is set, so that the next tick really
  // releases something.
  ASSERT_TRUE(ticker->Tick());
  gatekeeper.EnterPermanentReadOnlyMode();
  volume.Set(kThreshold);
  ASSERT_TRUE(ticker->Tick());
  EXPECT_FALSE(watcher->IsInReadOnlyMode());
  EXPECT_FALSE(CanWrite(gatekeeper));
  EXPECT_EQ(gatekeeper.AccessMode(), AccessMode::kReadOnly);
}

TEST_F(SpaceWatcherTest, ModeHeldAtShutdownStaysUntilTheWatcherIsGone) {
  Context ctx = Context::WithCancel(Context::Background());
  auto watcher = Start(ctx);
  volume.Set(0);
  ASSERT_TRUE(ticker->Tick());

  ctx.Cancel();
  volume.Set(kThreshold);
  // Free space is back above the threshold, so a check that still ran would reopen the gate and
  // break the expectations below.
  EXPECT_FALSE(ticker->Tick()) << "the task must end with its context";
  EXPECT_TRUE(watcher->IsInReadOnlyMode());
  EXPECT_FALSE(CanWrite(gatekeeper));

  watcher.reset();
  EXPECT_TRUE(CanWrite(gatekeeper));
  EXPECT_EQ(gatekeeper.AccessMode(), AccessMode::kReadWrite);
}

TEST_F(SpaceWatcherTest, DestroyingARunningWatcherStopsItsTaskAndReleasesTheMode) {
  auto watcher = Start(Context::Background());
  volume.Set(0);
  ASSERT_TRUE(ticker->Tick());
  // Destroyed on another thread so that the wait for the join can be limited to kLong and
  // reported.
  auto done = std::async(std::launch::async, [&] { watcher.reset(); });
  ASSERT_EQ(done.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(CanWrite(gatekeeper));
}

// The empty second hook selects the real ticker with its 30 s interval. Destruction gets only 10
// s, so a task that slept until its first tick would miss the limit.
TEST(SpaceWatcherLifecycle, RealTickerEndsWithTheContextWithoutWaitingForATick) {
  Gatekeeper gatekeeper;
  std::atomic<int> calls{0};
  Hooks hooks{[&](const std::string&) -> Result<int64_t> {
                ++calls;
                return 0;
              },
              {}};
  auto watcher = NewWatcher(gatekeeper, fsutil::NewDirectory("/"), kWatchInterval, kThreshold, hooks);
  Context ctx = Context::WithCancel(Context::Background());
  watcher->Watch(ctx);
  ctx.Cancel();
  auto done = std::async(std::launch::async, [&] { watcher.reset(); });
  ASSERT_EQ(done.wait_for(kLong), std::future_status::ready) << "the task slept through the cancellation";
  EXPECT_EQ(calls, 0) << "the first check is one interval after the start";
}

TEST(SpaceWatcherTicker, TicksUntilTheContextEnds) {
  Context ctx = Context::WithCancel(Context::Background());
  auto ticker = NewIntervalTicker(1ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ticker->Wait(ctx));
  ctx.Cancel();
  // The next tick may already be due by now; the ended context is still expected to win.
  EXPECT_FALSE(ticker->Wait(ctx));
}

// Leaves the hooks empty and never calls Watch, so the single check runs on the test's own thread.
// The path is meant not to exist, which makes the real probe fail and log one line.
TEST(SpaceWatcherProbe, DefaultProbeAsksTheRealVolume) {
  Gatekeeper gatekeeper;
  Watcher watcher(gatekeeper, fsutil::NewDirectory("/definitely/not/a/directory"));
  LogCapture log;
  watcher.CheckDiskSpace();
  EXPECT_FALSE(watcher.IsInReadOnlyMode());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("failed to check disk space"), std::string::npos);
}

}  // namespace
}  // namespace korvala::old::storage::modules::spacewatcher
