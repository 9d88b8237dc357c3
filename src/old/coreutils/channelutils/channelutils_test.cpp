/*
 * Runs Filter and Map on real channels and checks item order, closing at the end of the input and
 * closing after cancellation. The stage threads are detached and cannot be joined, so the tests
 * learn of their end by reading the output until it closes or by polling IsClosed.
 */
#include "old/coreutils/channelutils/channelutils.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace korvala::old::coreutils::channelutils {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until a stage's output is closed; true when it closed.
template <class T>
bool ClosesSoon(Channel<T>& ch) {
  // The deadline keeps a stuck stage from hanging the run; a closed channel returns early.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (ch.IsClosed()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Stages, FilterThenMapInOrder) {
  Context ctx = Context::Background();
  auto input = Channel<int>::Make(10);
  // Six items fit the capacity of 10, so none needs a reader yet.
  for (int i = 1; i <= 6; ++i) input->TrySend(i);
  input->Close();
  auto even = Filter<int>(ctx, input, [](const int& i) { return i % 2 == 0; });
  auto text = Map<int>(ctx, even, [](const int& i) { return std::to_string(i * 10); }, {MapBufferSize(3)});
  EXPECT_EQ(text->Capacity(), 3u);
  std::vector<std::string> got;
  while (auto v = text->Receive(ctx)) got.push_back(*v);
  // From 1 to 6 the filter keeps 2, 4 and 6, and the mapper multiplies each by 10.
  EXPECT_EQ(got, (std::vector<std::string>{"20", "40", "60"}));
}

TEST(Stages, PredicateThatNeverHoldsClosesWithInput) {
  Context ctx = Context::Background();
  auto input = Channel<int>::Make(0);
  auto none = Filter<int>(ctx, input, [](const int&) { return false; }, {FilterBufferSize(0)});
  EXPECT_EQ(input->Send(ctx, 1), ChannelStatus::kOk);
  input->Close();
  int v;
  // The 1 was dropped, so the close is the first thing the reader sees.
  EXPECT_EQ(none->Receive(ctx, v), ChannelStatus::kClosed);
}

TEST(Stages, ChainClosesWhenTheConsumerGoesAway) {
  Context ctx = Context::WithCancel(Context::Background());
  auto input = Channel<int>::Make(0);
  std::thread producer([&] {
    // The loop has no bound of its own; a Send that fails after the cancel ends it.
    for (int i = 0;; ++i) {
      if (input->Send(ctx, i) != ChannelStatus::kOk) break;
    }
    input->Close();
  });
  auto filtered = Filter<int>(ctx, input, [](const int&) { return true; });
  auto mapped = Map<int>(ctx, filtered, [](const int& i) { return i + 1; });
  int v;
  ASSERT_EQ(mapped->Receive(ctx, v), ChannelStatus::kOk);
  EXPECT_EQ(v, 1);
  // The consumer stops reading and its request ends: every stage ends and closes its output.
  ctx.Cancel();
  // The thread uses ctx and input by reference, so it must end before they go out of scope.
  producer.join();
  EXPECT_TRUE(ClosesSoon(*filtered));
  EXPECT_TRUE(ClosesSoon(*mapped));
}

}  // namespace
}  // namespace korvala::old::coreutils::channelutils
