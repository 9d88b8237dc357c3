#include "cmd/server/servermetrics/servermetrics.hpp"

#include "logging/logging.hpp"
#include "utils/cpuutils/cpuutils.hpp"
#include "utils/filesystemutils/filesystemutils.hpp"
#include "utils/memoryutils/memoryutils.hpp"

namespace korvala::cmd::server::servermetrics {

using metrics::Status;

Probes SystemProbes() {
  return Probes{
      .processTime = utils::cpuutils::ProcessTime,
      .processMemory = utils::memoryutils::ProcessMemory,
      .availableSpace = utils::filesystemutils::GetAvailableSpace,
      .cpuCount = utils::cpuutils::CPUCount,
      .now = Clock::now,
      .startSampler = true,
  };
}

Manager::Manager(std::string dataDirectory, old::storage::storagemetrics::Manager& store, Probes probes)
    : probes_(std::move(probes)),
      startTime_(probes_.now()),
      dataDirectory_(std::move(dataDirectory)),
      store_(store),
      cpuCount_(probes_.cpuCount()) {
  // The baseline is taken now, so that the first sample measures one interval and not all the CPU
  // time the process used before the manager existed.
  previousCPUTimeTakenAt_ = probes_.now();
  if (auto cpu = probes_.processTime()) {
    previousCPUTime_ = *cpu;
    hasBaseline_ = true;
  } else {
    logging::Error("failed to get process CPU usage", "error", cpu.error());
  }
  if (!probes_.startSampler) return;
  sampler_ = std::jthread([this](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    // The first sample comes one interval after the baseline; a sample at once would divide by a
    // few microseconds.
    for (;;) {
      wake.wait_for(lock, stop, kSampleInterval, [] { return false; });
      if (stop.stop_requested()) return;
      UpdateProcessCPUUsage();
    }
  });
}

Manager::~Manager() = default;

void Manager::UpdateProcessCPUUsage() {
  Error failure;
  {
    std::unique_lock lock(mutex_);
    Clock::time_point now = probes_.now();
    auto cpu = probes_.processTime();
    if (!cpu) {
      failure = cpu.error();
      processCPUUsage_ = 0;
      hasBaseline_ = false;
    } else if (!hasBaseline_) {
      // After a failure the last good figure is unknown: start over and report 0 for this sample.
      processCPUUsage_ = 0;
      previousCPUTime_ = *cpu;
      previousCPUTimeTakenAt_ = now;
      hasBaseline_ = true;
    } else if (now > previousCPUTimeTakenAt_) {
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - previousCPUTimeTakenAt_);
      processCPUUsage_ =
          static_cast<double>(*cpu - previousCPUTime_) / static_cast<double>(elapsed.count());
      previousCPUTime_ = *cpu;
      previousCPUTimeTakenAt_ = now;
    } else {
      // No time has passed since the baseline: there is nothing to divide by, so the last figure
      // stands and the next sample covers the whole span.
    }
  }
  if (failure) logging::Error("failed to get process CPU usage", "error", failure);
}

Metric<int64_t> Manager::CPUCount() const { return {cpuCount_, Status::kOk}; }

Metric<double> Manager::ProcessCPUUsage() const {
  std::shared_lock lock(mutex_);
  double usage = processCPUUsage_;
  return {usage, usage > kBusyCores ? Status::kDegraded : Status::kOk};
}

Metric<int64_t> Manager::ProcessMemorySys() const {
  auto bytes = probes_.processMemory();
  if (!bytes) {
    logging::Error("failed to get process memory", "error", bytes.error());
    return {0, Status::kOk};
  }
  return {*bytes, Status::kOk};
}

Metric<Clock::duration> Manager::ProcessUptime() const { return {probes_.now() - startTime_, Status::kOk}; }

Metric<int64_t> Manager::SystemDiskRemaining() const {
  auto bytes = probes_.availableSpace(dataDirectory_);
  if (!bytes) {
    logging::Error("failed to get available disk space", "error", bytes.error());
    return {0, Status::kError};
  }
  return {*bytes, *bytes >= kLowDiskSpace ? Status::kOk : Status::kDegraded};
}

std::unique_ptr<Manager> NewManager(std::string dataDirectory, old::storage::storagemetrics::Manager& store) {
  return std::make_unique<Manager>(std::move(dataDirectory), store);
}

}  // namespace korvala::cmd::server::servermetrics
