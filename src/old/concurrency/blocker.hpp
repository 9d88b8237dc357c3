// A gate between operations, which run while it is open and are counted, and blocks, which close it
// for as long as they are held. A block waits until no operation runs; an operation that arrives
// while the gate is closed is refused at once.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/error.hpp"
#include "old/concurrency/release.hpp"

namespace korvala::old::concurrency {

extern const Error ErrBlocked;  // "blocked"

class Blocker {
 public:
  Blocker() = default;
  Blocker(const Blocker&) = delete;
  Blocker& operator=(const Blocker&) = delete;

  // Closes the gate once no operation runs; the Release opens it again when no other block is held.
  Release Block();
  // Counts one running operation, or refuses with NoOp and ErrBlocked while a block is held.
  Result<Release> StartOperation();
  bool IsBlocked() const;

  // The raw count, for tests: blocks held (> 0) or minus the operations running (< 0).
  int Semaphore() const;

 private:
  void Increment();  // with lock_ held
  void Decrement();  // with lock_ held

  int semaphore_ = 0;
  mutable std::mutex lock_;
  std::condition_variable zeroSignal_;
};

}  // namespace korvala::old::concurrency
