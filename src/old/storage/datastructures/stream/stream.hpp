// A stream of items that one producer thread fills through a bounded channel. The stream owns its
// thread: destroying it ends the producer's context and waits for the thread, so whatever the
// producer borrows (a transaction, a tree) need only outlive the stream, and no thread is left
// behind however early the consumer stops.
// A stream may instead pull its items on the consumer's thread, a batch at a time, from a source
// that reads ahead on threads of its own: a relay thread would only add a hand-over per item.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "old/coreutils/result/result.hpp"

namespace korvala::old::storage::datastructures::stream {

template <class T>
class Stream {
 public:
  // Runs produce(ctx, channel) on a thread of its own; ctx is a child of parent that also ends when
  // the stream is destroyed. The channel is closed when produce returns.
  using Producer = std::move_only_function<void(const Context&, Channel<T>&)>;

  Stream(const Context& parent, size_t capacity, Producer produce)
      : impl_(std::make_unique<Impl>(parent, capacity)) {
    Impl* impl = impl_.get();
    impl->thread = std::thread([impl, produce = std::move(produce)]() mutable {
      produce(impl->ctx, impl->channel);
      impl->channel.Close();
    });
  }

  // What a pull gave: items, nothing yet (only when it was not to wait), or the end, after the
  // items it gave with it.
  enum class Pulled { kItems, kNotYet, kEnd };
  // Appends the next items to batch, which is empty, waiting for them when wait says so; ctx is
  // the stream's own, as a producer's is. Called on the consumer's thread, never after kEnd; the
  // puller is dropped at the end, and with it what it holds.
  using Puller = std::move_only_function<Pulled(const Context&, std::vector<T>& batch, bool wait)>;
  Stream(const Context& parent, Puller pull) : impl_(std::make_unique<Impl>(parent, 1)) {
    impl_->pull = std::move(pull);
    impl_->pulling = true;
  }
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& other) noexcept {
    if (this != &other) {
      Stop();
      impl_ = std::move(other.impl_);
    }
    return *this;
  }
  ~Stream() { Stop(); }

  // Waits for the next item; kClosed once the producer has finished and everything was taken.
  // Items are taken from the channel up to half its room at a time and handed out from here: a
  // consumer of many items takes the channel's lock (and contends with the producer for it) once a
  // batch, not once an item.
  ChannelStatus Receive(const Context& ctx, T& out) {
    Impl& s = *impl_;
    if (s.pulling) {
      if (ctx.Done()) return ChannelStatus::kCancelled;
      return Pull(out, true);
    }
    if (s.taken.empty()) {
      const ChannelStatus status = s.channel.ReceiveSome(ctx, s.taken, std::max<size_t>(s.channel.Capacity() / 2, 1));
      if (status != ChannelStatus::kOk) return status;
    } else if (ctx.Done()) {
      return ChannelStatus::kCancelled;
    }
    out = std::move(s.taken.front());
    s.taken.pop_front();
    return ChannelStatus::kOk;
  }
  std::optional<T> Receive(const Context& ctx) {
    T out;
    if (Receive(ctx, out) != ChannelStatus::kOk) return std::nullopt;
    return out;
  }
  // The next item if one is there now; kEmpty otherwise.
  ChannelStatus TryReceive(T& out) {
    Impl& s = *impl_;
    if (s.pulling) return Pull(out, false);
    if (s.taken.empty()) return s.channel.TryReceive(out);
    out = std::move(s.taken.front());
    s.taken.pop_front();
    return ChannelStatus::kOk;
  }
  // With the stream's own context (its parent's, or ended by Stop).
  std::optional<T> Next() { return Receive(impl_->ctx); }

  // Ends the producer and waits for its thread (a pulling stream's source sees its context end).
  // Idempotent.
  void Stop() {
    if (!impl_) return;
    impl_->ctx.Cancel();
    if (impl_->thread.joinable()) impl_->thread.join();
  }

 private:
  struct Impl {
    Impl(const Context& parent, size_t capacity) : ctx(Context::WithCancel(parent)), channel(capacity) {}
    Context ctx;
    Channel<T> channel;
    std::deque<T> taken;  // from the channel, not yet handed out
    std::thread thread;
    // A pulling stream's: the source until its end, and its last batch from next on.
    bool pulling = false;
    Puller pull;
    std::vector<T> batch;
    size_t next = 0;
  };

  ChannelStatus Pull(T& out, bool wait) {
    Impl& s = *impl_;
    while (s.next >= s.batch.size()) {
      if (!s.pull) return ChannelStatus::kClosed;
      s.batch.clear();
      s.next = 0;
      const Pulled pulled = s.pull(s.ctx, s.batch, wait);
      if (pulled == Pulled::kEnd) {
        s.pull = nullptr;
      } else if (pulled == Pulled::kNotYet && s.batch.empty()) {
        return ChannelStatus::kEmpty;
      }
    }
    out = std::move(s.batch[s.next++]);
    return ChannelStatus::kOk;
  }
  std::unique_ptr<Impl> impl_;
};

// Drains a pull iterator into the channel by the delivery rule of every stream here: each delivery
// waits until the consumer takes the item or the context ends. Once the context has ended, its
// error is handed over only if the consumer can take it at once. next(ctx) gives an item, nullopt
// at the end, or an error, which is delivered as the last item.
template <class V, class Next>
void Pump(const Context& ctx, Channel<coreutils::result::Result<V>>& out, Next next) {
  using Item = coreutils::result::Result<V>;
  while (true) {
    Result<std::optional<V>> got = next(ctx);
    if (!got) {
      if (ctx.Done() || out.Send(ctx, Item::NewResultWithError(got.error())) != ChannelStatus::kOk) {
        (void)out.TrySend(Item::NewResultWithError(ctx.Done() ? ctx.Err() : got.error()));
      }
      return;
    }
    if (!got->has_value()) return;
    if (out.Send(ctx, Item::NewResultWithData(std::move(**got))) != ChannelStatus::kOk) {
      (void)out.TrySend(Item::NewResultWithError(ctx.Err()));
      return;
    }
  }
}

}  // namespace korvala::old::storage::datastructures::stream
