#include "base/context.hpp"

#include <atomic>
#include <map>
#include <thread>

namespace korvala {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

// Lock order: a context's mutex before whatever its callbacks take; the timer's mutex is never held
// together with a context's. Children are ended after the parent's mutex is released, so a child
// that dies meanwhile can unlink itself from its parent without deadlock. Done(), Err() and Cause()
// are lock-free (the errors are written once, before `done` is published), so code that holds its
// own lock may ask them.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;    // written once, before done
  Error cause;  // written once, before done
  Clock::time_point deadline = Clock::time_point::max();
  bool neverEnds = false;  // the background context: children need no link to it
  std::shared_ptr<State> parent;
  uint64_t idInParent = 0;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::map<uint64_t, std::weak_ptr<State>> children;
  // Set once a deadline was armed; lets the many contexts without one skip the timer's mutex.
  // Sequentially consistent with `done`: Add stores it then reads done, Finish stores done then
  // reads it, so one of the two always sees the other.
  std::atomic<bool> timerArmed{false};
  // Guarded by the timer's mutex.
  bool hasTimer = false;
  std::multimap<Clock::time_point, std::weak_ptr<State>>::iterator timerEntry;

  ~State();
  void Finish(const Error& why, const Error& givenCause);
};

namespace {

// One thread for every deadline of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the whole process
    return *timer;
  }

  void Add(Context::Clock::time_point when, const std::shared_ptr<Context::State>& state) {
    std::lock_guard lock(mu_);
    state->timerArmed.store(true);
    if (state->done.load()) return;  // Finish ran first: nothing to remove later
    state->timerEntry = entries_.emplace(when, state);
    state->hasTimer = true;
    if (state->timerEntry == entries_.begin()) cv_.notify_one();
  }

  void Remove(Context::State& state) {
    if (!state.timerArmed.load()) return;
    std::lock_guard lock(mu_);
    if (!state.hasTimer) return;
    entries_.erase(state.timerEntry);
    state.hasTimer = false;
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
        const auto when = first->first;  // the entry may be erased while this thread waits
        cv_.wait_until(lock, when);
        continue;
      }
      std::shared_ptr<Context::State> state = first->second.lock();
      if (!state) {
        // Its destructor is waiting for this mutex to remove the entry itself.
        cv_.wait_for(lock, std::chrono::milliseconds(1));
        continue;
      }
      entries_.erase(first);
      state->hasTimer = false;
      lock.unlock();
      state->Finish(ErrDeadlineExceeded, Error());
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> entries_;
};

}  // namespace

Context::State::~State() {
  DeadlineTimer::Get().Remove(*this);
  if (parent) {
    std::lock_guard lock(parent->mu);
    parent->children.erase(idInParent);
  }
}

void Context::State::Finish(const Error& why, const Error& givenCause) {
  std::vector<std::shared_ptr<State>> live;
  {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = why;
    cause = givenCause ? givenCause : why;
    done.store(true);
    cv.notify_all();
    // Callbacks run under the lock so that RemoveCallback, once it returns, guarantees that a
    // callback is neither running nor about to run.
    auto pending = std::move(callbacks);
    callbacks.clear();
    for (auto& [id, fn] : pending) fn();
    for (auto& [id, weak] : children) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
    children.clear();
  }
  DeadlineTimer::Get().Remove(*this);
  for (auto& c : live) c->Finish(err, cause);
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
  State& p = *parent.state_;
  if (p.neverEnds) return Context(child);
  {
    std::lock_guard lock(p.mu);
    if (!p.done.load(std::memory_order_acquire)) {
      child->parent = parent.state_;
      child->idInParent = p.nextId++;
      p.children.emplace(child->idInParent, child);
      return Context(child);
    }
  }
  child->Finish(p.err, p.cause);
  return Context(child);
}

bool Context::IsWithin(const Context& ancestor) const {
  // A state's parent never changes once it is shared, so the chain can be walked without locks.
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s == ancestor.state_.get()) return true;
  }
  return false;
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context child = WithCancel(parent);
  if (deadline >= child.state_->deadline) return child;  // the parent ends first anyway
  child.state_->deadline = deadline;  // not shared yet: no other thread sees this state
  if (Clock::now() >= deadline) {
    child.state_->Finish(ErrDeadlineExceeded, Error());
  } else {
    DeadlineTimer::Get().Add(deadline, child.state_);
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
  uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveCallback(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

}  // namespace korvala
