// The events of a subject together with those of every subject below it: each event is filed in
// the ledger of its subject and of every parent ("/" included) under
// "indexes/events-by-subject-recursive", so a recursive read is one ledger read of one directory.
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

namespace korvala::old::storage::modules::indexes::eventsrecursive {

namespace ledger = datastructures::ledger;
using repositories::eventsrepository::WriteEventsResult;

inline constexpr std::string_view kDirectory = "indexes/events-by-subject-recursive";

class Index final : public verification::StructuralVerifier,
                    public verification::ReferentialVerifier,
                    public verification::PlacementVerifier {
 public:
  Index() : ledgers_(std::string(kDirectory)) {}

  // Makes sure the index directory exists ("indexes" must).
  Error Initialize(transactions::Transaction& tx);

  // Files each written event under its subject and every parent of it, each ledger's group in one
  // append. Failures come unwrapped; ledgers already written stay written in tx.
  Error Update(transactions::Transaction& tx, std::span<const WriteEventsResult> results);

  // The entries of the subject and everything below it with lower <= ID <= upper, in the order.
  // The stream must not outlive tx.
  datastructures::stream::Stream<ledger::ReadIndexEntriesResult> ReadIndexEntries(const Context& ctx,
                                                                                  transactions::Transaction& tx,
                                                                                  const event::Subject& subject,
                                                                                  std::string_view order, int64_t lower,
                                                                                  int64_t upper) const;
  ledger::IndexEntriesReader IndexEntriesReader(transactions::Transaction& tx, const event::Subject& subject,
                                                std::string_view order, int64_t lower, int64_t upper) const;

  std::string GetSubjectDirectory(const event::Subject& subject) const { return ledgers_.SubjectDirectory(subject); }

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

}  // namespace korvala::old::storage::modules::indexes::eventsrecursive
