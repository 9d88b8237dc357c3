#include "base/channel.hpp"

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvala {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenWithTheCause) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  Context grandchild = Context::WithTimeout(child, 1h);
  std::atomic<int> calls = 0;
  grandchild.OnDone([&] { ++calls; });
  Error why = Error::New("client went away");
  root.Cancel(why);
  root.Cancel(Error::New("second cause is ignored"));
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Cause(), why));
  EXPECT_EQ(calls.load(), 1);
  // Children made after the end are ended at once.
  EXPECT_TRUE(Context::WithCancel(root).Done());
  // The background context is never cancelled.
  Context::Background().Cancel();
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsContextAndWakesWaiters) {
  Context ctx = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitUntil(Context::Clock::now() + 5s));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  // A removed callback never runs.
  Context other = Context::WithCancel(Context::Background());
  bool ran = false;
  uint64_t id = other.OnDone([&] { ran = true; });
  other.RemoveCallback(id);
  other.Cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, ChildrenComeAndGoWhileParentsEnd) {
  // Children die, time out and are cancelled while their parents end on other threads.
  for (int round = 0; round < 20; ++round) {
    Context parent = Context::WithCancel(Context::Background());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([parent, t] {
        for (int i = 0; i < 200; ++i) {
          Context child = (i + t) % 3 == 0 ? Context::WithTimeout(parent, std::chrono::microseconds(i % 50))
                                            : Context::WithCancel(parent);
          DoneCallback cb(child, [] {});
          if (i % 5 == 0) child.Cancel();
          if (i % 7 == 0) child.WaitUntil(Context::Clock::now() + std::chrono::microseconds(20));
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
    parent.Cancel();
    for (auto& th : threads) th.join();
    EXPECT_TRUE(Context::WithTimeout(parent, 1h).Done());
  }
}

TEST(Context, IsWithinFollowsTheChainOfParents) {
  Context request = Context::WithCancel(Context::Background());
  Context copy = request;
  Context child = Context::WithTimeout(request, 1h);
  Context grandchild = Context::WithCancel(child);
  Context other = Context::WithCancel(Context::Background());
  EXPECT_TRUE(copy.IsWithin(request));
  EXPECT_TRUE(child.IsWithin(request));
  EXPECT_TRUE(grandchild.IsWithin(request));
  EXPECT_FALSE(request.IsWithin(child));
  EXPECT_FALSE(other.IsWithin(request));
  EXPECT_FALSE(grandchild.IsWithin(other));
  request.Cancel();
  EXPECT_TRUE(grandchild.IsWithin(request));  // ending does not cut the chain
}

TEST(Channel, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(2);
  Context ctx = Context::Background();
  EXPECT_EQ(ch.Send(ctx, 1), ChannelStatus::kOk);
  EXPECT_EQ(ch.TrySend(2), ChannelStatus::kOk);
  EXPECT_EQ(ch.TrySend(3), ChannelStatus::kFull);
  ch.Close();
  EXPECT_EQ(ch.Send(ctx, 4), ChannelStatus::kClosed);
  int v = 0;
  EXPECT_EQ(ch.Receive(ctx, v), ChannelStatus::kOk);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ch.TryReceive(v), ChannelStatus::kOk);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(ch.Receive(ctx, v), ChannelStatus::kClosed);
}

TEST(Channel, RendezvousSendWaitsForTheReceiver) {
  auto ch = Channel<int>::Make(0);
  Context ctx = Context::Background();
  EXPECT_EQ(ch->TrySend(1), ChannelStatus::kFull);  // nobody is receiving
  std::atomic<bool> sent = false;
  std::thread producer([&] {
    EXPECT_EQ(ch->Send(ctx, 7), ChannelStatus::kOk);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  int v = 0;
  EXPECT_EQ(ch->Receive(ctx, v), ChannelStatus::kOk);
  producer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(v, 7);
}

TEST(Channel, TrySendToAWaitingReceiverDoesNotReleaseOtherSenders) {
  auto ch = Channel<int>::Make(0);
  Context ctx = Context::Background();
  std::atomic<bool> firstDone = false;
  std::thread first([&] {
    EXPECT_EQ(ch->Send(ctx, 1), ChannelStatus::kOk);
    firstDone = true;
  });
  int v = 0;
  EXPECT_EQ(ch->Receive(ctx, v), ChannelStatus::kOk);
  first.join();
  EXPECT_EQ(v, 1);
  std::thread second([&] { EXPECT_EQ(ch->Send(ctx, 2), ChannelStatus::kOk); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ch->TryReceive(v), ChannelStatus::kOk);
  second.join();
  EXPECT_EQ(v, 2);
}

TEST(Channel, BlockedCallsGiveUpWhenTheContextEnds) {
  auto ch = Channel<int>::Make(0);
  Context ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.Cancel();
  });
  EXPECT_EQ(ch->Send(ctx, 1), ChannelStatus::kCancelled);
  canceller.join();
  // The withdrawn offer is not delivered later.
  int v = 0;
  EXPECT_EQ(ch->TryReceive(v), ChannelStatus::kEmpty);
  EXPECT_EQ(ch->Receive(ctx, v), ChannelStatus::kCancelled);
}

// Runs larger than the room go over in order, a part at a time, to a receiver that takes items one
// by one; a sender kept waiting by a slow consumer still gets through; an ended context or a close
// stops a run midway.
TEST(Channel, SendAllHandsRunsOverInOrder) {
  for (size_t capacity : {0u, 1u, 3u, 64u}) {
    SCOPED_TRACE(capacity);
    auto ch = Channel<int>::Make(capacity);
    Context ctx = Context::WithTimeout(Context::Background(), 10s);
    std::thread producer([&] {
      int next = 0;
      for (size_t run : {1u, 5u, 100u, 2u}) {
        std::vector<int> items;
        for (size_t i = 0; i < run; ++i) items.push_back(next++);
        EXPECT_EQ(ch->SendAll(ctx, items), ChannelStatus::kOk);
        EXPECT_TRUE(items.empty());
      }
      ch->Close();
    });
    std::vector<int> got;
    int v = 0;
    while (ch->Receive(ctx, v) == ChannelStatus::kOk) {
      got.push_back(v);
      if (got.size() % 7 == 0) std::this_thread::sleep_for(1ms);  // now and then slower than the producer
    }
    producer.join();
    ASSERT_EQ(got.size(), 108u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
  }
  {
    Channel<int> ch(2);
    Context ctx = Context::WithCancel(Context::Background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(30ms);
      ctx.Cancel();
    });
    std::vector<int> items{1, 2, 3, 4};
    EXPECT_EQ(ch.SendAll(ctx, items), ChannelStatus::kCancelled);
    canceller.join();
    int v = 0;
    EXPECT_EQ(ch.TryReceive(v), ChannelStatus::kOk);
    EXPECT_EQ(v, 1);
    ch.Close();
    std::vector<int> more{5};
    EXPECT_EQ(ch.SendAll(Context::Background(), more), ChannelStatus::kClosed);
  }
}

// Batches of at most the given size, at least one item each, in the order sent, from a producer
// that runs ahead and from one that sends one item at a time; a rendezvous hands one item a batch;
// the end and an ended context read as Receive reads them.
TEST(Channel, ReceiveSomeTakesBatchesInOrder) {
  for (size_t capacity : {0u, 1u, 8u}) {
    SCOPED_TRACE(capacity);
    auto ch = Channel<int>::Make(capacity);
    Context ctx = Context::WithTimeout(Context::Background(), 10s);
    std::thread producer([&] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(ch->Send(ctx, i), ChannelStatus::kOk);
        if (i % 10 == 0) std::this_thread::sleep_for(1ms);
      }
      ch->Close();
    });
    std::deque<int> got;
    size_t batches = 0;
    for (;;) {
      const size_t before = got.size();
      const ChannelStatus status = ch->ReceiveSome(ctx, got, 3);
      if (status != ChannelStatus::kOk) {
        EXPECT_EQ(status, ChannelStatus::kClosed);
        EXPECT_EQ(got.size(), before);
        break;
      }
      ++batches;
      EXPECT_GE(got.size() - before, 1u);
      EXPECT_LE(got.size() - before, capacity == 0 ? 1u : 3u);
      if (batches % 4 == 0) std::this_thread::sleep_for(2ms);  // the producer fills the room meanwhile
    }
    producer.join();
    ASSERT_EQ(got.size(), 50u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
    if (capacity == 0) {
      EXPECT_EQ(batches, 50u);
    }
  }
  Channel<int> ch(8);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(ch.TrySend(i), ChannelStatus::kOk);
  std::deque<int> some{-1};
  ASSERT_EQ(ch.ReceiveSome(Context::Background(), some, 3), ChannelStatus::kOk);
  EXPECT_EQ(some, (std::deque<int>{-1, 0, 1, 2}));
  ASSERT_EQ(ch.ReceiveSome(Context::Background(), some, 3), ChannelStatus::kOk);
  EXPECT_EQ(some, (std::deque<int>{-1, 0, 1, 2, 3, 4}));
  ASSERT_EQ(ch.TrySend(1), ChannelStatus::kOk);
  Context ended = Context::WithCancel(Context::Background());
  ended.Cancel();
  std::deque<int> out;
  EXPECT_EQ(ch.ReceiveSome(ended, out, 4), ChannelStatus::kCancelled);
  EXPECT_TRUE(out.empty());
}

// A budget bounds what the queued items weigh together; an item heavier than the whole budget goes
// alone into an empty channel, and a sender kept waiting goes on once enough has been taken.
TEST(Channel, ABudgetBoundsTheWeightQueued) {
  Channel<int> ch(8, 100);
  const Context& now = Context::Background();
  auto briefly = [] { return Context::WithTimeout(Context::Background(), 30ms); };
  int v = 0;
  EXPECT_EQ(ch.Send(now, 1, 60), ChannelStatus::kOk);
  EXPECT_EQ(ch.Send(now, 2, 40), ChannelStatus::kOk);  // exactly the budget
  EXPECT_EQ(ch.Send(briefly(), 3, 1), ChannelStatus::kCancelled);
  ASSERT_EQ(ch.TryReceive(v), ChannelStatus::kOk);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ch.Send(briefly(), 3, 61), ChannelStatus::kCancelled);
  EXPECT_EQ(ch.Send(now, 3, 60), ChannelStatus::kOk);
  for (int want : {2, 3}) {
    ASSERT_EQ(ch.TryReceive(v), ChannelStatus::kOk);
    EXPECT_EQ(v, want);
  }
  EXPECT_EQ(ch.Send(now, 5, 500), ChannelStatus::kOk);
  EXPECT_EQ(ch.Send(briefly(), 6, 1), ChannelStatus::kCancelled);
  std::thread sender([&] { EXPECT_EQ(ch.Send(Context::WithTimeout(now, 10s), 7, 1), ChannelStatus::kOk); });
  std::this_thread::sleep_for(20ms);  // most likely waiting by now; either way it must get through
  ASSERT_EQ(ch.Receive(now, v), ChannelStatus::kOk);
  EXPECT_EQ(v, 5);
  sender.join();
  ASSERT_EQ(ch.TryReceive(v), ChannelStatus::kOk);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(ch.TryReceive(v), ChannelStatus::kEmpty);
}

TEST(Channel, ReceiveUntilTicks) {
  Channel<int> ch(1);
  Context ctx = Context::Background();
  int v = 0;
  auto start = Channel<int>::Clock::now();
  EXPECT_EQ(ch.ReceiveUntil(ctx, start + 20ms, v), ChannelStatus::kTimeout);
  EXPECT_GE(Channel<int>::Clock::now() - start, 20ms);
  ch.TrySend(5);
  EXPECT_EQ(ch.ReceiveUntil(ctx, start + 1h, v), ChannelStatus::kOk);
  EXPECT_EQ(v, 5);
}

// A gathering receive hands over everything queued, in order, whether it was woken by enough items,
// by a sender waiting for room (a heavy item, a full channel) or by the close; it ends with the
// context like any other wait.
TEST(Channel, ReceiveAllGathersRunsInOrder) {
  struct Case {
    size_t capacity, budget, gather;
  };
  for (Case c : {Case{0, 0, 8}, Case{1, 0, 8}, Case{3, 0, 1}, Case{64, 0, 16}, Case{64, 0, 1000}, Case{16, 100, 8}}) {
    SCOPED_TRACE(testing::Message() << c.capacity << " " << c.budget << " " << c.gather);
    auto ch = c.budget > 0 ? Channel<int>::Make(c.capacity, c.budget) : Channel<int>::Make(c.capacity);
    Context ctx = Context::WithTimeout(Context::Background(), 10s);
    constexpr int kItems = 500;
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) {
        // Weights from light to heavier than the whole budget.
        EXPECT_EQ(ch->Send(ctx, i, static_cast<size_t>(i % 7) * 30), ChannelStatus::kOk);
        if (i % 50 == 0) std::this_thread::sleep_for(2ms);  // now and then slower than the consumer
      }
      ch->Close();
    });
    std::vector<int> got;
    ChannelStatus status;
    while ((status = ch->ReceiveAll(ctx, got, c.gather)) == ChannelStatus::kOk) {
      if (got.size() % 3 == 0) std::this_thread::sleep_for(100us);  // and now and then slower than the producer
    }
    producer.join();
    EXPECT_EQ(status, ChannelStatus::kClosed);
    ASSERT_EQ(got.size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
  }
  {
    // Fewer items than it gathers: the close hands them over, then kClosed.
    Channel<int> ch(64);
    std::vector<int> got;
    std::thread closer([&] {
      EXPECT_EQ(ch.Send(Context::Background(), 1), ChannelStatus::kOk);
      EXPECT_EQ(ch.Send(Context::Background(), 2), ChannelStatus::kOk);
      std::this_thread::sleep_for(20ms);
      ch.Close();
    });
    EXPECT_EQ(ch.ReceiveAll(Context::Background(), got, 32), ChannelStatus::kOk);
    closer.join();
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_EQ(ch.ReceiveAll(Context::Background(), got, 32), ChannelStatus::kClosed);
  }
  {
    Channel<int> ch(64);
    EXPECT_EQ(ch.Send(Context::Background(), 1), ChannelStatus::kOk);
    std::vector<int> got;
    EXPECT_EQ(ch.ReceiveAll(Context::WithTimeout(Context::Background(), 30ms), got, 32), ChannelStatus::kCancelled);
    EXPECT_TRUE(got.empty());
    int v = 0;
    EXPECT_EQ(ch.TryReceive(v), ChannelStatus::kOk);  // still there for the next receive
    EXPECT_EQ(v, 1);
  }
}

}  // namespace
}  // namespace korvala
