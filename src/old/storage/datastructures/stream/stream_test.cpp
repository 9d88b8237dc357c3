#include "old/storage/datastructures/stream/stream.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace korvala::old::storage::datastructures::stream {
namespace {

using Pulled = Stream<int>::Pulled;

// What a puller is to give on each call, and what it saw.
struct Script {
  struct Step {
    std::vector<int> items;
    Pulled pulled;
  };
  std::vector<Step> steps;
  size_t calls = 0;
  std::vector<bool> waits;  // the wait argument of each call
};

// A puller that plays the script; alive says whether the stream still holds it.
Stream<int> Play(std::shared_ptr<Script> script, std::weak_ptr<int>& alive, Context parent = Context::Background()) {
  auto token = std::make_shared<int>(0);
  alive = token;
  return Stream<int>(parent, [script, token](const Context&, std::vector<int>& batch, bool wait) {
    EXPECT_TRUE(batch.empty());
    EXPECT_LT(script->calls, script->steps.size()) << "pulled after the end";
    script->waits.push_back(wait);
    const Script::Step& step = script->steps[script->calls++];
    batch.insert(batch.end(), step.items.begin(), step.items.end());
    return step.pulled;
  });
}

// Every item of every batch in order, through empty batches and a pause, then the end: the items
// that came with the end are still handed out, the puller is dropped at once, and it is never
// called again.
TEST(PullingStream, HandsOutEveryBatchInOrderAndDropsThePullerAtTheEnd) {
  auto script = std::make_shared<Script>();
  script->steps = {{{1, 2}, Pulled::kItems},
                   {{}, Pulled::kItems},
                   {{}, Pulled::kNotYet},
                   {{3}, Pulled::kNotYet},
                   {{4, 5}, Pulled::kEnd}};
  std::weak_ptr<int> alive;
  Stream<int> stream = Play(script, alive);
  EXPECT_EQ(script->calls, 0u) << "nothing is pulled before the consumer asks";

  struct Take {
    bool tryOnly;
    ChannelStatus status;
    int item;  // when kOk
  };
  const std::vector<Take> takes = {
      {false, ChannelStatus::kOk, 1}, {true, ChannelStatus::kOk, 2},
      // The empty batch is passed over; a pull that has nothing yet is kEmpty to a try.
      {true, ChannelStatus::kEmpty, 0}, {false, ChannelStatus::kOk, 3}, {true, ChannelStatus::kOk, 4},
      {false, ChannelStatus::kOk, 5},   {false, ChannelStatus::kClosed, 0}, {true, ChannelStatus::kClosed, 0},
  };
  for (size_t i = 0; i < takes.size(); ++i) {
    int item = -1;
    const ChannelStatus status =
        takes[i].tryOnly ? stream.TryReceive(item) : stream.Receive(Context::Background(), item);
    EXPECT_EQ(status, takes[i].status) << "take " << i;
    if (status == ChannelStatus::kOk) {
      EXPECT_EQ(item, takes[i].item) << "take " << i;
    }
    if (i == 4) {
      EXPECT_TRUE(alive.expired()) << "the puller outlived its end";
    }
  }
  EXPECT_EQ(script->calls, script->steps.size());
  EXPECT_EQ(script->waits, (std::vector<bool>{true, false, false, true, false}));
}

// A receive whose context has ended pulls nothing; the puller's context is the stream's, which
// ends with Stop and with the parent; dropping the stream drops a puller that did not end.
TEST(PullingStream, EndsWithItsContexts) {
  Context ended = Context::WithCancel(Context::Background());
  ended.Cancel();
  int calls = 0;
  std::vector<bool> doneSeen;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  Context parent = Context::WithCancel(Context::Background());
  {
    Stream<int> stream(parent, [&, token = std::move(token)](const Context& c, std::vector<int>& batch, bool) {
      ++calls;
      doneSeen.push_back(c.Done());
      batch.push_back(calls);
      return Pulled::kItems;
    });
    int item = 0;
    EXPECT_EQ(stream.Receive(ended, item), ChannelStatus::kCancelled);
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(stream.Receive(Context::Background(), item), ChannelStatus::kOk);
    EXPECT_EQ(item, 1);
    parent.Cancel();
    ASSERT_EQ(stream.Receive(Context::Background(), item), ChannelStatus::kOk);
    EXPECT_EQ(item, 2);
    EXPECT_EQ(doneSeen, (std::vector<bool>{false, true}));
    EXPECT_FALSE(alive.expired());
  }
  EXPECT_TRUE(alive.expired());

  int stopped = 0;
  Stream<int> stream(Context::Background(), [&](const Context& c, std::vector<int>& batch, bool) {
    stopped += c.Done() ? 1 : 0;
    batch.push_back(0);
    return c.Done() ? Pulled::kEnd : Pulled::kItems;
  });
  int item = 0;
  ASSERT_EQ(stream.Receive(Context::Background(), item), ChannelStatus::kOk);
  stream.Stop();
  ASSERT_EQ(stream.Receive(Context::Background(), item), ChannelStatus::kOk);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(stream.Receive(Context::Background(), item), ChannelStatus::kClosed);
}

}  // namespace
}  // namespace korvala::old::storage::datastructures::stream
