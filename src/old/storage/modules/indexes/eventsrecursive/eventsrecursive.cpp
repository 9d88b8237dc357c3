/*
 * Files each written event in the ledger of its subject and of all that subject's parents. Update
 * first collects the whole batch in memory, one group per ledger, and then appends group by group,
 * so ledgers shared by many events, above all the root's, are appended to once per batch. The
 * price is paid on writing: a read just opens the one directory of the subject asked for.
 */
#include "old/storage/modules/indexes/eventsrecursive/eventsrecursive.hpp"

#include <unordered_map>
#include <vector>

#include "old/transactions/utils/utils.hpp"

namespace korvala::old::storage::modules::indexes::eventsrecursive {

using transactions::Transaction;

Error Index::Initialize(Transaction& tx) {
  if (Error err = transactions::utils::EnsureDirectoryExists(tx, kDirectory)) {
    return Wrapf(err, "failed to create index directory {}: {}", Quote(std::string(kDirectory)), err);
  }
  return Error();
}

Error Index::Update(Transaction& tx, std::span<const WriteEventsResult> results) {
  std::vector<event::Subject> subjects;
  std::vector<std::vector<shared::IndexEntry>> groups;
  // The keys are owned strings because the subjects come from a temporary list and are moved away
  // below.
  std::unordered_map<std::string, size_t> groupOf;
  for (const WriteEventsResult& result : results) {
    shared::IndexEntry entry = result.Entry();
    // An event on /a/b goes to the groups of /a/b, /a and /; one on / goes to / alone.
    for (event::Subject& subject : result.item.event.subject.WithParents()) {
      auto [it, inserted] = groupOf.try_emplace(subject.String(), groups.size());
      if (inserted) {
        subjects.push_back(std::move(subject));
        groups.emplace_back();
      }
      // Events 7 on /a/x and 8 on /a/y give [7, 8] for both / and /a, and one entry for each leaf.
      groups[it->second].push_back(entry);
    }
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    std::string directory = ledgers_.SubjectDirectory(subjects[i]);
    if (Error err = transactions::utils::EnsureDirectoryExists(tx, directory)) {
      // Ledgers appended to earlier in this loop may have left hints that a discarded tx would
      // make wrong.
      ledgers_.Invalidate();
      return err;
    }
    if (Error err = ledgers_.Append(tx, directory, groups[i])) return err;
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

}  // namespace korvala::old::storage::modules::indexes::eventsrecursive
