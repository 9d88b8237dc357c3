#include "metrics/aggregate.hpp"

#include <algorithm>
#include <mutex>

namespace korvala::metrics {

Aggregate::Aggregate(Now now) : now_(std::move(now)) {}

void Aggregate::AddValue(double value, int64_t count) {
  Clock::time_point now = now_();
  int64_t second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  auto index = static_cast<size_t>(((second % kBuckets) + kBuckets) % kBuckets);

  std::unique_lock lock(mutex_);
  Bucket& b = buckets_[index];
  if (!isInTimeWindow(b.timestamp, now)) b = Bucket{};
  // Clocks are read before the lock, so a concurrent writer may come in with a slightly older
  // time; the stamp keeps the later one.
  b.timestamp = std::max(b.timestamp, now);
  b.count += count;
  b.sum += value;
  if (value > b.max) b.max = value;
}

double Aggregate::Average() const {
  Clock::time_point now = now_();
  std::shared_lock lock(mutex_);
  int64_t count = 0;
  double sum = 0;
  for (const Bucket& b : buckets_) {
    if (!isInTimeWindow(b.timestamp, now)) continue;
    count += b.count;
    sum += b.sum;
  }
  return count <= 0 ? 0 : sum / static_cast<double>(count);
}

double Aggregate::Max() const {
  Clock::time_point now = now_();
  std::shared_lock lock(mutex_);
  double max = 0;
  for (const Bucket& b : buckets_) {
    if (isInTimeWindow(b.timestamp, now) && b.max > max) max = b.max;
  }
  return max;
}

}  // namespace korvala::metrics
