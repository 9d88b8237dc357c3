#include "old/storage/datastructures/observer/observer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace korvala::old::storage::datastructures::observer {
namespace {

using namespace std::chrono_literals;

// Receives with a bound so that a broken queue fails the test instead of hanging it.
ChannelStatus ReceiveWithin(Channel<int>& ch, int& out, std::chrono::milliseconds within = 5s) {
  return ch.ReceiveUntil(Context::Background(), std::chrono::steady_clock::now() + within, out);
}

TEST(Observer, ItemsComeOutInTheOrderSent) {
  auto o = New<int>(Context::Background());
  auto items = o->Range();
  EXPECT_EQ(o->Range(), items);  // one forwarder, one queue
  std::thread writer([&] {
    for (int i = 1; i <= 100; ++i) ASSERT_TRUE(o->Send(i));
  });
  for (int want = 1; want <= 100; ++want) {
    int got = 0;
    ASSERT_EQ(ReceiveWithin(*items, got), ChannelStatus::kOk);
    EXPECT_EQ(got, want);
  }
  writer.join();
}

TEST(Observer, AnUnreadObservationHoldsThreeItemsThenBlocksTheWriterUntilCancelled) {
  auto o = New<int>(Context::Background());
  auto items = o->Range();
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(o->Send(i)) << i;

  auto fourth = std::async(std::launch::async, [&] { return o->Send(4); });
  EXPECT_EQ(fourth.wait_for(200ms), std::future_status::timeout) << "the fourth Send did not block";
  o->Cancel();
  ASSERT_EQ(fourth.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(fourth.get());
}

TEST(Observer, SendToAnEndedObserverWithAFullQueueReturnsAtOnce) {
  Context parent = Context::WithCancel(Context::Background());
  auto o = New<int>(parent);
  EXPECT_TRUE(o->Send(1));  // no Range: the queue is now full
  parent.Cancel();
  EXPECT_TRUE(o->IsCanceled());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(o->Send(2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Observer, CancelClosesTheRangeQueue) {
  auto o = New<int>(Context::Background());
  EXPECT_FALSE(o->IsCanceled());
  auto items = o->Range();
  ASSERT_TRUE(o->Send(7));
  int got = 0;
  ASSERT_EQ(ReceiveWithin(*items, got), ChannelStatus::kOk);
  EXPECT_EQ(got, 7);
  o->Cancel();
  EXPECT_TRUE(o->IsCanceled());
  EXPECT_EQ(ReceiveWithin(*items, got), ChannelStatus::kClosed);

  // Ended by the parent: the same.
  Context parent = Context::WithCancel(Context::Background());
  auto p = New<int>(parent);
  auto pItems = p->Range();
  parent.Cancel();
  EXPECT_TRUE(p->IsCanceled());
  EXPECT_EQ(ReceiveWithin(*pItems, got), ChannelStatus::kClosed);
}

TEST(Observer, DroppingAnObserverStopsItsForwarderEvenWhenItIsBlocked) {
  auto o = New<int>(Context::Background());
  auto items = o->Range();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(o->Send(i));  // the forwarder now waits on a full queue
  auto start = std::chrono::steady_clock::now();
  o.reset();  // cancels and joins
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(items->IsClosed());
}

TEST(Observer, ReceiveTakesItemsInOrderUntilCancelled) {
  auto o = New<int>(Context::Background());
  std::thread writer([&] {
    for (int i = 1; i <= 50; ++i) ASSERT_TRUE(o->Send(i));
  });
  for (int want = 1; want <= 50; ++want) {
    int got = 0;
    ASSERT_TRUE(o->Receive(got));
    EXPECT_EQ(got, want);
  }
  writer.join();
  auto blocked = std::async(std::launch::async, [&] {
    int got = 0;
    return o->Receive(got);
  });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout) << "Receive returned without an item";
  o->Cancel();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
}

}  // namespace
}  // namespace korvala::old::storage::datastructures::observer
