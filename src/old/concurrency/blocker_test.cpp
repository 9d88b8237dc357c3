/*
 * Exercises Release on its own and as the undo that Blocker hands out from StartOperation and
 * Block. The expected Semaphore() values fix the count's sign: below zero for running operations,
 * above zero for held blocks, zero when idle. The tests that wait run Block through std::async,
 * with short sleeps that give the other thread time to reach its wait.
 */
#include "old/concurrency/blocker.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace korvala::old::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(Release, RunsOnceEvenWhenRacing) {
  std::atomic<int> runs = 0;
  Release r = NewRelease([&] { ++runs; });
  std::vector<std::thread> threads;
  // Each lambda copies r, but the copies share one State, so a single compare-exchange wins among
  // the nine calls.
  for (int i = 0; i < 8; ++i) threads.emplace_back([r] { r(); });
  for (auto& t : threads) t.join();
  r();
  EXPECT_EQ(runs.load(), 1);
  NoOp();
  NoOp();
}

TEST(Blocker, OperationsCountAndRelease) {
  Blocker b;
  auto op = b.StartOperation();
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(b.Semaphore(), -1);
  (*op)();
  (*op)();
  // The repeated call must not count: two undos of one operation would leave 1.
  EXPECT_EQ(b.Semaphore(), 0);
}

TEST(Blocker, BlockRefusesOperationsUntilEveryBlockIsReleased) {
  Blocker b;
  Release first = b.Block();
  Release second = b.Block();  // no operation runs: does not wait
  EXPECT_TRUE(b.IsBlocked());
  auto refused = b.StartOperation();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrBlocked));
  first();
  EXPECT_TRUE(b.IsBlocked());
  EXPECT_FALSE(b.StartOperation().has_value());
  second();
  EXPECT_FALSE(b.IsBlocked());
  EXPECT_TRUE(b.StartOperation().has_value());
}

TEST(Blocker, BlockWaitsForRunningOperationsIncludingLateOnes) {
  Blocker b;
  Release op1 = b.StartOperation().value();
  Release op2 = b.StartOperation().value();
  std::atomic<bool> blocked = false;
  auto blocker = std::async(std::launch::async, [&] {
    Release r = b.Block();
    blocked = true;
    return r;
  });
  std::this_thread::sleep_for(30ms);
  Release late = b.StartOperation().value();  // a waiting block does not hold operations back
  op1();
  op2();
  std::this_thread::sleep_for(30ms);
  // op1 and op2 have ended, but late started during the wait and still holds the block back.
  EXPECT_FALSE(blocked.load());
  late();
  Release r = blocker.get();
  EXPECT_TRUE(blocked.load());
  r();
}

TEST(Blocker, AllWaitingBlocksWakeWhenOperationsEnd) {
  Blocker b;
  Release op = b.StartOperation().value();
  auto block1 = std::async(std::launch::async, [&] { return b.Block(); });
  auto block2 = std::async(std::launch::async, [&] { return b.Block(); });
  std::this_thread::sleep_for(30ms);
  op();
  ASSERT_EQ(block1.wait_for(2s), std::future_status::ready);
  ASSERT_EQ(block2.wait_for(2s), std::future_status::ready);
  // Blocks do not exclude each other, so both are held at once.
  EXPECT_EQ(b.Semaphore(), 2);
  block1.get()();
  block2.get()();
  EXPECT_EQ(b.Semaphore(), 0);
}

}  // namespace
}  // namespace korvala::old::concurrency
