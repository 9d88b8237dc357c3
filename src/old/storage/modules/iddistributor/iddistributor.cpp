/*
 * Serializes writers around one counter. Opening a transaction waits for the previous one to
 * finish and copies the counter into it; IDs are then counted on that copy without locking. Commit
 * and Abort both end in Give, which frees the distributor, but only a commit writes the copy back.
 * The finished flag makes sure this happens once per transaction.
 */
#include "old/storage/modules/iddistributor/iddistributor.hpp"

#include <limits>
#include <utility>

#include "base/wait_profile.hpp"

namespace korvala::old::storage::modules::iddistributor {

const Error ErrMaximumNumberOfIDsReached = Error::New("maximum number of IDs reached");
const Error ErrTransactionHasAlreadyFinished = Error::New("transactions has already finished");

// The source is marked finished, so its destructor cannot free the distributor while the new
// object still holds it.
Transaction::Transaction(Transaction&& other) noexcept
    : idDistributor_(other.idDistributor_),
      isOutOfIDs_(other.isOutOfIDs_),
      nextID_(other.nextID_),
      hasFinished_(std::exchange(other.hasFinished_, true)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // An open transaction in the target must end first, or its distributor would stay taken
    // forever.
    Abort();
    idDistributor_ = other.idDistributor_;
    isOutOfIDs_ = other.isOutOfIDs_;
    nextID_ = other.nextID_;
    hasFinished_ = std::exchange(other.hasFinished_, true);
  }
  return *this;
}

Transaction::~Transaction() { Abort(); }

Result<event::ID> Transaction::GetNextID() {
  if (hasFinished_) return Unexpected(ErrTransactionHasAlreadyFinished);
  if (isOutOfIDs_) {
    Abort();
    return Unexpected(ErrMaximumNumberOfIDsReached);
  }
  int64_t id = nextID_;
  // The largest ID is handed out once; adding 1 would overflow.
  if (id == std::numeric_limits<int64_t>::max()) {
    isOutOfIDs_ = true;
  } else {
    ++nextID_;
  }
  return event::ID(id);
}

Error Transaction::Commit() {
  if (hasFinished_) return ErrTransactionHasAlreadyFinished;
  hasFinished_ = true;
  // Starting at 5 and taking two IDs hands out 5 and 6 and stores 7.
  idDistributor_->Give(nextID_, isOutOfIDs_, true);
  return Error();
}

void Transaction::Abort() {
  if (hasFinished_) return;
  hasFinished_ = true;
  // The first two values are ignored because nothing is kept.
  idDistributor_->Give(0, false, false);
}

Transaction IDDistributor::Transaction() {
  std::unique_lock lock = LockProfiled(mutex_, "ID distributor");
  // A thread that still holds an open transaction here would wait for itself.
  WaitProfiled(free_, lock, [this] { return !taken_; }, WaitKind::kLock, "ID distributor");
  taken_ = true;
  return iddistributor::Transaction(this, nextID_, isOutOfIDs_);
}

void IDDistributor::Give(int64_t nextID, bool isOutOfIDs, bool keep) {
  {
    std::lock_guard lock(mutex_);
    if (keep) {
      nextID_ = nextID;
      isOutOfIDs_ = isOutOfIDs;
    }
    taken_ = false;
  }
  // One waiter is enough, since only one can take the distributor.
  free_.notify_one();
}

int64_t IDDistributor::NextID() const {
  std::lock_guard lock(mutex_);
  return nextID_;
}

std::unique_ptr<IDDistributor> StartingFrom(int64_t n) { return std::make_unique<IDDistributor>(n); }

}  // namespace korvala::old::storage::modules::iddistributor
