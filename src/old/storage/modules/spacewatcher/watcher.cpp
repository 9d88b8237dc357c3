/*
 * Runs the periodic free-space check on a thread of its own and turns each result into entering or
 * leaving the gatekeeper's temporary read-only mode. Watch starts a loop that alternates between
 * the ticker's Wait and CheckDiskSpace until its context ends. The release function returned by
 * the gatekeeper doubles as the state: while it is set, the watcher holds the mode. The destructor
 * ends the loop before it gives that mode back.
 */
#include "old/storage/modules/spacewatcher/watcher.hpp"

#include "logging/logging.hpp"
#include "utils/filesystemutils/filesystemutils.hpp"

namespace korvala::old::storage::modules::spacewatcher {

namespace {

using SteadyClock = std::chrono::steady_clock;

class IntervalTicker final : public Ticker {
 public:
  explicit IntervalTicker(SteadyClock::duration interval)
      : interval_(interval), next_(SteadyClock::now() + interval) {}

  bool Wait(const Context& ctx) override {
    if (ctx.WaitUntil(next_)) return false;
    // Skip the ticks a slow check overran instead of firing them back to back.
    SteadyClock::time_point now = SteadyClock::now();
    // With a 30 s interval and a tick due at 60 s, a check that ends at 95 s lets this Wait return
    // at once; next_ then moves over 90 to 120, so the tick at 90 is dropped. The interval must be
    // positive, or next_ would never pass now.
    do next_ += interval_;
    while (next_ <= now);
    return true;
  }

 private:
  SteadyClock::duration interval_;
  SteadyClock::time_point next_;
};

}  // namespace

std::unique_ptr<Ticker> NewIntervalTicker(SteadyClock::duration interval) {
  return std::make_unique<IntervalTicker>(interval);
}

Watcher::Watcher(operationmode::Gatekeeper& gatekeeper, std::shared_ptr<const fsutil::Directory> directory,
                 SteadyClock::duration watchInterval, int64_t lowDiskSpaceThreshold, Hooks hooks)
    : gatekeeper_(gatekeeper),
      directory_(std::move(directory)),
      watchInterval_(watchInterval),
      lowDiskSpaceThreshold_(lowDiskSpaceThreshold),
      hooks_(std::move(hooks)) {
  if (!hooks_.availableSpace) hooks_.availableSpace = utils::filesystemutils::GetAvailableSpace;
  if (!hooks_.newTicker) hooks_.newTicker = NewIntervalTicker;
}

Watcher::~Watcher() {
  stop_.Cancel();
  // The task uses this object through a plain pointer, so it must have ended before the members
  // go. Joining comes before locking because a check still running needs mutex_ to finish.
  if (task_.joinable()) task_.join();
  std::lock_guard lock(mutex_);
  std::exchange(releaseReadOnlyMode_, concurrency::NoOp)();
}

void Watcher::Watch(const Context& ctx) {
  // The thread stays joinable after its context has ended, so a watcher cannot be started again.
  if (task_.joinable()) return;
  stop_ = Context::WithCancel(ctx);
  // Made here so that the first tick is one interval after the start, not after the thread runs.
  std::shared_ptr<Ticker> ticker = hooks_.newTicker(watchInterval_);
  task_ = std::thread([this, ticker, stop = stop_] {
    while (ticker->Wait(stop)) CheckDiskSpace();
  });
}

void Watcher::CheckDiskSpace() {
  // Probed before mutex_ is taken, so a slow volume does not hold up IsInReadOnlyMode.
  Result<int64_t> available = hooks_.availableSpace(directory_->GetAbsolutePath(""));
  if (!available) {
    logging::Error("failed to check disk space", "error", available.error());
    return;
  }
  std::lock_guard lock(mutex_);
  // Acting only on a change keeps the mode entered at most once, so a single release undoes it.
  bool holdsMode = static_cast<bool>(releaseReadOnlyMode_);
  if (*available >= lowDiskSpaceThreshold_ && holdsMode) {
    std::exchange(releaseReadOnlyMode_, concurrency::NoOp)();
  } else if (*available < lowDiskSpaceThreshold_ && !holdsMode) {
    // Waits inside the gatekeeper until a running write has finished.
    releaseReadOnlyMode_ = gatekeeper_.EnterTemporaryReadOnlyMode();
  }
}

bool Watcher::IsInReadOnlyMode() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(releaseReadOnlyMode_);
}

std::unique_ptr<Watcher> NewWatcher(operationmode::Gatekeeper& gatekeeper,
                                    std::shared_ptr<const fsutil::Directory> directory,
                                    SteadyClock::duration watchInterval, int64_t lowDiskSpaceThreshold,
                                    Hooks hooks) {
  return std::make_unique<Watcher>(gatekeeper, std::move(directory), watchInterval, lowDiskSpaceThreshold,
                                   std::move(hooks));
}

}  // namespace korvala::old::storage::modules::spacewatcher
