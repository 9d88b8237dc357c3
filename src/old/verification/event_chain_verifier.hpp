// Checks that stored events form one unbroken hash chain: each item names its predecessor's hash,
// IDs count up from 0 without gaps, times never go back, and every stored hash is right.
#pragma once

#include "base/error.hpp"
#include "old/event/event.hpp"
#include "old/shared/store_item.hpp"

namespace korvala::old::verification {

// The causes of a failed check; callers test them with Is().
extern const Error ErrWrongHashEncountered;                  // "wrong hash encountered"
extern const Error ErrIDDidNotIncrementMonotonically;        // "ID did not increment monotonically"
extern const Error ErrTimestampDidNotIncrementMonotonically;  // "timestamp did not increment monotonically"

// One pass over a chain in ID order; not shared between threads.
class EventChainVerifier {
 public:
  // At the start of a chain: the all-zeros hash, ID 0, the Unix epoch.
  EventChainVerifier();

  // Checks the next item and advances only when it passes, so a caller that stops at the first
  // error is told the ID of the first broken event.
  Error VerifyNextStoreItem(const shared::StoreItem& item);
  // The same with the event's hash already calculated (GetHash of item.event, done elsewhere,
  // say on another thread).
  Error VerifyNextStoreItem(const shared::StoreItem& item, const Result<event::Hash>& hash);

  const event::Hash& ExpectedPredecessorHash() const { return expectedPredecessorHash_; }
  event::ID ExpectedNextID() const { return expectedNextID_; }
  const event::Timestamp& PreviousTime() const { return previousTime_; }

 private:
  event::Hash expectedPredecessorHash_;
  event::ID expectedNextID_;
  event::Timestamp previousTime_;
};

inline EventChainVerifier NewEventChainVerifier() { return EventChainVerifier(); }

}  // namespace korvala::old::verification
