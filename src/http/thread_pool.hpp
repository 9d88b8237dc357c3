// The threads handlers run on. A task never waits for a thread: when none is idle a new one starts,
// because a handler may hold its thread for hours (an observe stream) and a pool that queued would
// starve. Up to maxThreads, that is: beyond it a task is refused, never queued, so that a flood of
// slow requests costs answers, not memory. Threads idle for longer than the idle timeout end, down
// to a few kept warm.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace korvala::http {

class ThreadPool {
 public:
  struct Options {
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(30);
    size_t keepIdle = 4;  // idle threads that never time out
    size_t maxThreads = 2048;  // 0: no bound
  };
  ThreadPool();
  explicit ThreadPool(Options options);
  // Ends the idle threads; running tasks finish on their threads afterwards (see WaitIdle).
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // False, with the task dropped, when every thread is busy and maxThreads run.
  bool Submit(std::move_only_function<void()> task);

  // Blocks until no task runs or the deadline passes; true when none runs.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) const;

  size_t Threads() const;  // started and not yet ended
  size_t Busy() const;     // running a task

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvala::http
