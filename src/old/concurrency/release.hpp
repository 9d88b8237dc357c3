// Release: the single-use undo that every lock side, gate and mode acquisition hands back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace korvala::old::concurrency {

// Runs its action at most once, however often and from however many threads it is called.
// Copies share the once-flag, so a Release can be handed to another thread and still run once.
class Release {
 public:
  Release() = default;  // NoOp
  void operator()() const {
    if (!state_) return;
    bool expected = false;
    if (state_->ran.compare_exchange_strong(expected, true)) state_->action();
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend Release NewRelease(std::function<void()> action);
  struct State {
    std::function<void()> action;
    std::atomic<bool> ran{false};
  };
  std::shared_ptr<State> state_;
};

inline Release NewRelease(std::function<void()> action) {
  Release r;
  r.state_ = std::make_shared<Release::State>();
  r.state_->action = std::move(action);
  return r;
}

// The Release that does nothing; handed out with every refusal.
inline const Release NoOp{};

// Runs a Release when the scope ends, so that no path leaks what it acquired.
class ScopedRelease {
 public:
  explicit ScopedRelease(Release r) : release_(std::move(r)) {}
  ~ScopedRelease() { release_(); }
  ScopedRelease(const ScopedRelease&) = delete;
  ScopedRelease& operator=(const ScopedRelease&) = delete;
  // Hands the Release on (for a stream whose producer releases it later).
  Release Dismiss() { return std::exchange(release_, Release()); }

 private:
  Release release_;
};

}  // namespace korvala::old::concurrency
