#include "http/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace korvala::http {
namespace {

using namespace std::chrono_literals;

// Polls a condition for up to 20 s: a state change, not a time, is what these tests check.
template <class F>
bool Eventually(F f) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(ThreadPoolTest, GrowsForBlockedTasksAndReapsIdleThreads) {
  ThreadPool pool(ThreadPool::Options{.idleTimeout = 50ms, .keepIdle = 2});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0};
  constexpr int kTasks = 40;
  // Every task blocks until all have started: a pool that queued instead of growing would hang.
  for (int i = 0; i < kTasks; ++i) {
    pool.Submit([&] {
      ++running;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    });
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == kTasks; }));
  EXPECT_EQ(pool.Busy(), size_t{kTasks});
  EXPECT_EQ(pool.Threads(), size_t{kTasks});
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + 20s));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 2; })) << pool.Threads() << " threads left";

  // The warm threads take new work without new threads.
  std::atomic<int> done{0};
  pool.Submit([&] { ++done; });
  EXPECT_TRUE(Eventually([&] { return done.load() == 1; }));
  EXPECT_LE(pool.Threads(), size_t{2});
}

TEST(ThreadPoolTest, WaitIdleGivesUpAtItsDeadline) {
  ThreadPool pool;
  std::atomic<bool> stop{false};
  pool.Submit([&] {
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(pool.WaitIdle(std::chrono::steady_clock::now() + 50ms));
  stop = true;
  EXPECT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + 20s));
}

TEST(ThreadPoolTest, RefusesTasksBeyondItsBoundAndTakesThemAgainOnceAThreadIsFree) {
  ThreadPool pool(ThreadPool::Options{.idleTimeout = 20s, .keepIdle = 4, .maxThreads = 3});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0};
  auto block = [&] {
    ++running;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Submit(block));
  ASSERT_TRUE(Eventually([&] { return running.load() == 3; }));
  // Refused, not queued: a queued task would wait behind tasks that may run for hours.
  std::atomic<bool> ranRefused{false};
  EXPECT_FALSE(pool.Submit([&] { ranRefused = true; }));
  EXPECT_EQ(pool.Threads(), 3u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + 20s));
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Submit([&] { ++done; }));
  EXPECT_TRUE(Eventually([&] { return done.load() == 3; }));
  EXPECT_FALSE(ranRefused.load());
  EXPECT_LE(pool.Threads(), 3u);
}

// Tasks that come one right after another's end, as a connection's requests do, are taken by the
// thread that stays awake for them; bursts around it go to the others. None is lost or run twice.
TEST(ThreadPoolTest, TasksSubmittedAsOthersEndAllRunOnce) {
  ThreadPool pool;
  constexpr int kChain = 2000;
  std::atomic<int> chained{0}, burst{0};
  std::function<void()> next = [&] {
    if (++chained < kChain) {
      // Every tenth link brings two more tasks with it.
      if (chained % 10 == 0) {
        for (int i = 0; i < 2; ++i) pool.Submit([&] { ++burst; });
      }
      pool.Submit(next);
    }
  };
  pool.Submit(next);
  ASSERT_TRUE(Eventually([&] { return chained.load() == kChain && burst.load() == 2 * (kChain / 10 - 1); }))
      << chained.load() << " chained, " << burst.load() << " burst";
  ASSERT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + 20s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(chained.load(), kChain);
  EXPECT_EQ(burst.load(), 2 * (kChain / 10 - 1));
}

// After a burst has woken many threads, tasks that come one at a time go to the thread that was
// idle last, not in turn to every thread the burst left asleep.
TEST(ThreadPoolTest, ATaskGoesToTheThreadThatWentIdleLast) {
  ThreadPool pool(ThreadPool::Options{.idleTimeout = 20s, .keepIdle = 16});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0};
  constexpr int kBurst = 8;
  for (int i = 0; i < kBurst; ++i) {
    pool.Submit([&] {
      ++running;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    });
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == kBurst; }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + 20s));
  ASSERT_EQ(pool.Threads(), size_t{kBurst});

  std::set<std::thread::id> ran;
  constexpr int kOneByOne = 40;
  for (int i = 0; i < kOneByOne; ++i) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(pool.Submit([&] {
      {
        std::lock_guard lock(mu);
        ran.insert(std::this_thread::get_id());
      }
      done = true;
    }));
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    ASSERT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + 20s));
    // Past the spin, so that the thread is asleep again when the next task comes.
    std::this_thread::sleep_for(2ms);
  }
  std::lock_guard lock(mu);
  // One thread, or two where a spinner of the burst took the first task.
  EXPECT_LE(ran.size(), 2u) << ran.size() << " threads of " << kBurst;
  EXPECT_EQ(pool.Threads(), size_t{kBurst});
}

}  // namespace
}  // namespace korvala::http
