#include "old/concurrency/blocker.hpp"

#include "base/wait_profile.hpp"

namespace korvala::old::concurrency {

const Error ErrBlocked = Error::New("blocked");

void Blocker::Increment() {
  // Every waiter is woken: with several blocks waiting, waking one would leave the others asleep
  // although no operation runs any more. Each re-checks its condition.
  if (++semaphore_ == 0) zeroSignal_.notify_all();
}

void Blocker::Decrement() {
  if (--semaphore_ == 0) zeroSignal_.notify_all();
}

Release Blocker::Block() {
  std::unique_lock lock(lock_);
  WaitProfiled(zeroSignal_, lock, [this] { return semaphore_ >= 0; }, WaitKind::kBlock,
               "operation mode (waiting for running operations)");
  Increment();
  return NewRelease([this] {
    std::lock_guard l(lock_);
    Decrement();
  });
}

Result<Release> Blocker::StartOperation() {
  std::lock_guard lock(lock_);
  if (semaphore_ > 0) return Unexpected(ErrBlocked);
  Decrement();
  return NewRelease([this] {
    std::lock_guard l(lock_);
    Increment();
  });
}

bool Blocker::IsBlocked() const {
  std::lock_guard lock(lock_);
  return semaphore_ > 0;
}

int Blocker::Semaphore() const {
  std::lock_guard lock(lock_);
  return semaphore_;
}

}  // namespace korvala::old::concurrency
