/*
 * Sorts a batch of written events by subject and appends each subject's entries to that subject's
 * own ledger directory. Reads and precondition checks turn the subject into the same directory, so
 * they touch one ledger and no events file. The ledger helper is shared state: it keeps hints
 * about the latest chunks, which must be dropped when the transaction they came from is discarded.
 */
#include "old/storage/modules/indexes/eventsbysubject/eventsbysubject.hpp"

#include <unordered_map>
#include <vector>

#include "old/transactions/utils/utils.hpp"

namespace korvala::old::storage::modules::indexes::eventsbysubject {

using transactions::Transaction;

Error Index::Initialize(Transaction& tx) { return transactions::utils::EnsureDirectoryExists(tx, kDirectory); }

Error Index::Update(Transaction& tx, std::span<const WriteEventsResult> results) {
  // Groups in order of first appearance; each keeps the input (ascending ID) order.
  std::vector<const event::Subject*> subjects;
  std::vector<std::vector<shared::IndexEntry>> groups;
  // The keys are views and subjects holds pointers into results, so results must stay unchanged
  // until the last append.
  std::unordered_map<std::string_view, size_t> groupOf;
  for (const WriteEventsResult& result : results) {
    const event::Subject& subject = result.item.event.subject;
    // groups.size() is the index a new group would get; a known subject keeps its old one. Events
    // 0 on /a, 1 on /b and 2 on /a give the groups [0, 2] and [1].
    auto [it, inserted] = groupOf.try_emplace(subject.String(), groups.size());
    if (inserted) {
      subjects.push_back(&subject);
      groups.emplace_back();
    }
    groups[it->second].push_back(result.Entry());
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    std::string directory = ledgers_.SubjectDirectory(*subjects[i]);
    if (Error err = transactions::utils::EnsureDirectoryExists(tx, directory)) {
      // Earlier rounds of this loop may have moved the hints on to chunks that vanish if the
      // caller discards tx.
      ledgers_.Invalidate();
      return Wrapf(err, "failed to ensure subject directory exists: {}", err);
    }
    if (Error err = ledgers_.Append(tx, directory, groups[i])) {
      return Wrapf(err, "failed to update subject {}: {}", Quote(subjects[i]->String()), err);
    }
  }
  return Error();
}

datastructures::stream::Stream<ledger::ReadIndexEntriesResult> Index::ReadIndexEntries(
    const Context& ctx, Transaction& tx, const event::Subject& subject, std::string_view order, int64_t lower,
    int64_t upper) const {
  return ledger::ReadIndexEntries(ctx, tx, ledgers_.SubjectDirectory(subject), order, lower, upper);
}

ledger::IndexEntriesReader Index::IndexEntriesReader(Transaction& tx, const event::Subject& subject,
                                                     std::string_view order, int64_t lower, int64_t upper) const {
  return ledger::IndexEntriesReader(tx, ledgers_.SubjectDirectory(subject), order, lower, upper);
}

Result<bool> Index::IsSubjectPristine(Transaction& tx, const event::Subject& subject) {
  // The outer result tells whether the lookup worked, the inner optional whether the subject has
  // an entry at all.
  auto latest = ledgers_.LatestEntry(tx, ledgers_.SubjectDirectory(subject));
  if (!latest) return Unexpected(latest.error());
  return !latest->has_value();
}

Result<bool> Index::IsSubjectOnEventID(Transaction& tx, const event::Subject& subject, int64_t eventID) {
  auto latest = ledgers_.LatestEntry(tx, ledgers_.SubjectDirectory(subject));
  if (!latest) return Unexpected(latest.error());
  // The has_value test must come first, as a subject without events has no entry to compare; it
  // matches no ID, not even -1.
  return latest->has_value() && (*latest)->EventID() == eventID;
}

}  // namespace korvala::old::storage::modules::indexes::eventsbysubject
