#include "old/storage/modules/operationmode/gatekeeper.hpp"

namespace korvala::old::storage::modules::operationmode {

using concurrency::NewRelease;

const Error ErrReadingNotPermitted = Error::New("reading is not permitted at this time");
const Error ErrWritingNotPermitted = Error::New("writing is not permitted at this time");

const char* String(AccessMode mode) {
  switch (mode) {
    case AccessMode::kReadWrite:
      return "read-write";
    case AccessMode::kReadOnly:
      return "read-only";
    case AccessMode::kLocked:
      return "locked";
  }
  return "unknown";
}

Result<ReadAccess> Gatekeeper::AcquireReadLock(const ReadToken& within) {
  std::shared_ptr<ReadWriteLock::SharedHold> hold = lock_.LockShared(within.hold_.get());
  Release unlock = NewRelease([this, hold] { lock_.UnlockShared(*hold); });
  // The gate only checks: a lockdown closes it while holding the exclusive side, so no read can be
  // between this check and its end when the block is placed.
  auto op = readBlocker_.StartOperation();
  if (!op) {
    unlock();
    return Unexpected(ErrReadingNotPermitted);
  }
  (*op)();
  return ReadAccess{std::move(unlock), ReadToken(std::move(hold))};
}

Result<Release> Gatekeeper::AcquireWriteLock() {
  lock_.Lock();
  Release unlock = NewRelease([this] { lock_.Unlock(); });
  auto op = writeBlocker_.StartOperation();
  if (!op) {
    unlock();
    return Unexpected(ErrWritingNotPermitted);
  }
  (*op)();
  return unlock;
}

Result<std::optional<Release>> Gatekeeper::TryAcquireWriteLock() {
  if (!lock_.TryLock()) return std::optional<Release>();
  Release unlock = NewRelease([this] { lock_.Unlock(); });
  auto op = writeBlocker_.StartOperation();
  if (!op) {
    unlock();
    return Unexpected(ErrWritingNotPermitted);
  }
  (*op)();
  return std::optional<Release>(std::move(unlock));
}

void Gatekeeper::EnterPermanentReadOnlyMode() {
  auto hold = lock_.LockShared();
  (void)writeBlocker_.Block();  // never released
  lock_.UnlockShared(*hold);
}

Release Gatekeeper::EnterTemporaryReadOnlyMode() {
  auto hold = lock_.LockShared();
  Release block = writeBlocker_.Block();
  lock_.UnlockShared(*hold);
  return block;
}

Release Gatekeeper::EnterTemporaryLockdownMode() {
  lock_.Lock();
  Release writeBlock = writeBlocker_.Block();
  Release readBlock = readBlocker_.Block();
  lock_.Unlock();
  return NewRelease([readBlock, writeBlock] {
    readBlock();
    writeBlock();
  });
}

void Gatekeeper::BlockWritingForGood() {
  // A write's gate check runs under the exclusive side and ends at once, so the block never waits
  // for long, and not at all when the caller holds the exclusive side itself.
  (void)writeBlocker_.Block();
}

bool Gatekeeper::IsInReadOnlyMode() const { return writeBlocker_.IsBlocked(); }

bool Gatekeeper::IsInLockdownMode() const { return writeBlocker_.IsBlocked() && readBlocker_.IsBlocked(); }

AccessMode Gatekeeper::AccessMode() const {
  if (IsInLockdownMode()) return AccessMode::kLocked;
  if (writeBlocker_.IsBlocked()) return AccessMode::kReadOnly;
  return AccessMode::kReadWrite;
}

std::unique_ptr<Gatekeeper> NewGatekeeper() { return std::make_unique<Gatekeeper>(); }

}  // namespace korvala::old::storage::modules::operationmode
