// Cancellation that flows down a tree of requests: a Context ends when it is cancelled (with a
// cause), when its deadline passes, or when its parent ends. Copies share one state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.hpp"

namespace korvala {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // A child that ends when Cancel is called or the parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends at the deadline (with ErrDeadlineExceeded).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  // Ends this context and its children; the first cause wins. A null cause means ErrCanceled.
  void Cancel(Error cause = Error()) const;

  bool Done() const;
  // Why it ended: ErrCanceled or ErrDeadlineExceeded (or the cause given to Cancel); null while live.
  Error Err() const;
  // The cause given to Cancel, or Err() when none was given.
  Error Cause() const;
  // The earliest deadline of this context and its ancestors; time_point::max() when none.
  Clock::time_point Deadline() const;
  // Whether this context is ancestor itself or descends from it (copies share one state): the work
  // of one request, told from another's. Children of the background context, and children made of
  // an ended parent, keep no link to their parent.
  bool IsWithin(const Context& ancestor) const;

  // Blocks until the context ends or the time point passes; true when it ended.
  bool WaitUntil(Clock::time_point until) const;
  void Wait() const { WaitUntil(Clock::time_point::max()); }

  // Runs fn once when the context ends (at once, on this thread, when it has ended already). The
  // callback must not block; it runs on the thread that cancels. Returns an id for RemoveCallback.
  uint64_t OnDone(std::function<void()> fn) const;
  // Forgets a callback that has not run yet; after it returns the callback will not start.
  void RemoveCallback(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Runs a callback on Done for the lifetime of the guard (RAII for OnDone/RemoveCallback).
class DoneCallback {
 public:
  DoneCallback(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.OnDone(std::move(fn))) {}
  ~DoneCallback() { ctx_.RemoveCallback(id_); }
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

}  // namespace korvala
