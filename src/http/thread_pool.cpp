#include "http/thread_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/wait_profile.hpp"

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
  // At most one idle thread spins for a while before it sleeps; a task submitted meanwhile is
  // handed to it without a wake-up.
  bool spinning = false;
  std::atomic<bool> spinnerHasWork{false};
};

namespace {

// Longer than the usual gap between one request's answer and the next one's arrival on a
// connection, far shorter than a sleeping thread's wake-up is worth on a loaded machine.
constexpr auto kSpin = std::chrono::microseconds(250);

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

bool SpinningPays() {
  static const bool pays = std::thread::hardware_concurrency() >= 4;
  return pays;
}

// Waits for spinnerHasWork without the lock, up to kSpin; the caller holds the lock before and after.
void Spin(ThreadPool::State& s, std::unique_lock<std::mutex>& lock) {
  s.spinning = true;
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1; !s.spinnerHasWork.load(std::memory_order_acquire); ++i) {
    Relax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  lock.lock();
  s.spinning = false;
  s.spinnerHasWork.store(false, std::memory_order_relaxed);
}

// Threads are detached and hold the state, so a thread that ends after the pool is gone is harmless.
void Worker(std::shared_ptr<ThreadPool::State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->idle;
    bool timedOut = false;
    // Waking a sleeping thread costs tens of microseconds on a virtual machine: the thread that has
    // just finished stays awake for the next task a little while, if no other thread does and the
    // machine has cores to spare for it.
    if (s->tasks.empty() && !s->stopping && !s->spinning && SpinningPays()) Spin(*s, lock);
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
    RelockProfiled(lock, "thread pool");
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
  std::unique_lock lock = LockProfiled(state_->mu, "thread pool");
  // Idle threads that have not yet taken an earlier task do not count as free.
  if (state_->idle > state_->tasks.size()) {
    state_->tasks.push_back(std::move(task));
    if (state_->spinning && !state_->spinnerHasWork.load(std::memory_order_relaxed)) {
      state_->spinnerHasWork.store(true, std::memory_order_release);
    } else {
      state_->work.notify_one();
    }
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
