#include "http/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/wait_profile.hpp"

namespace korvala::http {

namespace {

// An idle thread, waiting for a task handed to it alone.
struct Waiter {
  std::condition_variable wake;
  std::move_only_function<void()> task;  // set by Submit, under the pool's lock
  std::atomic<bool> handed{false};       // the same, for a spinner that reads it without the lock
};

}  // namespace

struct ThreadPool::State {
  Options options;
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a task or a thread ended
  // The sleeping idle threads, the one that went to sleep last at the back: a task goes to it,
  // whose stack, allocator caches and parser caches are the warmest, and the threads at the front
  // go unused until they time out. Woken in turn, every thread of a large pool would run cold.
  std::vector<Waiter*> sleeping;
  // At most one idle thread spins for a while before it sleeps; a task submitted meanwhile is
  // handed to it without a wake-up.
  Waiter* spinner = nullptr;
  size_t threads = 0;
  size_t busy = 0;  // running a task, or handed one
  bool stopping = false;
};

namespace {

// Longer than the usual gap between one request's answer and the next one's arrival on a
// connection, far shorter than a sleeping thread's wake-up is worth on a loaded machine.
constexpr auto kSpin = std::chrono::microseconds(250);
// Past this the spinner yields its core at every turn: where other threads wait for a core it
// gives way to them, and an idle one it keeps.
constexpr auto kSpinBeforeYielding = std::chrono::microseconds(20);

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

// Waits for a task handed to self without the lock, up to kSpin; the caller holds the lock
// before and after.
void Spin(ThreadPool::State& s, Waiter& self, std::unique_lock<std::mutex>& lock) {
  s.spinner = &self;
  lock.unlock();
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + kSpin;
  const auto yieldFrom = start + kSpinBeforeYielding;
  bool yielding = false;
  for (unsigned i = 1; !self.handed.load(std::memory_order_acquire); ++i) {
    if (yielding) {
      std::this_thread::yield();
    } else {
      Relax();
    }
    if (i % 64 == 0 || yielding) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      yielding = now >= yieldFrom;
    }
  }
  lock.lock();
  if (s.spinner == &self) s.spinner = nullptr;
}

// Threads are detached and hold the state, so a thread that ends after the pool is gone is harmless.
void Worker(std::shared_ptr<ThreadPool::State> s, std::move_only_function<void()> task) {
  Waiter self;
  std::unique_lock lock(s->mu);
  for (;;) {
    if (task) {
      lock.unlock();
      task();
      task = nullptr;  // whatever it captured dies outside the lock
      RelockProfiled(lock, "thread pool");
      --s->busy;
      s->changed.notify_all();
    }
    if (s->stopping) break;
    // Waking a sleeping thread costs tens of microseconds on a virtual machine: the thread that has
    // just finished stays awake for the next task a little while, if no other thread does and the
    // machine has cores to spare for it.
    if (s->spinner == nullptr && SpinningPays()) Spin(*s, self, lock);
    if (!self.task && !s->stopping) {
      s->sleeping.push_back(&self);
      bool timedOut = false;
      while (!self.task && !s->stopping && !timedOut) {
        if (self.wake.wait_for(lock, s->options.idleTimeout) == std::cv_status::timeout) {
          timedOut = !self.task && s->sleeping.size() > s->options.keepIdle;
        }
      }
      if (!self.task) std::erase(s->sleeping, &self);
    }
    if (!self.task) break;  // stopping, or idle too long
    task = std::move(self.task);
    self.task = nullptr;
    self.handed.store(false, std::memory_order_relaxed);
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
  for (Waiter* w : state_->sleeping) w->wake.notify_one();
  // Busy threads finish their tasks on their own; a handler that ignores its cancelled context must
  // not hang the process's shutdown.
  state_->changed.wait(lock, [&] { return state_->threads == state_->busy; });
}

bool ThreadPool::Submit(std::move_only_function<void()> task) {
  std::unique_lock lock = LockProfiled(state_->mu, "thread pool");
  State& s = *state_;
  if (Waiter* w = s.spinner) {
    s.spinner = nullptr;
    ++s.busy;
    w->task = std::move(task);
    w->handed.store(true, std::memory_order_release);
    return true;
  }
  if (!s.sleeping.empty()) {
    Waiter* w = s.sleeping.back();
    s.sleeping.pop_back();
    ++s.busy;
    w->task = std::move(task);
    w->wake.notify_one();
    return true;
  }
  if (s.options.maxThreads != 0 && s.threads >= s.options.maxThreads) {
    lock.unlock();
    task = nullptr;  // what it captured dies outside the lock
    return false;
  }
  ++s.threads;
  ++s.busy;
  lock.unlock();
  std::thread(Worker, state_, std::move(task)).detach();
  return true;
}

bool ThreadPool::WaitIdle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_until(lock, deadline, [&] { return state_->busy == 0; });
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
