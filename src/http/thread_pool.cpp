#include "http/thread_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace korvala::http {

struct ThreadPool::State {
  Options options;
  mutable std::mutex mu;
  std::condition_variable work;             // a task arrived, or the pool is stopping
  mutable std::condition_variable changed;  // a task or a thread ended
  std::deque<std::move_only_function<void()>> tasks;
  size_t threads = 0;
  size_t idle = 0;
  size_t busy = 0;
  bool stopping = false;
};

namespace {

// Threads are detached and hold the state, so a thread that ends after the pool is gone is harmless.
void Worker(std::shared_ptr<ThreadPool::State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->idle;
    bool timedOut = false;
    while (s->tasks.empty() && !s->stopping && !timedOut) {
      if (s->work.wait_for(lock, s->options.idleTimeout) == std::cv_status::timeout) {
        timedOut = s->tasks.empty() && s->idle > s->options.keepIdle;
      }
    }
    --s->idle;
    if (s->tasks.empty()) break;  // stopping, or idle too long
    std::move_only_function<void()> task = std::move(s->tasks.front());
    s->tasks.pop_front();
    ++s->busy;
    lock.unlock();
    task();
    task = nullptr;  // whatever it captured dies outside the lock
    lock.lock();
    --s->busy;
    s->changed.notify_all();
  }
  --s->threads;
  s->changed.notify_all();
}

}  // namespace

ThreadPool::ThreadPool() : ThreadPool(Options{}) {}

ThreadPool::ThreadPool(Options options) : state_(std::make_shared<State>()) { state_->options = options; }

ThreadPool::~ThreadPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  // Busy threads finish their tasks on their own; a handler that ignores its cancelled context must
  // not hang the process's shutdown.
  state_->changed.wait(lock, [&] { return state_->threads == state_->busy; });
}

bool ThreadPool::Submit(std::move_only_function<void()> task) {
  std::unique_lock lock(state_->mu);
  // Idle threads that have not yet taken an earlier task do not count as free.
  if (state_->idle > state_->tasks.size()) {
    state_->tasks.push_back(std::move(task));
    state_->work.notify_one();
    return true;
  }
  if (state_->options.maxThreads != 0 && state_->threads >= state_->options.maxThreads) {
    lock.unlock();
    task = nullptr;  // what it captured dies outside the lock
    return false;
  }
  state_->tasks.push_back(std::move(task));
  ++state_->threads;
  lock.unlock();
  std::thread(Worker, state_).detach();
  return true;
}

bool ThreadPool::WaitIdle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_until(lock, deadline, [&] { return state_->busy == 0 && state_->tasks.empty(); });
}

size_t ThreadPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

size_t ThreadPool::Busy() const {
  std::lock_guard lock(state_->mu);
  return state_->busy;
}

}  // namespace korvala::http
