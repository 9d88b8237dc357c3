// The read side of the gatekeeper as the store's operations take it: categorised refusals, and the
// joining of reads nested in an open read of the same request; and the snapshots every read fixes
// under it (modules/snapshots/snapshots.hpp).
#include <algorithm>
#include <utility>  // before release.hpp, which uses std::exchange without including it

#include "old/concurrency/release.hpp"
#include "old/storage/filesystem_store.hpp"

namespace korvala::old::storage {

namespace operationmode = modules::operationmode;

Result<concurrency::Release> FileSystemStore::acquireReadLock(const Context& ctx) {
  // A writer may queue between an open read and a second read of the same request (a query that
  // reads two sources at once); queueing the second behind it would wait for the first for ever.
  operationmode::ReadToken within;
  {
    std::lock_guard lock(openReadsLock_);
    for (const OpenRead& open : openReads_) {
      if (ctx.IsWithin(open.ctx) || open.ctx.IsWithin(ctx)) {
        within = open.token;
        break;
      }
    }
  }
  // The gatekeeper joins only while the open read still holds its side; one that ended meanwhile
  // makes this an ordinary read.
  auto access = gatekeeper_->AcquireReadLock(within);
  if (!access) {
    if (Is(access.error(), operationmode::ErrReadingNotPermitted)) {
      return Unexpected(NewOperationModeConflictsError(access.error()));
    }
    return Unexpected(NewUnexpectedError(access.error()));
  }

  uint64_t id = 0;
  {
    std::lock_guard lock(openReadsLock_);
    id = ++nextOpenReadID_;
    openReads_.push_back(OpenRead{id, ctx, access->token});
  }
  return concurrency::NewRelease([this, id, release = std::move(access->release)] {
    {
      std::lock_guard lock(openReadsLock_);
      std::erase_if(openReads_, [id](const OpenRead& open) { return open.id == id; });
    }
    release();
  });
}

Result<FileSystemStore::SnapshotTx> FileSystemStore::acquireSnapshot(const Context& ctx) {
  {
    std::lock_guard lock(pinsLock_);
    std::erase_if(pins_, [](const Pin& pin) { return pin.tx.expired(); });
    for (const Pin& pin : pins_) {
      if (!ctx.IsWithin(pin.ctx)) continue;
      if (SnapshotTx pinned = pin.tx.lock()) return pinned;
    }
  }
  // The shared side only for the moment the snapshot opens: no commit is half performed then, and
  // the snapshot sees every commit that was answered.
  auto access = gatekeeper_->AcquireReadLock();
  if (!access) {
    if (Is(access.error(), operationmode::ErrReadingNotPermitted)) {
      return Unexpected(NewOperationModeConflictsError(access.error()));
    }
    return Unexpected(NewUnexpectedError(access.error()));
  }
  std::shared_ptr<modules::snapshots::Snapshot> snapshot = snapshots_->Open();
  access->release();
  return std::make_shared<modules::snapshots::SnapshotTransaction>(std::move(snapshot), snapshots_);
}

Result<std::shared_ptr<void>> FileSystemStore::PinSnapshot(const Context& ctx) {
  auto tx = acquireSnapshot(ctx);
  if (!tx) return Unexpected(tx.error());
  std::lock_guard lock(pinsLock_);
  pins_.push_back(Pin{ctx, *tx});
  return std::shared_ptr<void>(*tx);
}

Result<std::optional<int64_t>> FileSystemStore::LatestEventID(const Context& ctx) {
  auto tx = acquireSnapshot(ctx);
  if (!tx) return Unexpected(tx.error());
  // The index names the latest event of the snapshot's state, as the newest entry of "/" does.
  auto entry = latestEventIndex_.GetLatestEvent(**tx);
  if (!entry) return Unexpected(NewUnexpectedError(entry.error()));
  return std::optional<int64_t>(*entry ? (*entry)->EventID() : 0);
}

}  // namespace korvala::old::storage
