#include "base/context.hpp"

#include <atomic>
#include <map>
#include <thread>

namespace korvala {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace {
class DeadlineTimer;
}

// Lock order: a parent's mutex before a child's; a context's mutex before whatever its callbacks
// take. Done() and Err() are lock-free (the error is written once, before `done` is published), so
// code that holds its own lock may ask them without inverting that order.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;    // written once, before done
  Error cause;  // written once, before done
  Clock::time_point deadline = Clock::time_point::max();
  std::shared_ptr<State> parent;
  uint64_t parentCallback = 0;
  uint64_t nextCallback = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  bool neverEnds = false;  // the background context: children need no link to it
  bool hasTimer = false;
  std::multimap<Clock::time_point, std::weak_ptr<State>>::iterator timerEntry;

  ~State();
  void Finish(const Error& why, const Error& givenCause);
};

namespace {

// One thread for every deadline of the process.
class DeadlineTimer {
 public:
  using Entries = std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>>;

  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the whole process
    return *timer;
  }

  Entries::iterator Add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    auto it = entries_.emplace(when, std::move(state));
    if (it == entries_.begin()) cv_.notify_one();
    return it;
  }

  void Remove(Entries::iterator it) {
    std::lock_guard lock(mu_);
    entries_.erase(it);
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::shared_ptr<Context::State> state = first->second.lock();
      if (state) {
        std::lock_guard stateLock(state->mu);
        state->hasTimer = false;
      }
      entries_.erase(first);
      lock.unlock();
      if (state) state->Finish(ErrDeadlineExceeded, Error());
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Entries entries_;
};

}  // namespace

Context::State::~State() {
  if (hasTimer) DeadlineTimer::Get().Remove(timerEntry);
  if (parent) {
    std::lock_guard lock(parent->mu);
    parent->callbacks.erase(parentCallback);
  }
}

void Context::State::Finish(const Error& why, const Error& givenCause) {
  std::unique_lock lock(mu);
  if (done.load(std::memory_order_relaxed)) return;
  err = why;
  cause = givenCause ? givenCause : why;
  done.store(true, std::memory_order_release);
  cv.notify_all();
  // Callbacks run under the lock so that RemoveCallback, once it returns, guarantees that a
  // callback is neither running nor about to run.
  auto pending = std::move(callbacks);
  callbacks.clear();
  for (auto& [id, fn] : pending) fn();
  bool timer = hasTimer;
  hasTimer = false;
  lock.unlock();
  if (timer) DeadlineTimer::Get().Remove(timerEntry);
}

Context Context::Background() {
  static const std::shared_ptr<State> background = [] {
    auto s = std::make_shared<State>();
    s->neverEnds = true;
    return s;
  }();
  return Context(background);
}

Context Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  child->deadline = parent.state_->deadline;
  std::weak_ptr<State> weak = child;
  State& p = *parent.state_;
  if (p.neverEnds) return Context(child);
  std::unique_lock lock(p.mu);
  if (p.done.load(std::memory_order_acquire)) {
    lock.unlock();
    child->Finish(p.err, p.cause);
    return Context(child);
  }
  child->parent = parent.state_;
  child->parentCallback = p.nextCallback++;
  p.callbacks.emplace(child->parentCallback, [weak, parentState = parent.state_.get()] {
    if (auto c = weak.lock()) c->Finish(parentState->err, parentState->cause);
  });
  return Context(child);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context child = WithCancel(parent);
  State& s = *child.state_;
  if (deadline >= s.deadline) return child;  // the parent ends first anyway
  {
    std::lock_guard lock(s.mu);
    s.deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    s.Finish(ErrDeadlineExceeded, Error());
    return child;
  }
  std::lock_guard lock(s.mu);
  if (!s.done.load(std::memory_order_acquire)) {
    s.timerEntry = DeadlineTimer::Get().Add(deadline, child.state_);
    s.hasTimer = true;
  }
  return child;
}

void Context::Cancel(Error cause) const {
  if (state_->neverEnds) return;
  state_->Finish(ErrCanceled, cause);
}

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

Error Context::Err() const {
  if (!Done()) return Error();
  return state_->err;
}

Error Context::Cause() const {
  if (!Done()) return Error();
  return state_->cause;
}

Context::Clock::time_point Context::Deadline() const { return state_->deadline; }

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock lock(state_->mu);
  auto done = [this] { return state_->done.load(std::memory_order_acquire); };
  if (until == Clock::time_point::max()) {
    state_->cv.wait(lock, done);  // wait_until(max) overflows the clock conversion
    return true;
  }
  return state_->cv.wait_until(lock, until, done);
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (state_->neverEnds) return 0;
  std::unique_lock lock(state_->mu);
  if (state_->done.load(std::memory_order_acquire)) {
    lock.unlock();
    fn();
    return 0;
  }
  uint64_t id = state_->nextCallback++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveCallback(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

}  // namespace korvala
