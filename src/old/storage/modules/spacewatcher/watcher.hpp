// Keeps the store from filling its disk: at every tick it asks how much space is free on the data
// directory's volume and holds the store in temporary read-only mode while less than the threshold
// is free. Its mode is one of possibly several blocks on the write gate, so giving it back makes
// the store writable only when nothing else holds the gate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "old/concurrency/release.hpp"
#include "old/fsutil/directory.hpp"
#include "old/storage/modules/operationmode/gatekeeper.hpp"

namespace korvala::old::storage::modules::spacewatcher {

inline constexpr std::chrono::seconds kWatchInterval{30};
inline constexpr int64_t kLowDiskSpaceThreshold = 1073741824;  // 1 GiB

// Paces the checks. Wait blocks until the next tick (true) or until ctx ends (false); ticks missed
// while a check ran do not queue up.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual bool Wait(const Context& ctx) = 0;
};

// Ticks every interval on the steady clock, the first one interval after it was made.
std::unique_ptr<Ticker> NewIntervalTicker(std::chrono::steady_clock::duration interval);

struct Hooks {
  // The bytes available to the process on the volume holding the path.
  std::function<Result<int64_t>(const std::string& path)> availableSpace;
  std::function<std::shared_ptr<Ticker>(std::chrono::steady_clock::duration interval)> newTicker;
};

class Watcher {
 public:
  // Holds no mode until a check finds too little space. Empty hooks take the real probe and ticker.
  Watcher(operationmode::Gatekeeper& gatekeeper, std::shared_ptr<const fsutil::Directory> directory,
          std::chrono::steady_clock::duration watchInterval = kWatchInterval,
          int64_t lowDiskSpaceThreshold = kLowDiskSpaceThreshold, Hooks hooks = {});
  // Stops the task and gives back a mode still held: the gatekeeper must outlive the watcher.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the task and returns at once; it checks at every tick until ctx ends. A mode held when
  // ctx ends stays until the watcher is destroyed, so a store shutting down on a full disk does
  // not take writes meanwhile. A second call does nothing.
  void Watch(const Context& ctx);

  // One check; the task calls it at every tick. A failed probe is logged and changes nothing.
  void CheckDiskSpace();

  bool IsInReadOnlyMode() const;

 private:
  operationmode::Gatekeeper& gatekeeper_;
  std::shared_ptr<const fsutil::Directory> directory_;
  std::chrono::steady_clock::duration watchInterval_;
  int64_t lowDiskSpaceThreshold_;
  Hooks hooks_;

  // Guards the held mode: checks run on the task, IsInReadOnlyMode and the destructor elsewhere.
  mutable std::mutex mutex_;
  concurrency::Release releaseReadOnlyMode_;  // NoOp while writable

  Context stop_ = Context::Background();  // the task's own context, a child of Watch's
  std::thread task_;
};

std::unique_ptr<Watcher> NewWatcher(operationmode::Gatekeeper& gatekeeper,
                                    std::shared_ptr<const fsutil::Directory> directory,
                                    std::chrono::steady_clock::duration watchInterval = kWatchInterval,
                                    int64_t lowDiskSpaceThreshold = kLowDiskSpaceThreshold, Hooks hooks = {});

}  // namespace korvala::old::storage::modules::spacewatcher
