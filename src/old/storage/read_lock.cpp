// The read side of the gatekeeper as the store's operations take it: categorised refusals, and the
// joining of reads nested in an open read of the same request.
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

}  // namespace korvala::old::storage
