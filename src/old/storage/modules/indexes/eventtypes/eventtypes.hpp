// Every event type that has at least one stored event, as the keys of a B-tree under
// "indexes/event-types"; it feeds the listing of event types.
//
// Update stages its inserts (see nameset.hpp): after the write's transaction the store calls Commit
// when it reached the disk and Rollback when it was discarded, so the cached tree never runs ahead
// of the files.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "old/event/type.hpp"
#include "old/storage/datastructures/stream/stream.hpp"
#include "old/storage/modules/indexes/nameset/nameset.hpp"
#include "old/storage/modules/repositories/eventsrepository/eventsrepository.hpp"
#include "old/transactions/transaction.hpp"
#include "old/verification/verifiers.hpp"

namespace korvala::old::storage::modules::indexes::eventtypes {

using repositories::eventsrepository::WriteEventsResult;

inline constexpr std::string_view kDirectory = "indexes/event-types";

// One element of the listing: a type, or the error that ends it.
struct IterateResult {
  event::Type EventType;
  Error Err;
};
using IterateStream = datastructures::stream::Stream<IterateResult>;

// Event types in byte order, for a caller that already runs on a producer thread. It must not
// outlive the transaction it reads through.
class Reader {
 public:
  // The next type, nullopt at the end, or the error that ends the listing: a read failure, ctx's
  // error, or the parse error of a stored key that is no valid type.
  Result<std::optional<event::Type>> Next(const Context& ctx);

 private:
  friend class Index;
  explicit Reader(nameset::Cursor cursor) : cursor_(std::move(cursor)) {}
  nameset::Cursor cursor_;
  bool done_ = false;
};

class Index final : public verification::StructuralVerifier, public verification::PlacementVerifier {
 public:
  // No tree until Initialize; nothing else may be called before it succeeded.
  Index() : types_(std::string(kDirectory)) {}

  // Opens the tree, creating an empty one at the first opening. Called again it reloads the tree
  // from the disk and forgets what was staged.
  Error Initialize(transactions::Transaction& tx) { return types_.Initialize(tx); }

  // Adds the distinct types of the written events; a type already there writes nothing. The first
  // failure comes unchanged.
  Error Update(transactions::Transaction& tx, std::span<const WriteEventsResult> results);

  // The transaction that carried the Updates since the last Commit or Rollback reached the disk.
  void Commit() { types_.Commit(); }
  // That transaction was discarded: the tree is again what its files hold.
  void Rollback() { types_.Rollback(); }

  // Every type in byte order, from a task of its own (room for one element); an error is the last
  // element. Stop early by ending ctx or dropping the stream, which must not outlive tx.
  IterateStream IterateEventTypes(transactions::Transaction& tx, const Context& ctx) const;
  // The same as a pull iterator.
  Result<Reader> EventTypesReader(transactions::Transaction& tx) const;

  // The B-tree check of the index directory, its findings and error unchanged.
  verification::Findings VerifyStructuralIntegrity(const Context& ctx, transactions::Transaction& tx) override;
  // Every event's name is in the tree and every name in the tree belongs to an event
  // (verification.cpp).
  verification::Findings VerifyPlacementIntegrity(transactions::Transaction& tx,
                                                  Channel<event::Event>& events) override;
  // The same check, handed the events one at a time; it borrows the index.
  std::unique_ptr<verification::PlacementCheck> NewPlacementCheck() const;

  // For the placement check of verification.
  Result<bool> Contains(transactions::Transaction& tx, const event::Type& type) const {
    return types_.Contains(tx, type.String());
  }
  const nameset::btree::Tree& Tree() const { return types_.Tree(); }
  Result<nameset::btree::Tree> TreeAt(transactions::Transaction& tx) const { return types_.TreeAt(tx); }

 private:
  Error InsertEventTypes(transactions::Transaction& tx, std::span<const event::Type> types);

  nameset::NameSet types_;
};

}  // namespace korvala::old::storage::modules::indexes::eventtypes
