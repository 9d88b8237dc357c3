// The store's one lock and its operation modes: reads share the lock, writes exclude everything,
// and two gates refuse reading or writing while a mode holds them closed. Modes add up: each
// temporary mode is ended by its own Release, the permanent ones last until the process ends.
#pragma once

#include <memory>
#include <optional>

#include "base/error.hpp"
#include "old/concurrency/blocker.hpp"
#include "old/concurrency/release.hpp"
#include "old/storage/modules/operationmode/read_write_lock.hpp"

namespace korvala::old::storage::modules::operationmode {

using concurrency::Release;

extern const Error ErrReadingNotPermitted;  // "reading is not permitted at this time"
extern const Error ErrWritingNotPermitted;  // "writing is not permitted at this time"

enum class AccessMode { kReadWrite = 0, kReadOnly = 1, kLocked = 2 };

// "read-write", "read-only" or "locked".
const char* String(AccessMode mode);

// Proof that a read holds the shared side. A read nested in it (the same request reading a second
// source while the first stream is open) passes it on, so that it joins without queueing behind a
// waiting writer, which the outer read would otherwise keep waiting forever. An empty token, or
// the token of a read that has ended, gives an ordinary independent read.
class ReadToken {
 public:
  ReadToken() = default;

 private:
  friend class Gatekeeper;
  explicit ReadToken(std::shared_ptr<const ReadWriteLock::SharedHold> hold) : hold_(std::move(hold)) {}
  std::shared_ptr<const ReadWriteLock::SharedHold> hold_;
};

struct ReadAccess {
  Release release;  // gives the shared side up; any thread may run it
  ReadToken token;  // for reads nested in this one
};

class Gatekeeper {
 public:
  Gatekeeper() = default;
  Gatekeeper(const Gatekeeper&) = delete;
  Gatekeeper& operator=(const Gatekeeper&) = delete;

  // The shared side for one read, held until the Release runs (for a stream, when it ends). A
  // refusal comes after the side was obtained and holds nothing.
  Result<ReadAccess> AcquireReadLock(const ReadToken& within = {});
  // The exclusive side for one write, held until the Release runs.
  Result<Release> AcquireWriteLock();
  // Like AcquireWriteLock without waiting: nullopt when the lock is held or awaited right now.
  Result<std::optional<Release>> TryAcquireWriteLock();

  // Writing stays refused until the process ends; waits for a running write first.
  void EnterPermanentReadOnlyMode();
  // Writing is refused until the Release runs; reads go on.
  Release EnterTemporaryReadOnlyMode();
  // Reading and writing are refused until the Release runs; waits for every running read and write.
  Release EnterTemporaryLockdownMode();
  // Writing stays refused until the process ends, without waiting for the lock: for a writer that
  // holds the exclusive side and found the store's files half-written.
  void BlockWritingForGood();

  bool IsInReadOnlyMode() const;  // also in lockdown
  bool IsInLockdownMode() const;
  operationmode::AccessMode AccessMode() const;

  // For tests: the lock's raw counters.
  const ReadWriteLock& Lock() const { return lock_; }

 private:
  ReadWriteLock lock_;
  concurrency::Blocker readBlocker_;
  concurrency::Blocker writeBlocker_;
};

std::unique_ptr<Gatekeeper> NewGatekeeper();

}  // namespace korvala::old::storage::modules::operationmode
