// The events of exactly one subject (not those below it), found without reading events files: per
// subject a chunked ledger of entries in ID order under "indexes/events-by-subject". It serves the
// non-recursive reads and the write preconditions "subject is pristine" and "subject is on event".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "old/event/subject.hpp"
#include "old/storage/datastructures/ledger/ledger.hpp"
#include "old/storage/modules/indexes/subjectledgers/subject_ledgers.hpp"
#include "old/storage/modules/repositories/eventsrepository/eventsrepository.hpp"
#include "old/transactions/transaction.hpp"
#include "old/verification/verifiers.hpp"

namespace korvala::old::storage::modules::indexes::eventsbysubject {

namespace ledger = datastructures::ledger;
using repositories::eventsrepository::WriteEventsResult;

inline constexpr std::string_view kDirectory = "indexes/events-by-subject";

class Index final : public verification::StructuralVerifier,
                    public verification::ReferentialVerifier,
                    public verification::PlacementVerifier {
 public:
  Index() : ledgers_(std::string(kDirectory)) {}

  // Makes sure the index directory exists ("indexes" must); the error comes unchanged.
  Error Initialize(transactions::Transaction& tx);

  // Files the written events under their subjects, each subject's group in one append. The first
  // failure ends it; subjects already written stay written in tx.
  Error Update(transactions::Transaction& tx, std::span<const WriteEventsResult> results);

  // The subject's entries with lower <= ID <= upper in the order; a subject without events reads
  // as empty. The stream must not outlive tx.
  datastructures::stream::Stream<ledger::ReadIndexEntriesResult> ReadIndexEntries(const Context& ctx,
                                                                                  transactions::Transaction& tx,
                                                                                  const event::Subject& subject,
                                                                                  std::string_view order, int64_t lower,
                                                                                  int64_t upper) const;
  // The same as a pull iterator, for a caller that already runs on a producer thread.
  ledger::IndexEntriesReader IndexEntriesReader(transactions::Transaction& tx, const event::Subject& subject,
                                                std::string_view order, int64_t lower, int64_t upper) const;

  // Whether the subject has no entry. Lookup failures come unwrapped.
  Result<bool> IsSubjectPristine(transactions::Transaction& tx, const event::Subject& subject);
  // Whether the subject's latest entry is eventID; false for a subject without entries.
  Result<bool> IsSubjectOnEventID(transactions::Transaction& tx, const event::Subject& subject, int64_t eventID);

  std::string GetSubjectDirectory(const event::Subject& subject) const { return ledgers_.SubjectDirectory(subject); }

  // Forgets the latest-chunk hints (after reset, restore, or a discarded write transaction).
  void Invalidate() { ledgers_.Invalidate(); }

  // The checks of integrity verification (verification.cpp).
  verification::Findings VerifyStructuralIntegrity(const Context& ctx, transactions::Transaction& tx) override;
  verification::Findings VerifyReferentialIntegrity(const Context& ctx, transactions::Transaction& tx,
                                                    const verification::ReferenceResolver& resolve) override;
  verification::Findings VerifyPlacementIntegrity(transactions::Transaction& tx,
                                                  Channel<event::Event>& events) override;

 private:
  subjectledgers::SubjectLedgers ledgers_;
};

}  // namespace korvala::old::storage::modules::indexes::eventsbysubject
