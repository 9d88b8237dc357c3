// The store's own figures: how many events it holds, how large the data of recently written events
// is and how long recent writes took, and its operation mode. The opening and the write road feed
// it; the health endpoint reads it. Every getter gives its value with a status. The sizes on disk
// are walked afresh on every call, so a busy store's health never shows stale figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>

#include "metrics/aggregate.hpp"
#include "metrics/status.hpp"
#include "old/storage/modules/operationmode/gatekeeper.hpp"

namespace korvala::old::storage::storagemetrics {

using metrics::Metric;

class Manager {
 public:
  // now is the clock of the two windows (tests pass their own).
  Manager(std::string dataDirectory, const modules::operationmode::Gatekeeper& gatekeeper,
          metrics::Aggregate::Now now = metrics::Aggregate::Clock::now);

  // Adds n; a negative n changes nothing and is logged.
  void IncrementEventCount(int64_t n);
  // One value per written event: the length of its canonical data encoding in bytes. The write
  // road hands over the lengths it measured while hashing, so nothing is encoded again here.
  void UpdateEventDataSize(std::span<const int64_t> sizes);
  // One write call's duration, weighted by the number of events it stored.
  void UpdateEventWriteDuration(std::chrono::nanoseconds duration, int64_t n);

  Metric<int64_t> EventCount() const;
  Metric<double> EventDataSizeAverage() const;  // bytes per event over the last minute
  Metric<int64_t> EventDataSizeMax() const;     // bytes
  // The write time per event over the last minute, and the longest single write.
  Metric<std::chrono::nanoseconds> EventWriteDurationAverage() const;
  Metric<std::chrono::nanoseconds> EventWriteDurationMax() const;
  // "read-write" (ok), "read-only" or "locked" (degraded).
  Metric<std::string> OperationMode() const;

  // Bytes on disk of "events", "indexes", the journal file, "schemas" and the whole data
  // directory; 0 with "error" when the walk fails. A missing journal is 0 with "ok": a store that
  // has journalled nothing yet has none.
  Metric<uint64_t> SizeData() const;
  Metric<uint64_t> SizeIndex() const;
  Metric<uint64_t> SizeJournal() const;
  Metric<uint64_t> SizeSchemas() const;
  Metric<uint64_t> SizeTotal() const;

  const std::string& DataDirectory() const { return dataDirectory_; }

 private:
  Metric<uint64_t> sizeOf(std::string_view relative, bool missingIsZero) const;

  mutable std::shared_mutex mutex_;
  std::string dataDirectory_;
  int64_t eventCount_ = 0;
  metrics::Aggregate eventDataSize_;
  metrics::Aggregate eventWriteDuration_;  // seconds
  const modules::operationmode::Gatekeeper& gatekeeper_;
};

}  // namespace korvala::old::storage::storagemetrics
