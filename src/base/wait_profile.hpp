// Where threads wait, for development mode's lock-contention and blocking profiles. A site is one
// kind of wait (a lock, a channel's receive, a body read) at the source line that waits; the
// hooks below count its waits and their time only while recording is on. Off, a hook costs one
// relaxed load and a branch: the lock or wait itself is the one it replaces.
//
// Lock contention counts the time a thread waited to take a lock another thread held. Blocking
// counts the time a thread waited on a channel, a condition or an I/O deadline for another party.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <source_location>
#include <string>
#include <type_traits>
#include <vector>

namespace korvala {

enum class WaitKind { kLock, kBlock };

namespace detail {
extern std::atomic<bool> waitProfilesOn;
}  // namespace detail

// Recording starts with development mode and stays on for the run.
inline bool WaitProfilesOn() { return detail::waitProfilesOn.load(std::memory_order_relaxed); }
void SetWaitProfiles(bool on);

// Adds one wait of a site. what must be a string literal: sites are told apart by its address.
void RecordWait(WaitKind kind, const char* what, const std::source_location& where,
                std::chrono::steady_clock::duration waited);

struct WaitSite {
  WaitKind kind;
  std::string what;
  std::string where;  // "old/storage/write_events.cpp:108": the path below src/
  uint64_t count = 0;
  std::chrono::nanoseconds total{0};
  std::chrono::nanoseconds longest{0};
};

// Every site of the kind that waited so far, the longest total first.
std::vector<WaitSite> WaitProfile(WaitKind kind);
// later less earlier, per site: what waited between the two readings (longest total first; sites
// that did not wait in between are left out).
std::vector<WaitSite> WaitProfileSince(const std::vector<WaitSite>& earlier, const std::vector<WaitSite>& later);

// Times one wait from construction to destruction, when recording is on.
class WaitTimer {
 public:
  WaitTimer(WaitKind kind, const char* what, const std::source_location& where = std::source_location::current())
      : kind_(kind), what_(what), where_(where) {
    if (WaitProfilesOn()) [[unlikely]] {
      start_ = std::chrono::steady_clock::now();
    }
  }
  ~WaitTimer() {
    if (start_ != std::chrono::steady_clock::time_point()) [[unlikely]] {
      RecordWait(kind_, what_, where_, std::chrono::steady_clock::now() - start_);
    }
  }
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;

 private:
  WaitKind kind_;
  const char* what_;
  std::source_location where_;
  std::chrono::steady_clock::time_point start_{};
};

// Takes mu; a wait for another holder counts as contention of the lock named what.
[[nodiscard]] inline std::unique_lock<std::mutex> LockProfiled(
    std::mutex& mu, const char* what, const std::source_location& where = std::source_location::current()) {
  if (!WaitProfilesOn()) [[likely]] {
    return std::unique_lock(mu);
  }
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    WaitTimer timer(WaitKind::kLock, what, where);
    lock.lock();
  }
  return lock;
}

// lock.lock() for a lock that was given up meanwhile, counted like LockProfiled.
inline void RelockProfiled(std::unique_lock<std::mutex>& lock, const char* what,
                           const std::source_location& where = std::source_location::current()) {
  if (!WaitProfilesOn()) [[likely]] {
    lock.lock();
    return;
  }
  if (lock.try_lock()) return;
  WaitTimer timer(WaitKind::kLock, what, where);
  lock.lock();
}

// How long a waiter sleeps before it looks at its condition again unwoken. Debian 12's C library
// can lose a condition variable's signal among several waiters (a power-cut run once hung with
// queued syncs beside sleeping workers); a lost signal then costs this much, not the process.
inline constexpr std::chrono::milliseconds kLostWakeUpRecheck{200};

// cv.wait(lock, ready), counting the wait as a site of kind when ready was not met at once.
template <class Ready>
void WaitProfiled(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Ready ready, WaitKind kind,
                  const char* what, const std::source_location& where = std::source_location::current()) {
  if (ready()) return;
  WaitTimer timer(kind, what, where);
  while (!cv.wait_for(lock, kLostWakeUpRecheck, ready)) {
  }
}

// cv.wait_until(lock, until, ready), likewise; false when the time point passed first.
template <class Clock, class Duration, class Ready>
bool WaitProfiledUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       const std::chrono::time_point<Clock, Duration>& until, Ready ready, WaitKind kind,
                       const char* what, const std::source_location& where = std::source_location::current()) {
  if (ready()) return true;
  WaitTimer timer(kind, what, where);
  using Point = std::chrono::time_point<Clock, std::common_type_t<Duration, typename Clock::duration>>;
  for (;;) {
    const Point now = Clock::now();
    if (now >= until) return ready();
    const Point slice = std::min<Point>(now + kLostWakeUpRecheck, until);
    if (cv.wait_until(lock, slice, ready)) return true;
  }
}

}  // namespace korvala
