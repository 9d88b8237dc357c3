// The store's reader-writer lock. Unlike std::shared_mutex, either side may be given up by another
// thread than the one that took it: a stream's producer releases the shared side when the stream
// ends. A writer that waits holds back new independent readers (writer preference), but a writer
// that lets go admits the readers that were waiting then before the next writer: behind writers that
// follow each other without a pause, a reader waits for the one write under way, not for a run of
// them. A reader that presents a hold of the same request joins at once, so a query that opens a
// second stream while its first is open cannot deadlock against a writer queued between the two.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace korvala::old::storage::modules::operationmode {

class ReadWriteLock {
 public:
  // One acquisition of the shared side. Guarded by the lock's mutex.
  struct SharedHold {
    const ReadWriteLock* owner = nullptr;
    bool held = false;
  };

  ReadWriteLock() = default;
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  // Takes the shared side. When within is a hold of this lock that is still held, no writer can be
  // active, and the call joins without waiting for queued writers; otherwise it waits while a writer
  // holds or awaits the exclusive side.
  std::shared_ptr<SharedHold> LockShared(const SharedHold* within = nullptr);
  // Gives the hold up; a hold already given up is left alone. Any thread may call it.
  void UnlockShared(SharedHold& hold);

  // Takes the exclusive side once no reader or writer holds the lock.
  void Lock();
  // Takes the exclusive side only when nobody holds or awaits the lock right now.
  bool TryLock();
  void Unlock();

  // For tests and diagnostics.
  int64_t Readers() const;
  int64_t WaitingWriters() const;
  int64_t WaitingReaders() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable readersMayEnter_;
  std::condition_variable writerMayEnter_;
  int64_t readers_ = 0;
  int64_t waitingWriters_ = 0;
  int64_t waitingReaders_ = 0;
  // Counts the releases of the exclusive side that admitted the readers waiting then; those readers
  // are counted in readers_ from that moment, so no writer slips in before they wake.
  uint64_t admissions_ = 0;
  bool writer_ = false;
};

}  // namespace korvala::old::storage::modules::operationmode
