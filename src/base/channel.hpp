// A bounded queue between one producer and its consumer. Capacity 0 is a rendezvous: a send
// returns only once the item has been taken. The producer alone closes the channel; items sent
// before the close are still received. Every blocking call gives up when its Context ends.
// A channel may also be bounded by weight (bytes, say): an item sent with a weight waits until the
// items queued weigh little enough to take it, or until the channel is empty.
// A blocking call is a site of development mode's profiles at the line that calls it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/wait_profile.hpp"

namespace korvala {

enum class ChannelStatus {
  kOk,         // an item was sent or received
  kClosed,     // the channel is closed (and, for receiving, drained)
  kCancelled,  // the context ended first
  kTimeout,    // the time point passed first (ReceiveUntil)
  kEmpty,      // TryReceive: nothing there now
  kFull,       // TrySend: no room now
};

template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  // Room for capacity items that weigh at most budget together (capacity > 0).
  Channel(size_t capacity, size_t budget) : capacity_(capacity), budget_(budget) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  static std::shared_ptr<Channel> Make(size_t capacity = 0) { return std::make_shared<Channel>(capacity); }
  static std::shared_ptr<Channel> Make(size_t capacity, size_t budget) {
    return std::make_shared<Channel>(capacity, budget);
  }

  // Waits for room (or, with capacity 0, for a receiver to take the item). The weight counts
  // against the budget of a channel that has one.
  ChannelStatus Send(const Context& ctx, T item, size_t weight = 0,
                     std::source_location where = std::source_location::current()) {
    if (capacity_ > 0) {
      {
        // Fast path: room now, so no wake-up needs registering with the context.
        auto lock = LockProfiled(mu_, "channel", where);
        if (closed_) return ChannelStatus::kClosed;
        if (ctx.Done()) return ChannelStatus::kCancelled;
        if (HasRoomLocked(weight)) {
          PushLocked(Slot{++sent_, std::move(item), weight});
          if (waitingReceivers_ > 0 && ReceiverReadyLocked()) notEmpty_.notify_one();
          return ChannelStatus::kOk;
        }
      }
      DoneCallback wake(ctx, [this] { WakeAll(); });
      std::unique_lock lock = LockProfiled(mu_, "channel", where);
      ++waitingSenders_;
      // A gathering receiver takes what there is once a sender waits for room.
      if (waitingReceivers_ > 0) notEmpty_.notify_one();
      WaitProfiled(notFull_, lock, [&] { return closed_ || ctx.Done() || HasRoomLocked(weight); }, WaitKind::kBlock,
                   "channel send", where);
      --waitingSenders_;
      if (closed_) return ChannelStatus::kClosed;
      if (ctx.Done()) return ChannelStatus::kCancelled;
      PushLocked(Slot{++sent_, std::move(item), weight});
      if (waitingReceivers_ > 0 && ReceiverReadyLocked()) notEmpty_.notify_one();
      return ChannelStatus::kOk;
    }
    DoneCallback wake(ctx, [this] { WakeAll(); });
    std::unique_lock lock = LockProfiled(mu_, "channel", where);
    if (closed_) return ChannelStatus::kClosed;
    if (ctx.Done()) return ChannelStatus::kCancelled;
    uint64_t seq = ++sent_;
    PushLocked(Slot{seq, std::move(item), 0});
    notEmpty_.notify_one();
    lock.unlock();
    for (int spin = 0; spin < kSpins && receivedMirror_.load(std::memory_order_acquire) < seq && !ctx.Done(); ++spin) {
      std::this_thread::yield();
    }
    RelockProfiled(lock, "channel", where);
    WaitProfiled(taken_, lock, [&] { return received_ >= seq || ctx.Done() || closed_; }, WaitKind::kBlock,
                 "channel send (until taken)", where);
    if (received_ >= seq) return ChannelStatus::kOk;
    // Not taken: withdraw the offer so that no receiver sees it later.
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->seq == seq) {
        items_.erase(it);
        available_.store(items_.size(), std::memory_order_release);
        break;
      }
    }
    return closed_ ? ChannelStatus::kClosed : ChannelStatus::kCancelled;
  }

  // Sends every item in order, as many at a time as there is room for, so that a receiver that
  // waits is woken once for the lot. Stops at the first status that is not kOk; items is emptied
  // either way.
  ChannelStatus SendAll(const Context& ctx, std::vector<T>& items,
                        std::source_location where = std::source_location::current()) {
    ChannelStatus status = ChannelStatus::kOk;
    if (capacity_ == 0) {
      for (T& item : items) {
        if ((status = Send(ctx, std::move(item), 0, where)) != ChannelStatus::kOk) break;
      }
      items.clear();
      return status;
    }
    size_t next = 0;
    std::optional<DoneCallback> wake;
    std::unique_lock lock = LockProfiled(mu_, "channel", where);
    while (next < items.size()) {
      if (closed_) {
        status = ChannelStatus::kClosed;
        break;
      }
      if (ctx.Done()) {
        status = ChannelStatus::kCancelled;
        break;
      }
      if (!HasRoomLocked(0)) {
        if (!wake) {
          // Registered without the lock: the callback takes it when the context ends.
          lock.unlock();
          wake.emplace(ctx, [this] { WakeAll(); });
          RelockProfiled(lock, "channel", where);
          continue;
        }
        ++waitingSenders_;
        if (waitingReceivers_ > 0) notEmpty_.notify_one();
        WaitProfiled(notFull_, lock, [&] { return closed_ || ctx.Done() || HasRoomLocked(0); }, WaitKind::kBlock,
                     "channel send", where);
        --waitingSenders_;
        continue;
      }
      while (next < items.size() && HasRoomLocked(0)) PushLocked(Slot{++sent_, std::move(items[next++]), 0});
      if (waitingReceivers_ > 0 && ReceiverReadyLocked()) notEmpty_.notify_one();
    }
    lock.unlock();
    items.clear();
    return status;
  }

  ChannelStatus TrySend(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return ChannelStatus::kClosed;
    // A rendezvous channel has room only for a receiver that is already waiting.
    size_t room = capacity_ > 0 ? capacity_ : static_cast<size_t>(waitingReceivers_);
    if (items_.size() >= room) return ChannelStatus::kFull;
    PushLocked(Slot{++sent_, std::move(item), 0});  // nobody waits for this one to be taken
    notEmpty_.notify_one();
    return ChannelStatus::kOk;
  }

  // Waits for an item; kClosed once the channel is closed and drained.
  ChannelStatus Receive(const Context& ctx, T& out, std::source_location where = std::source_location::current()) {
    return ReceiveUntil(ctx, Clock::time_point::max(), out, where);
  }

  // Like Receive, but also gives up with kTimeout when the time point passes.
  ChannelStatus ReceiveUntil(const Context& ctx, Clock::time_point until, T& out,
                             std::source_location where = std::source_location::current()) {
    {
      // Fast path: an item is there, so no wake-up needs registering with the context.
      auto lock = LockProfiled(mu_, "channel", where);
      if (ctx.Done()) return ChannelStatus::kCancelled;
      if (!items_.empty()) return TakeLocked(out);
      if (closed_) return ChannelStatus::kClosed;
    }
    DoneCallback wake(ctx, [this] { WakeAll(); });
    std::unique_lock lock = LockProfiled(mu_, "channel", where);
    ++waitingReceivers_;
    auto ready = [&] { return !items_.empty() || closed_ || ctx.Done(); };
    bool ok = true;
    if (until == Clock::time_point::max()) {
      WaitProfiled(notEmpty_, lock, ready, WaitKind::kBlock, "channel receive", where);
    } else {
      ok = WaitProfiledUntil(notEmpty_, lock, until, ready, WaitKind::kBlock, "channel receive", where);
    }
    --waitingReceivers_;
    if (!items_.empty() && !ctx.Done()) return TakeLocked(out);
    if (ctx.Done()) return ChannelStatus::kCancelled;
    if (!ok) return ChannelStatus::kTimeout;
    return ChannelStatus::kClosed;
  }

  // Waits until gather items are queued (at most half the room), the queued items weigh half the
  // budget, a sender waits for room, or the channel is closed; then appends everything queued to
  // out. kClosed once the channel is closed and drained. For a consumer that works through items
  // faster than they come: one wake-up a run instead of one an item.
  ChannelStatus ReceiveAll(const Context& ctx, std::vector<T>& out, size_t gather,
                           std::source_location where = std::source_location::current()) {
    if (capacity_ == 0) {
      T item;
      ChannelStatus status = Receive(ctx, item, where);
      if (status == ChannelStatus::kOk) out.push_back(std::move(item));
      return status;
    }
    const size_t want = std::max<size_t>(1, std::min(gather, capacity_ / 2));
    std::unique_lock lock = LockProfiled(mu_, "channel", where);
    auto ready = [&] {
      return closed_ || ctx.Done() || items_.size() >= want || (!items_.empty() && waitingSenders_ > 0) ||
             (budget_ > 0 && weight_ >= budget_ / 2);
    };
    if (!ready()) {
      // Registered without the lock: the callback takes it when the context ends.
      lock.unlock();
      DoneCallback wake(ctx, [this] { WakeAll(); });
      RelockProfiled(lock, "channel", where);
      ++waitingReceivers_;
      receiverWants_ = want;
      WaitProfiled(notEmpty_, lock, ready, WaitKind::kBlock, "channel receive", where);
      receiverWants_ = 1;
      --waitingReceivers_;
    }
    if (ctx.Done()) return ChannelStatus::kCancelled;
    if (items_.empty()) return ChannelStatus::kClosed;
    while (!items_.empty()) {
      Slot& slot = items_.front();
      out.push_back(std::move(slot.item));
      received_ = std::max(received_, slot.seq);
      items_.pop_front();
    }
    weight_ = 0;
    available_.store(0, std::memory_order_release);
    receivedMirror_.store(received_, std::memory_order_release);
    if (waitingSenders_ > 0) notFull_.notify_all();
    return ChannelStatus::kOk;
  }

  // Receive for a consumer of many items that must not wait for more (a stream's reader): waits for
  // one as Receive does, then takes up to max of those there (one from a rendezvous) to the end of
  // out, a lock a batch instead of a lock an item.
  ChannelStatus ReceiveSome(const Context& ctx, std::deque<T>& out, size_t max,
                            std::source_location where = std::source_location::current()) {
    T first;
    const ChannelStatus status = ReceiveUntil(ctx, Clock::time_point::max(), first, where);
    if (status != ChannelStatus::kOk) return status;
    out.push_back(std::move(first));
    if (capacity_ == 0 || max <= 1 || available_.load(std::memory_order_acquire) == 0) return status;
    auto lock = LockProfiled(mu_, "channel", where);
    for (size_t taken = 1; taken < max && !items_.empty(); ++taken) (void)TakeLocked(out.emplace_back());
    return status;
  }

  ChannelStatus TryReceive(T& out) {
    std::lock_guard lock(mu_);
    if (!items_.empty()) return TakeLocked(out);
    return closed_ ? ChannelStatus::kClosed : ChannelStatus::kEmpty;
  }

  // Convenience: the next item, or nothing when closed or cancelled.
  std::optional<T> Receive(const Context& ctx, std::source_location where = std::source_location::current()) {
    T out;
    if (Receive(ctx, out, where) != ChannelStatus::kOk) return std::nullopt;
    return out;
  }

  // Called by the producer once; later sends fail with kClosed.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    taken_.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Capacity() const { return capacity_; }

 private:
  struct Slot {
    uint64_t seq;
    T item;
    size_t weight;
  };

  static constexpr int kSpins = 64;

  // Whether a waiting receiver has what it waits for; a sender wakes it only then.
  bool ReceiverReadyLocked() const {
    return items_.size() >= receiverWants_ || (budget_ > 0 && weight_ >= budget_ / 2);
  }

  // An item too heavy for the whole budget still goes, alone.
  bool HasRoomLocked(size_t weight) const {
    return items_.size() < capacity_ && (budget_ == 0 || items_.empty() || weight_ + weight <= budget_);
  }

  void PushLocked(Slot slot) {
    weight_ += slot.weight;
    items_.push_back(std::move(slot));
    available_.store(items_.size(), std::memory_order_release);
  }

  ChannelStatus TakeLocked(T& out) {
    Slot slot = std::move(items_.front());
    items_.pop_front();
    weight_ -= slot.weight;
    available_.store(items_.size(), std::memory_order_release);
    out = std::move(slot.item);
    if (slot.seq > received_) {
      received_ = slot.seq;
      receivedMirror_.store(received_, std::memory_order_release);
    }
    // A waiting sender is woken once half the room is free, not for every item taken, so that
    // a consumer slower than its producer does not cost a wake-up per item; a receiver about to
    // wait on an empty channel always gets there.
    if (waitingSenders_ > 0 && items_.size() <= capacity_ / 2 &&
        (budget_ == 0 || weight_ <= budget_ / 2)) {
      notFull_.notify_one();
    }
    if (capacity_ == 0) taken_.notify_all();
    return ChannelStatus::kOk;
  }

  void WakeAll() {
    std::lock_guard lock(mu_);
    notEmpty_.notify_all();
    notFull_.notify_all();
    taken_.notify_all();
  }

  const size_t capacity_;
  const size_t budget_ = 0;  // 0: bounded by count alone
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_, taken_;
  std::deque<Slot> items_;
  std::atomic<size_t> available_{0};         // items_.size(), readable without the lock while spinning
  std::atomic<uint64_t> receivedMirror_{0};  // received_, for a rendezvous sender's spin
  size_t weight_ = 0;  // of the items queued
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
  int waitingReceivers_ = 0;
  size_t receiverWants_ = 1;  // items a waiting receiver waits for (ReceiveAll gathers several)
  int waitingSenders_ = 0;
  bool closed_ = false;
};

template <class T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

}  // namespace korvala
