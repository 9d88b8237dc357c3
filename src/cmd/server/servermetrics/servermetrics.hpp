// The server's own figures beside the store's: how many CPUs the process may use, how busy it keeps
// them, how much memory it holds, how long it has run and how much space is left on the data
// directory's volume. A task samples the process's CPU time once a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "metrics/status.hpp"
#include "old/storage/storagemetrics/storagemetrics.hpp"

namespace korvala::cmd::server::servermetrics {

using metrics::Metric;
using Clock = std::chrono::steady_clock;

// Where the manager gets its figures; tests hand in their own.
struct Probes {
  std::function<Result<int64_t>()> processTime;    // CPU time of the process, nanoseconds
  std::function<Result<int64_t>()> processMemory;  // bytes
  std::function<Result<int64_t>(const std::string&)> availableSpace;
  std::function<int64_t()> cpuCount;
  std::function<Clock::time_point()> now;
  bool startSampler = true;  // false: nothing samples unless UpdateProcessCPUUsage is called
};

// The operating system's figures and a sampler that runs every second.
Probes SystemProbes();

class Manager {
 public:
  static constexpr double kBusyCores = 0.75;
  static constexpr int64_t kLowDiskSpace = int64_t{1} << 30;  // 1 GiB
  static constexpr std::chrono::seconds kSampleInterval{1};

  Manager(std::string dataDirectory, old::storage::storagemetrics::Manager& store, Probes probes = SystemProbes());
  ~Manager();  // stops the sampler
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // As known when the manager was made; always ok.
  Metric<int64_t> CPUCount() const;
  // Cores kept busy over the last sample interval; degraded above 0.75.
  Metric<double> ProcessCPUUsage() const;
  // Always ok; 0 when the figure cannot be read.
  Metric<int64_t> ProcessMemorySys() const;
  // Since the manager was made; always ok.
  Metric<Clock::duration> ProcessUptime() const;
  // Bytes free for the process on the data directory's volume: ok from 1 GiB up, degraded below,
  // (0, error) when the space cannot be read.
  Metric<int64_t> SystemDiskRemaining() const;
  old::storage::storagemetrics::Manager& Store() const { return store_; }

  // One sample of the CPU usage: the CPU time used since the previous sample per nanosecond of wall
  // time between them.
  void UpdateProcessCPUUsage();

 private:
  Probes probes_;
  const Clock::time_point startTime_;
  const std::string dataDirectory_;
  old::storage::storagemetrics::Manager& store_;
  const int64_t cpuCount_;

  mutable std::shared_mutex mutex_;  // the CPU fields below
  double processCPUUsage_ = 0;
  bool hasBaseline_ = false;  // false at start when the probe failed, and after every failure
  int64_t previousCPUTime_ = 0;
  Clock::time_point previousCPUTimeTakenAt_;

  std::jthread sampler_;  // last: it stops and joins before the fields it reads go
};

std::unique_ptr<Manager> NewManager(std::string dataDirectory, old::storage::storagemetrics::Manager& store);

}  // namespace korvala::cmd::server::servermetrics
