// The store's latest event: one single-entry index file, "indexes/latest-event/index.kvlx", absent
// until the first event is written and replaced by every batch. The store derives its next ID and
// its event count from it without reading any ledger or events file.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "old/shared/index_entry.hpp"
#include "old/storage/modules/repositories/eventsrepository/eventsrepository.hpp"
#include "base/channel.hpp"
#include "base/context.hpp"
#include "old/transactions/transaction.hpp"
#include "old/verification/verifiers.hpp"

namespace korvala::old::storage::modules::indexes::latestevent {

using repositories::eventsrepository::WriteEventsResult;

inline constexpr std::string_view kDirectory = "indexes/latest-event";
inline constexpr std::string_view kFilePath = "indexes/latest-event/index.kvlx";

class Index final : public verification::StructuralVerifier,
                    public verification::ReferentialVerifier,
                    public verification::PlacementVerifier {
 public:
  // Makes the directory if needed and checks an existing file as an index file (the at-most-one
  // rule is left to GetLatestEvent and verification).
  Error Initialize(transactions::Transaction& tx);

  // The latest event's entry, or nullopt when no event has been written.
  Result<std::optional<shared::IndexEntry>> GetLatestEvent(transactions::Transaction& tx) const;

  // Records the last result (the batch's highest ID) as the latest event; an empty list changes
  // nothing. The write's error comes unchanged.
  Error Update(transactions::Transaction& tx, std::span<const WriteEventsResult> results);

  // The checks of integrity verification (verification.cpp).
  verification::Findings VerifyStructuralIntegrity(const Context& ctx, transactions::Transaction& tx) override;
  verification::Findings VerifyReferentialIntegrity(const Context& ctx, transactions::Transaction& tx,
                                                    const verification::ReferenceResolver& resolve) override;
  verification::Findings VerifyPlacementIntegrity(transactions::Transaction& tx,
                                                  Channel<event::Event>& events) override;
};

}  // namespace korvala::old::storage::modules::indexes::latestevent
