/*
 * Collects figures from writes and hands them out as values with a status. Updates take the mutex
 * exclusively and getters take it shared. The count is a running sum, while sizes and durations go
 * into two aggregates on one clock. The mode comes from the gatekeeper without this mutex, and
 * every disk size goes through one helper that turns a failed walk into zero and a status.
 */
#include "old/storage/storagemetrics/storagemetrics.hpp"

#include <mutex>

#include "logging/logging.hpp"
#include "old/fsutils/filepath.hpp"
#include "old/storage/modules/journaling/journalfile/journalfile.hpp"
#include "old/storage/modules/journaling/log/log.hpp"
#include "old/storage/modules/repositories/eventsrepository/eventsrepository.hpp"
#include "old/storage/modules/repositories/schemarepository/schemarepository.hpp"
#include "utils/filesystemutils/filesystemutils.hpp"

namespace korvala::old::storage::storagemetrics {

using metrics::Status;

namespace {

// The cast cuts off any fraction of a nanosecond: 0.2 seconds becomes 200000000 ns.
std::chrono::nanoseconds FromSeconds(double seconds) {
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

}  // namespace

// The gatekeeper is kept by reference, so it must outlive the manager.
Manager::Manager(std::string dataDirectory, const modules::operationmode::Gatekeeper& gatekeeper,
                 metrics::Aggregate::Now now)
    : dataDirectory_(std::move(dataDirectory)), eventDataSize_(now), eventWriteDuration_(now), gatekeeper_(gatekeeper) {}

void Manager::IncrementEventCount(int64_t n) {
  if (n < 0) {
    logging::Error("event counter must not be decremented");
    return;
  }
  std::unique_lock lock(mutex_);
  eventCount_ += n;
}

void Manager::UpdateEventDataSize(std::span<const int64_t> sizes) {
  // One lock covers the whole batch, so a getter sees all of its sizes or none.
  std::unique_lock lock(mutex_);
  for (int64_t size : sizes) eventDataSize_.AddValue(static_cast<double>(size), 1);
}

void Manager::UpdateEventWriteDuration(std::chrono::nanoseconds duration, int64_t n) {
  double seconds = static_cast<double>(duration.count()) / 1e9;
  std::unique_lock lock(mutex_);
  // The whole call's time is added once but counts for n events: 200 ms for 1 event and 600 ms for
  // 3 average to 800 / 4 = 200 ms, while the maximum stays 600 ms.
  eventWriteDuration_.AddValue(seconds, n);
}

Metric<int64_t> Manager::EventCount() const {
  std::shared_lock lock(mutex_);
  return {eventCount_, Status::kOk};
}

Metric<double> Manager::EventDataSizeAverage() const {
  std::shared_lock lock(mutex_);
  return {eventDataSize_.Average(), Status::kOk};
}

Metric<int64_t> Manager::EventDataSizeMax() const {
  std::shared_lock lock(mutex_);
  return {static_cast<int64_t>(eventDataSize_.Max()), Status::kOk};
}

Metric<std::chrono::nanoseconds> Manager::EventWriteDurationAverage() const {
  std::shared_lock lock(mutex_);
  return {FromSeconds(eventWriteDuration_.Average()), Status::kOk};
}

Metric<std::chrono::nanoseconds> Manager::EventWriteDurationMax() const {
  std::shared_lock lock(mutex_);
  return {FromSeconds(eventWriteDuration_.Max()), Status::kOk};
}

Metric<std::string> Manager::OperationMode() const {
  // Read once, so that value and status describe the same mode even if it changes meanwhile.
  auto mode = gatekeeper_.AccessMode();
  return {modules::operationmode::String(mode),
          mode == modules::operationmode::AccessMode::kReadWrite ? Status::kOk : Status::kDegraded};
}

Metric<uint64_t> Manager::sizeOf(std::string_view relative, bool missingIsZero) const {
  std::string path = relative.empty() ? dataDirectory_ : old::fsutils::Join({dataDirectory_, relative});
  // Shared side for the walk: an updater waits for it, other getters do not.
  std::shared_lock lock(mutex_);
  auto size = utils::filesystemutils::GetDiskUsage(path);
  // Only a path that does not exist can pass as zero with ok, and only if the caller allows it.
  if (!size) return {0, missingIsZero && IsNotExist(size.error()) ? Status::kOk : Status::kError};
  return {*size, Status::kOk};
}

Metric<uint64_t> Manager::SizeData() const { return sizeOf(modules::repositories::eventsrepository::kDirectory, false); }

Metric<uint64_t> Manager::SizeIndex() const { return sizeOf("indexes", false); }

Metric<uint64_t> Manager::SizeJournal() const {
  // The write-ahead log's files, and a journal file of the earlier format while one is there.
  Metric<uint64_t> total = sizeOf(modules::journaling::journalfile::kFileName, true);
  for (std::string_view name : modules::journaling::log::kFileNames) {
    Metric<uint64_t> one = sizeOf(name, true);
    total.value += one.value;
    // An error sticks: later files that are fine do not reset it, and their bytes still count.
    if (one.status != Status::kOk) total.status = one.status;
  }
  return total;
}

Metric<uint64_t> Manager::SizeSchemas() const {
  return sizeOf(modules::repositories::schemarepository::kDirectory, false);
}

// The empty name stands for the data directory itself.
Metric<uint64_t> Manager::SizeTotal() const { return sizeOf("", false); }

}  // namespace korvala::old::storage::storagemetrics
