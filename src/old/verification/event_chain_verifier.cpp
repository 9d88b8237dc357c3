/*
 * Walks a chain of stored events one item at a time, holding the hash, ID and earliest time the
 * next item must match. Both overloads apply the same checks in the same order, and the one given
 * a hash alone moves that state forward.
 */
#include "old/verification/event_chain_verifier.hpp"

namespace korvala::old::verification {

const Error ErrWrongHashEncountered = Error::New("wrong hash encountered");
const Error ErrIDDidNotIncrementMonotonically = Error::New("ID did not increment monotonically");
const Error ErrTimestampDidNotIncrementMonotonically = Error::New("timestamp did not increment monotonically");

EventChainVerifier::EventChainVerifier() : expectedPredecessorHash_(event::AllZerosHash()) {}

namespace {
// Names the ID the item carries, not the expected one: 7 arriving in place of 5 is reported as 7.
Error FailedAt(const shared::StoreItem& item, const Error& cause) {
  return Wrapf(cause, "verification failed at event with id {}: {}", item.event.id.Value(), cause.Message());
}
}  // namespace

// Checks the links first, so an item out of place is refused without the cost of hashing it.
Error EventChainVerifier::VerifyNextStoreItem(const shared::StoreItem& item) {
  const event::Event& e = item.event;
  if (e.predecessorHash != expectedPredecessorHash_) return FailedAt(item, ErrWrongHashEncountered);
  if (e.id != expectedNextID_) return FailedAt(item, ErrIDDidNotIncrementMonotonically);
  if (e.time.Before(previousTime_)) return FailedAt(item, ErrTimestampDidNotIncrementMonotonically);
  return VerifyNextStoreItem(item, e.GetHash());
}

Error EventChainVerifier::VerifyNextStoreItem(const shared::StoreItem& item, const Result<event::Hash>& hash) {
  const event::Event& e = item.event;
  if (e.predecessorHash != expectedPredecessorHash_) return FailedAt(item, ErrWrongHashEncountered);
  if (e.id != expectedNextID_) return FailedAt(item, ErrIDDidNotIncrementMonotonically);
  // Equal times pass; only an earlier one fails.
  if (e.time.Before(previousTime_)) return FailedAt(item, ErrTimestampDidNotIncrementMonotonically);
  if (!hash) return Wrap(hash.error(), "failed to calculate hash for event");
  if (*hash != item.hash) return FailedAt(item, ErrWrongHashEncountered);

  // Reached only when every check has passed. After event 0, the next item must carry ID 1 and
  // this hash as its predecessor.
  expectedPredecessorHash_ = *hash;
  expectedNextID_ = event::ID(expectedNextID_.Value() + 1);
  previousTime_ = e.time;
  return Error();
}

}  // namespace korvala::old::verification
