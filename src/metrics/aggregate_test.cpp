/*
 * Runs Aggregate on clocks the tests set themselves, so window edges can be hit to the nanosecond
 * without sleeping. A table covers averages, maxima and bucket reuse; two further tests cover
 * negative Unix times and concurrent use.
 */
#include "metrics/aggregate.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvala::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = Aggregate::Clock;

// A whole Unix second, so that offsets below land in predictable buckets.
const Clock::time_point kBase = Clock::time_point{} + 1'700'000'000s;

// One AddValue call, made when the clock stands at kBase plus at.
struct Add {
  Clock::duration at;
  double value;
  int64_t count;
};

// The adds run in the order listed, then both results are read at kBase plus readAt.
struct Case {
  std::string name;
  std::vector<Add> adds;
  Clock::duration readAt;
  double wantAverage;
  double wantMax;
};

TEST(AggregateWindow, AverageAndMaxOverTheLastMinute) {
  // kBase is 20 modulo 60, so offsets 0s and 60s share bucket 20. An add at 60s finds a stamp
  // exactly one window old and keeps it: (1 + 3) / 2 = 2. At 60.5s the stamp is too old, the 100
  // is discarded and the average is 3. In the weighted row, (0.2 + 0.6) / (1 + 3) = 0.2.
  const std::vector<Case> cases = {
      {"empty", {}, 0s, 0, 0},
      {"one second, one bucket", {{0s, 3, 1}, {500ms, 5, 1}}, 900ms, 4, 5},
      {"weighted by count", {{0s, 0.2, 1}, {10s, 0.6, 3}}, 20s, 0.2, 0.6},
      {"negative values never push max below 0", {{0s, -4, 1}, {1s, -2, 1}}, 2s, -3, 0},
      {"mixed signs", {{0s, 10, 1}, {1s, -20, 1}}, 2s, -5, 10},
      {"count 0 gives no average but a max", {{0s, 10, 0}}, 1s, 0, 10},
      {"negative total count gives 0", {{0s, 10, -1}}, 1s, 0, 10},
      {"spread over the window", {{0s, 1, 1}, {10s, 2, 1}, {59s, 6, 1}}, 59s, 3, 6},
      {"stamp exactly 60 s old still counts", {{0s, 7, 1}}, 60s, 7, 7},
      {"one nanosecond later it is gone", {{0s, 7, 1}}, 60s + 1ns, 0, 0},
      {"a minute of silence empties it", {{0s, 7, 1}, {5s, 9, 2}}, 120s, 0, 0},
      {"old bucket drops out, newer one stays", {{0s, 100, 1}, {30s, 1, 1}}, 61s, 1, 1},
      // Same bucket one turn later with the stamp exactly a window back: not emptied, both count.
      {"reused bucket within the window keeps its values", {{0s, 1, 1}, {60s, 3, 1}}, 60s, 2, 3},
      // Same bucket a turn later but the stamp is past the window: emptied first.
      {"reused bucket past the window starts afresh", {{0s, 100, 1}, {60s + 500ms, 3, 1}}, 60s + 500ms, 3, 3},
  };
  for (const Case& c : cases) {
    Clock::time_point now = kBase;
    // The clock captures now by reference, so assigning to now moves time for the next call.
    Aggregate a([&] { return now; });
    for (const Add& add : c.adds) {
      now = kBase + add.at;
      a.AddValue(add.value, add.count);
    }
    now = kBase + c.readAt;
    EXPECT_DOUBLE_EQ(a.Average(), c.wantAverage) << c.name;
    EXPECT_DOUBLE_EQ(a.Max(), c.wantMax) << c.name;
  }
}

TEST(AggregateWindow, TimesBeforeTheEpochStayInsideTheBuckets) {
  // -90.5 s floors to -91, whose remainder -31 is shifted up to bucket 29. Sixty one-second steps
  // then fill each bucket once.
  Clock::time_point now = Clock::time_point{} - 90s - 500ms;
  Aggregate a([&] { return now; });
  for (int i = 0; i < Aggregate::kBuckets; ++i) {
    a.AddValue(i, 1);
    now += 1s;
  }
  // Undoes the loop's last step, so the read happens at the time of the final add, 59 s after the
  // first.
  now -= 1s;
  EXPECT_DOUBLE_EQ(a.Average(), 29.5);
  EXPECT_DOUBLE_EQ(a.Max(), 59);
}

TEST(AggregateConcurrency, NoUpdateIsLostWhileReadersRun) {
  const Clock::time_point fixed = kBase;
  // A fixed clock sends every write to the same bucket and lets nothing expire.
  Aggregate a([fixed] { return fixed; });
  constexpr int kWriters = 4, kPerWriter = 1000;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      double avg = a.Average(), max = a.Max();
      EXPECT_GE(avg, 0);
      // Sum and count change under one lock, so even a read midway averages values from 0 to 999.
      EXPECT_LE(avg, kPerWriter - 1);
      EXPECT_LE(max, kPerWriter - 1);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kPerWriter; ++i) a.AddValue(i, 1);
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, which keeps the reader going for as long as they write.
  stop = true;
  reader.join();
  // Each writer adds 499500, so 4 * 499500 / 4000 = 499.5; whole numbers this small add exactly in
  // a double, in whatever order.
  EXPECT_DOUBLE_EQ(a.Average(), (kPerWriter - 1) / 2.0);
  EXPECT_DOUBLE_EQ(a.Max(), kPerWriter - 1);
}

}  // namespace
}  // namespace korvala::metrics
