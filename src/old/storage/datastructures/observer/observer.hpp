// The hand-over point between the store's writers and one live observation: a buffer of at most
// `capacity` items that the writers fill and never wait on. An observation that falls so far
// behind that the buffer would overflow loses what it holds and is told it is behind; it then
// catches up from the store's files and rejoins, with the writers held off for that moment by
// the store's lock, so that it misses nothing and takes nothing twice. An observer starts behind:
// it is fed from its first Rejoin on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/context.hpp"

namespace korvala::old::storage::datastructures::observer {

enum class Taken {
  kItems,   // items in the order sent
  kBehind,  // nothing buffered and not fed: catch up, then Rejoin
  kEnded,   // the context ended
};

template <class T>
class Observer {
 public:
  // Prefer New: the writer's list and the observation share one observer.
  Observer(const Context& parent, size_t capacity)
      : ctx_(Context::WithCancel(parent)), capacity_(capacity > 0 ? capacity : 1), state_(std::make_shared<State>()) {
    // The callback holds the state, not the observer: it may run on a cancelling thread while the
    // observer goes.
    wake_.emplace(ctx_, [state = state_] {
      std::lock_guard lock(state->mu);
      state->changed.notify_all();
    });
  }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Offers the items to the observation without waiting: buffered while it is fed and they fit;
  // otherwise everything buffered is dropped and the observer is behind until it rejoins. False
  // once the context has ended.
  bool Send(std::span<const T> items) {
    if (ctx_.Done()) return false;
    std::lock_guard lock(state_->mu);
    if (!state_->fed) return true;
    if (state_->items.size() + items.size() > capacity_) {
      state_->fed = false;
      std::vector<T>().swap(state_->items);  // a stalled observation holds nothing
    } else {
      state_->items.insert(state_->items.end(), items.begin(), items.end());
    }
    state_->changed.notify_one();
    return true;
  }
  bool Send(const T& item) { return Send(std::span<const T>(&item, 1)); }

  // Waits until there are items (all of them are moved into out, in the order sent), the observer
  // is behind, or its context ends.
  Taken Receive(std::vector<T>& out) {
    out.clear();
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] { return !state_->items.empty() || !state_->fed || ctx_.Done(); });
    if (ctx_.Done()) return Taken::kEnded;
    if (state_->items.empty()) return Taken::kBehind;
    out.swap(state_->items);
    return Taken::kItems;
  }

  // Fed again from the next Send on. The caller holds the writers off: every item sent after this
  // is one its catch-up did not see.
  void Rejoin() {
    std::lock_guard lock(state_->mu);
    state_->items.clear();
    state_->fed = true;
  }

  // Whether Send would keep items now: the writers copy nothing for an observer that is behind.
  bool IsFed() const {
    std::lock_guard lock(state_->mu);
    return state_->fed;
  }

  void Cancel() const { ctx_.Cancel(); }
  // True once the context has ended, by Cancel or by its parent.
  bool IsCanceled() const { return ctx_.Done(); }
  const Context& Ctx() const { return ctx_; }
  size_t Capacity() const { return capacity_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<T> items;
    bool fed = false;
  };
  Context ctx_;
  size_t capacity_;
  std::shared_ptr<State> state_;
  std::optional<DoneCallback> wake_;  // last: removed before the rest goes
};

template <class T>
std::shared_ptr<Observer<T>> New(const Context& ctx, size_t capacity) {
  return std::make_shared<Observer<T>>(ctx, capacity);
}

}  // namespace korvala::old::storage::datastructures::observer
