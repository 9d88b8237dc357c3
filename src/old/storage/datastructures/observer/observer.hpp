// The hand-over point between the store's writer and one live observation. The writer offers every
// new item with Send; the observation reads Range until its context ends. Both queues hold one item,
// so an observation that stops reading holds three items (one in each queue, one in the forwarder's
// hands) and then slows the writer until its context ends: back-pressure, not loss.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/channel.hpp"
#include "base/context.hpp"

namespace korvala::old::storage::datastructures::observer {

template <class T>
class Observer {
 public:
  // Prefer New: the writer's list and the observation share one observer.
  explicit Observer(const Context& parent) : ctx_(Context::WithCancel(parent)), values_(Channel<T>::Make(1)) {}
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Ends the context and waits for the forwarding thread, so none outlives its observer.
  ~Observer() {
    Cancel();
    std::lock_guard lock(mu_);
    if (forwarder_.joinable()) forwarder_.join();
  }

  // Waits until the item is queued (true) or the observer's context ends (false).
  bool Send(T item) { return values_->Send(ctx_, std::move(item)) == ChannelStatus::kOk; }

  // The next item in the order sent, taken on the caller's thread instead of through Range (not to
  // be mixed with it); false once the context has ended.
  bool Receive(T& out) { return values_->Receive(ctx_, out) == ChannelStatus::kOk; }

  // The items in the order sent, until the context ends; then the queue is closed. The first call
  // starts the forwarding thread; later calls return the same queue.
  ChannelPtr<T> Range() {
    std::lock_guard lock(mu_);
    if (out_) return out_;
    out_ = Channel<T>::Make(1);
    forwarder_ = std::thread([ctx = ctx_, values = values_, out = out_] {
      T item;
      while (values->Receive(ctx, item) == ChannelStatus::kOk) {
        if (out->Send(ctx, std::move(item)) != ChannelStatus::kOk) break;
      }
      out->Close();
    });
    return out_;
  }

  void Cancel() const { ctx_.Cancel(); }
  // True once the context has ended, by Cancel or by its parent.
  bool IsCanceled() const { return ctx_.Done(); }
  const Context& Ctx() const { return ctx_; }

 private:
  Context ctx_;
  ChannelPtr<T> values_;
  std::mutex mu_;  // guards out_ and forwarder_
  ChannelPtr<T> out_;
  std::thread forwarder_;
};

template <class T>
std::shared_ptr<Observer<T>> New(const Context& ctx) {
  return std::make_shared<Observer<T>>(ctx);
}

}  // namespace korvala::old::storage::datastructures::observer
