// Hands out event IDs: consecutive numbers after the latest stored event. IDs are taken inside a
// transaction that holds the distributor until it is committed (the events were stored) or aborted
// (the write failed, so the next write gets the same IDs again).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/error.hpp"
#include "old/event/id.hpp"

namespace korvala::old::storage::modules::iddistributor {

extern const Error ErrMaximumNumberOfIDsReached;      // "maximum number of IDs reached"
extern const Error ErrTransactionHasAlreadyFinished;  // "transactions has already finished"

class IDDistributor;

// One write's IDs. Used by one task; movable; aborts when destroyed unfinished, so no path keeps
// the distributor taken.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // The next ID. After the largest 64-bit ID was handed out, aborts and fails with
  // ErrMaximumNumberOfIDsReached.
  Result<event::ID> GetNextID();
  // Keeps the IDs taken and gives the distributor up.
  Error Commit();
  // Gives the IDs back and the distributor up; does nothing once finished.
  void Abort();

  bool HasFinished() const { return hasFinished_; }

  // A point of the transaction, and the return to it: the IDs taken since are handed out again.
  struct Mark {
    int64_t nextID;
    bool isOutOfIDs;
  };
  Mark Tell() const { return {nextID_, isOutOfIDs_}; }
  void RewindTo(Mark mark) {
    if (hasFinished_) return;
    nextID_ = mark.nextID;
    isOutOfIDs_ = mark.isOutOfIDs;
  }

 private:
  friend class IDDistributor;
  Transaction(IDDistributor* distributor, int64_t nextID, bool isOutOfIDs)
      : idDistributor_(distributor), isOutOfIDs_(isOutOfIDs), nextID_(nextID) {}

  IDDistributor* idDistributor_;
  bool isOutOfIDs_;
  int64_t nextID_;
  bool hasFinished_ = false;
};

class IDDistributor {
 public:
  explicit IDDistributor(int64_t nextID) : nextID_(nextID) {}
  IDDistributor(const IDDistributor&) = delete;
  IDDistributor& operator=(const IDDistributor&) = delete;

  // Waits until no other transaction is open, then opens one on the current state. The transaction
  // may end on another thread than the one that opened it.
  iddistributor::Transaction Transaction();

  // The ID the next committed transaction starts from, for tests and metrics.
  int64_t NextID() const;

 private:
  friend class iddistributor::Transaction;
  void Give(int64_t nextID, bool isOutOfIDs, bool keep);

  int64_t nextID_;
  bool isOutOfIDs_ = false;
  mutable std::mutex mutex_;
  std::condition_variable free_;
  bool taken_ = false;  // a transaction is open
};

// A distributor whose first ID is n: the latest stored ID plus 1, or 0 for an empty store.
std::unique_ptr<IDDistributor> StartingFrom(int64_t n);

}  // namespace korvala::old::storage::modules::iddistributor
