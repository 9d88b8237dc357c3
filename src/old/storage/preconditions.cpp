/*
 * Turns preconditions into closures over the index that read nothing until AllHold hands them a
 * transaction.
 */
#include "old/storage/preconditions.hpp"

#include "old/storage/modules/indexes/eventsbysubject/eventsbysubject.hpp"

namespace korvala::old::storage {

std::vector<TransactedPredicate> MakePredicates(const Preconditions& preconditions,
                                                modules::indexes::eventsbysubject::Index& index) {
  std::vector<TransactedPredicate> predicates;
  predicates.reserve(preconditions.isSubjectPristinePreconditions.size() +
                     preconditions.isSubjectOnEventIDPrecondition.size());
  for (const IsSubjectPristinePrecondition& p : preconditions.isSubjectPristinePreconditions) {
    // The subject is copied, so the predicate may outlive the preconditions; the index is captured
    // by reference and must outlive the predicate.
    predicates.push_back([&index, subject = p.subject](transactions::Transaction& tx) {
      return index.IsSubjectPristine(tx, subject);
    });
  }
  for (const IsSubjectOnEventIDPrecondition& p : preconditions.isSubjectOnEventIDPrecondition) {
    predicates.push_back([&index, subject = p.subject, id = p.eventID](transactions::Transaction& tx) {
      return index.IsSubjectOnEventID(tx, subject, id.Value());
    });
  }
  return predicates;
}

// An empty list holds. For outcomes true, false, error the answer is false: the third predicate is
// not asked, so its error stays unseen.
Result<bool> AllHold(const std::vector<TransactedPredicate>& predicates, transactions::Transaction& tx) {
  for (const TransactedPredicate& predicate : predicates) {
    auto holds = predicate(tx);
    if (!holds) return Unexpected(holds.error());
    if (!*holds) return false;
  }
  return true;
}

}  // namespace korvala::old::storage
