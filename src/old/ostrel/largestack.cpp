#include "old/ostrel/largestack.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace korvala::old::ostrel {

namespace {

thread_local bool onLargeStack = false;

// Starting a thread with a stack this size costs far more than most query work, so finished
// threads wait for the next call. A few are kept; a thread finishing while that many wait ends.
constexpr size_t kMaxIdleThreads = 8;

struct Job {
  const std::function<void()>* work = nullptr;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

struct Worker;

struct PoolState {
  std::mutex mutex;
  std::vector<Worker*> idle;
  bool stopping = false;
};

struct Worker {
  pthread_t thread{};
  std::shared_ptr<PoolState> pool;
  std::condition_variable wake;
  Job* job = nullptr;  // guarded by pool->mutex while idle
};

// Gives the committed pages of the stack below the caller's frame back: a deep query may have
// touched hundreds of MiB, which must not stay resident while the thread waits.
void ReleaseUnusedStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0) {
    const auto low = reinterpret_cast<uintptr_t>(base);
    char here = 0;
    const auto sp = reinterpret_cast<uintptr_t>(&here);
    constexpr uintptr_t kKeep = 256 << 10;  // the frames above us and some slack
    const uintptr_t page = 4096;
    if (sp > low + kKeep) {
      const uintptr_t end = (sp - kKeep) & ~(page - 1);
      const uintptr_t start = (low + page - 1) & ~(page - 1);
      // Stacks are touched from the top down: when the page just below what is kept was never
      // touched (or was given back already), nothing further down was either. One mincore is far
      // cheaper than walking the whole reserve.
      unsigned char resident = 0;
      const bool touched = end > start && (mincore(reinterpret_cast<void*>(end - page), page, &resident) != 0 ||
                                           (resident & 1) != 0);
      if (touched) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    }
  }
  pthread_attr_destroy(&attr);
}

void Finish(Job* job) {
  std::lock_guard lock(job->mutex);
  job->done = true;
  // Notified under the lock: the caller may destroy the job as soon as it sees done.
  job->finished.notify_one();
}

void* WorkerMain(void* arg) {
  auto* self = static_cast<Worker*>(arg);
  onLargeStack = true;
  std::unique_lock lock(self->pool->mutex);
  while (self->job != nullptr) {
    Job* job = self->job;
    self->job = nullptr;
    lock.unlock();
    (*job->work)();
    ReleaseUnusedStack();
    Finish(job);
    lock.lock();
    PoolState& pool = *self->pool;
    if (pool.stopping || pool.idle.size() >= kMaxIdleThreads) {
      // Nobody will join this thread: it goes by itself.
      pthread_detach(self->thread);
      lock.unlock();
      delete self;
      return nullptr;
    }
    pool.idle.push_back(self);
    self->wake.wait(lock, [&] { return self->job != nullptr || pool.stopping; });
  }
  // Stopping: the pool joins and deletes this worker.
  return nullptr;
}

// The waiting threads are ended and joined when the program ends; threads busy then finish
// their call and end by themselves (they share the state, which outlives this object).
class Pool {
 public:
  Pool() : state_(std::make_shared<PoolState>()) {
    // A child of fork has none of the waiting threads: it starts with an empty pool.
    pthread_atfork([] { Instance().state_->mutex.lock(); }, [] { Instance().state_->mutex.unlock(); },
                   [] {
                     PoolState& s = *Instance().state_;
                     // Not deleted: destroying a condition variable waits for its waiters,
                     // which exist only in the parent.
                     s.idle.clear();
                     s.mutex.unlock();
                   });
  }

  ~Pool() {
    std::vector<Worker*> idle;
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
      idle.swap(state_->idle);
      for (Worker* w : idle) w->wake.notify_one();
    }
    for (Worker* w : idle) {
      pthread_join(w->thread, nullptr);
      delete w;
    }
  }

  static Pool& Instance() {
    static Pool pool;
    return pool;
  }

  // False when no thread could be given the job.
  bool Run(Job& job) {
    std::unique_lock lock(state_->mutex);
    if (!state_->idle.empty()) {
      Worker* w = state_->idle.back();
      state_->idle.pop_back();
      w->job = &job;
      w->wake.notify_one();
      return true;
    }
    if (state_->stopping) return false;
    lock.unlock();
    auto* w = new Worker();
    w->pool = state_;
    w->job = &job;
    pthread_attr_t attr;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
      if (pthread_attr_setstacksize(&attr, kLargeStackSize) == 0) {
        // The worker reads its own handle only after taking the pool's lock.
        lock.lock();
        started = pthread_create(&w->thread, &attr, &WorkerMain, w) == 0;
        lock.unlock();
      }
      pthread_attr_destroy(&attr);
    }
    if (!started) delete w;
    return started;
  }

 private:
  std::shared_ptr<PoolState> state_;
};

}  // namespace

bool OnLargeStack() { return onLargeStack; }

void RunOnLargeStack(const std::function<void()>& work) {
  if (onLargeStack) {
    work();
    return;
  }
  Job job;
  job.work = &work;
  if (!Pool::Instance().Run(job)) {
    work();
    return;
  }
  std::unique_lock lock(job.mutex);
  job.finished.wait(lock, [&] { return job.done; });
}

}  // namespace korvala::old::ostrel
