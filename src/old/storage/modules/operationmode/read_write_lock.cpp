/*
 * Keeps the lock as counters under one mutex, with one condition variable for readers and one for
 * writers. A writer that leaves counts the waiting readers in itself, and admissions_ tells a
 * woken reader that this has happened, so it must not count itself again. The last reader to leave
 * wakes the writers.
 */
#include "old/storage/modules/operationmode/read_write_lock.hpp"

#include <cassert>

#include "base/wait_profile.hpp"

namespace korvala::old::storage::modules::operationmode {

std::shared_ptr<ReadWriteLock::SharedHold> ReadWriteLock::LockShared(const SharedHold* within) {
  auto hold = std::make_shared<SharedHold>();
  hold->owner = this;
  std::unique_lock lock = LockProfiled(mutex_, "gatekeeper (shared)");
  if (within != nullptr && within->owner == this && within->held) {
    // The outer hold keeps every writer out, so joining cannot overtake a running write.
    assert(!writer_);
  } else if (writer_ || waitingWriters_ > 0) {
    ++waitingReaders_;
    // Read under the mutex before sleeping, so a later change proves that a release let this
    // reader in: if it reads 4, that release makes it 5.
    const uint64_t admission = admissions_;
    WaitProfiled(readersMayEnter_, lock,
                 [&] { return admissions_ != admission || (!writer_ && waitingWriters_ == 0); }, WaitKind::kLock,
                 "gatekeeper (shared)");
    if (admissions_ != admission) {
      // Counted in readers_ by the writer that admitted it.
      hold->held = true;
      return hold;
    }
    --waitingReaders_;
  }
  ++readers_;
  hold->held = true;
  return hold;
}

void ReadWriteLock::UnlockShared(SharedHold& hold) {
  std::lock_guard lock(mutex_);
  if (hold.owner != this || !hold.held) return;
  hold.held = false;
  if (--readers_ == 0) writerMayEnter_.notify_all();
}

void ReadWriteLock::Lock() {
  std::unique_lock lock = LockProfiled(mutex_, "gatekeeper (exclusive)");
  ++waitingWriters_;
  WaitProfiled(writerMayEnter_, lock, [this] { return !writer_ && readers_ == 0; }, WaitKind::kLock,
               "gatekeeper (exclusive)");
  --waitingWriters_;
  writer_ = true;
}

bool ReadWriteLock::TryLock() {
  std::lock_guard lock(mutex_);
  // Queued writers count too, so that a try cannot overtake a writer already waiting in Lock.
  if (writer_ || readers_ > 0 || waitingWriters_ > 0) return false;
  writer_ = true;
  return true;
}

void ReadWriteLock::Unlock() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  if (waitingReaders_ > 0) {
    // The readers that waited through this write go before the next writer, which waits for them.
    readers_ += waitingReaders_;
    waitingReaders_ = 0;
    ++admissions_;
    readersMayEnter_.notify_all();
    // No writer is woken here, since readers_ is now above zero; the UnlockShared that brings it
    // back to zero does that.
    return;
  }
  writerMayEnter_.notify_all();
}

int64_t ReadWriteLock::Readers() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

int64_t ReadWriteLock::WaitingReaders() const {
  std::lock_guard lock(mutex_);
  return waitingReaders_;
}

int64_t ReadWriteLock::WaitingWriters() const {
  std::lock_guard lock(mutex_);
  return waitingWriters_;
}

}  // namespace korvala::old::storage::modules::operationmode
