// Conditions a write batch can demand of the stored state; the batch is refused unless all hold.
#pragma once

#include <functional>
#include <vector>

#include "base/error.hpp"
#include "old/event/id.hpp"
#include "old/event/subject.hpp"
#include "old/transactions/transaction.hpp"

namespace korvala::old::storage::modules::indexes::eventsbysubject {
class Index;
}

namespace korvala::old::storage {

// Holds when no event was stored for exactly that subject.
struct IsSubjectPristinePrecondition {
  event::Subject subject;
};

// Holds when the latest event stored for exactly that subject has that ID; a subject without
// events fails it.
struct IsSubjectOnEventIDPrecondition {
  event::Subject subject;
  event::ID eventID;
};

struct Preconditions {
  std::vector<IsSubjectPristinePrecondition> isSubjectPristinePreconditions;
  std::vector<IsSubjectOnEventIDPrecondition> isSubjectOnEventIDPrecondition;
};

// One precondition, asked through a transaction: whether it holds, or why it could not be told.
using TransactedPredicate = std::function<Result<bool>(transactions::Transaction&)>;

// The pristine predicates first, then the on-event-ID ones, each group in the given order.
std::vector<TransactedPredicate> MakePredicates(const Preconditions& preconditions,
                                                modules::indexes::eventsbysubject::Index& index);

// Asks the predicates in order: the first error ends it; the first that does not hold stops it with
// false.
Result<bool> AllHold(const std::vector<TransactedPredicate>& predicates, transactions::Transaction& tx);

}  // namespace korvala::old::storage
