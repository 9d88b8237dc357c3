/*
 * Checks what passes between a writer calling Send and a reader calling Receive through an
 * observer of limited room. An observer starts behind and drops what it is sent until Rejoin. An
 * overflow puts it back there, and Send still returns true; it returns false once the observer has
 * ended. The tests of waiting run the call that could block on another thread and watch its future
 * with a time limit.
 */
#include "old/storage/datastructures/observer/observer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace korvala::old::storage::datastructures::observer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A joined observer: fed from now on.
std::shared_ptr<Observer<int>> Fed(size_t capacity, const Context& parent = Context::Background()) {
  auto o = New<int>(parent, capacity);
  o->Rejoin();
  return o;
}

TEST(Observer, ItStartsBehindAndIsFedOnlyAfterRejoining) {
  auto o = New<int>(Context::Background(), 4);
  EXPECT_TRUE(o->Send(1));  // dropped: nobody caught up yet
  std::vector<int> got;
  EXPECT_EQ(o->Receive(got), Taken::kBehind);
  EXPECT_FALSE(o->IsFed());
  o->Rejoin();
  EXPECT_TRUE(o->IsFed());
  EXPECT_TRUE(o->Send(2));
  // The 1 sent before Rejoin is not replayed, so 2 is the first item out.
  EXPECT_EQ(o->Receive(got), Taken::kItems);
  EXPECT_THAT(got, ElementsAre(2));
}

TEST(Observer, ItemsComeOutInTheOrderSentWhileTheWriterGoesOn) {
  auto o = Fed(1000);  // room for all: this is about order, not overflow
  std::thread writer([&] {
    for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(o->Send(i));
  });
  // A Receive may bring several items. The loop relies on each call replacing what got held; were
  // items appended instead, earlier ones would be counted twice.
  std::vector<int> all, got;
  while (all.size() < 1000 && o->Receive(got) == Taken::kItems) all.insert(all.end(), got.begin(), got.end());
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  writer.join();
  ASSERT_EQ(all.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(all[i], i + 1);
}

TEST(Observer, AnUnreadObserverNeverBlocksTheWriterAndOverflowsIntoBehind) {
  auto o = Fed(3);
  // With launch::async the writer runs on a thread of its own; a deferred task would not start
  // until get, and wait_for would never report ready.
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 1; i <= 10000; ++i) {
      if (!o->Send(i)) return false;
    }
    return true;
  });
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready) << "a Send waited for the reader";
  EXPECT_TRUE(writer.get());
  // The buffer went with the overflow, and nothing sent afterwards was kept.
  EXPECT_FALSE(o->IsFed());
  std::vector<int> got;
  EXPECT_EQ(o->Receive(got), Taken::kBehind);
  EXPECT_TRUE(got.empty());

  // After rejoining, only what was sent from then on.
  o->Rejoin();
  // These values lie outside the writer's 1 to 10000, so a leftover from before the overflow would
  // show.
  EXPECT_TRUE(o->Send(std::vector<int>{20001, 20002}));
  EXPECT_EQ(o->Receive(got), Taken::kItems);
  EXPECT_THAT(got, ElementsAre(20001, 20002));
  // A batch that does not fit the room left overflows whole.
  EXPECT_TRUE(o->Send(std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(o->Receive(got), Taken::kBehind);
}

TEST(Observer, ItemsSentBeforeTheOverflowAreDroppedWithIt) {
  auto o = Fed(2);
  EXPECT_TRUE(o->Send(1));
  EXPECT_TRUE(o->Send(2));
  EXPECT_TRUE(o->Send(3));
  std::vector<int> got;
  EXPECT_EQ(o->Receive(got), Taken::kBehind);
  EXPECT_TRUE(got.empty());
}

TEST(Observer, AWaitingReceiveWakesForAnItemAnOverflowAndTheEnd) {
  auto o = Fed(1);
  // Captures o by reference, so a call made after o is reassigned below waits on the new observer.
  auto receive = [&] {
    return std::async(std::launch::async, [&] {
      std::vector<int> got;
      return o->Receive(got);
    });
  };
  auto item = receive();
  EXPECT_EQ(item.wait_for(50ms), std::future_status::timeout) << "Receive returned without an item";
  o->Send(1);
  ASSERT_EQ(item.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(item.get(), Taken::kItems);

  o->Send(2);
  std::vector<int> drained;
  ASSERT_EQ(o->Receive(drained), Taken::kItems);
  auto behind = receive();
  EXPECT_EQ(behind.wait_for(50ms), std::future_status::timeout);
  // Two items against room for one overflow even an empty buffer, so the waiter gets kBehind and
  // not the 3.
  o->Send(std::vector<int>{3, 4});
  ASSERT_EQ(behind.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(behind.get(), Taken::kBehind);

  // Ended by the parent, as well as by Cancel: Send refuses at once.
  Context parent = Context::WithCancel(Context::Background());
  // Replacing o is possible here because get has finished both earlier receives.
  o = Fed(1, parent);
  auto ended = receive();
  EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout);
  parent.Cancel();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.get(), Taken::kEnded);
  EXPECT_TRUE(o->IsCanceled());
  EXPECT_FALSE(o->Send(5));
  auto cancelled = Fed(1);
  cancelled->Cancel();
  EXPECT_TRUE(cancelled->IsCanceled());
  EXPECT_FALSE(cancelled->Send(6));
}

}  // namespace
}  // namespace korvala::old::storage::datastructures::observer
