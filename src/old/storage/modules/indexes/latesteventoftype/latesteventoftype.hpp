// The latest event of each pair of subject and event type (exactly that subject; parents are not
// filed): one single-entry index file per pair, at
// "indexes/latest-event-of-type/<sha256(subject)>/<sha256(type)>/index.kvlx". It answers the
// "fromLatestEvent" option of reads and observations.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "old/event/subject.hpp"
#include "old/event/type.hpp"
#include "old/shared/index_entry.hpp"
#include "old/storage/modules/repositories/eventsrepository/eventsrepository.hpp"
#include "base/channel.hpp"
#include "base/context.hpp"
#include "old/transactions/transaction.hpp"
#include "old/verification/verifiers.hpp"

namespace korvala::old::storage::modules::indexes::latesteventoftype {

using repositories::eventsrepository::WriteEventsResult;

inline constexpr std::string_view kDirectory = "indexes/latest-event-of-type";

class Index final : public verification::StructuralVerifier,
                    public verification::ReferentialVerifier,
                    public verification::PlacementVerifier {
 public:
  // Makes sure the index directory exists ("indexes" must); the error comes unchanged.
  Error Initialize(transactions::Transaction& tx);

  std::string GetIndexFilePath(const event::Subject& subject, const event::Type& type) const;

  // The latest event of the type on the subject, or nullopt when the pair has none.
  Result<std::optional<shared::IndexEntry>> GetLatestEvent(transactions::Transaction& tx, const event::Subject& subject,
                                                           const event::Type& type) const;

  // Records every result as the latest of its pair. Each pair's file is written once per batch,
  // with the pair's last event of the batch. Errors come unchanged and end the update.
  Error Update(transactions::Transaction& tx, std::span<const WriteEventsResult> results);

  // The checks of integrity verification (verification.cpp).
  verification::Findings VerifyStructuralIntegrity(const Context& ctx, transactions::Transaction& tx) override;
  verification::Findings VerifyReferentialIntegrity(const Context& ctx, transactions::Transaction& tx,
                                                    const verification::ReferenceResolver& resolve) override;
  verification::Findings VerifyPlacementIntegrity(transactions::Transaction& tx,
                                                  Channel<event::Event>& events) override;
  // The same check, handed the events one at a time; it borrows the index.
  std::unique_ptr<verification::PlacementCheck> NewPlacementCheck() const;

 private:
  // Where one pair's file lies; the names are SHA-256 digests, so they are made once per pair.
  struct PairPaths {
    std::string subjectDirectory;
    std::string typeDirectory;
    std::string file;
  };
  static constexpr size_t kMaxRememberedPairs = 16384;

  std::string GetSubjectDirectory(const event::Subject& subject) const;
  std::shared_ptr<const PairPaths> PathsOf(const event::Subject& subject, const event::Type& type) const;

  mutable std::mutex pathsMu_;
  mutable std::unordered_map<std::string, std::shared_ptr<const PairPaths>> paths_;  // by PairKey
};

}  // namespace korvala::old::storage::modules::indexes::latesteventoftype
