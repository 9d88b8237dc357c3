// Recent values in 60 one-second buckets: the average per recorded item and the largest single
// value of the last minute. Buckets are placed by Unix second, so the wall clock drives them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>

namespace korvala::metrics {

class Aggregate {
 public:
  using Clock = std::chrono::system_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr int kBuckets = 60;
  static constexpr std::chrono::seconds kTimeWindow{60};

  // now is called outside the lock, so a caller's clock may take locks of its own.
  explicit Aggregate(Now now = Clock::now);
  Aggregate(const Aggregate&) = delete;
  Aggregate& operator=(const Aggregate&) = delete;

  // Records count items whose values add up to value (one data size with count 1, or one batch's
  // duration with the batch's event count).
  void AddValue(double value, int64_t count);
  // The sum of the values in the window divided by their count; 0 when the count is 0 or less.
  double Average() const;
  // The largest single value added in the window, starting from 0, so never negative.
  double Max() const;

 private:
  struct Bucket {
    Clock::time_point timestamp = Clock::time_point::min();  // never written
    int64_t count = 0;
    double sum = 0;
    double max = 0;
  };

  // A stamp exactly one window old still counts.
  static bool isInTimeWindow(Clock::time_point t, Clock::time_point now) { return !(t < now - kTimeWindow); }

  Now now_;
  mutable std::shared_mutex mutex_;
  std::array<Bucket, kBuckets> buckets_{};
};

}  // namespace korvala::metrics
