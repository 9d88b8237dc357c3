// The two walks over the whole hash chain: the audit, which also tells whether the latest event a
// client knows is part of the chain, and the plain chain verification.
#include <limits>

#include "old/storage/filesystem_store.hpp"
#include "old/transactions/write_through.hpp"
#include "old/verification/event_chain_verifier.hpp"

namespace korvala::old::storage {

// Follows the recursive index of the root subject from ID 0 upwards and reads the event behind
// each entry. The first error ends the walk: one from visit is returned as it is, one from reading
// goes through onReadError, so each caller decides how it is wrapped. A store without events
// succeeds without calling visit.
Error FileSystemStore::walkAllEvents(const Context& ctx, transactions::Transaction& tx,
                                     const std::function<Error(const shared::StoreItem&)>& visit,
                                     const std::function<Error(Error)>& onReadError) {
  auto entries = recursiveIndex_.IndexEntriesReader(tx, event::Subject::Root(), ordering::Chronological, 0,
                                                    std::numeric_limits<int64_t>::max());
  auto cache = modules::repositories::eventsrepository::NewReadCache();
  while (true) {
    auto entry = entries.Next(ctx);
    if (!entry) return onReadError(entry.error());
    if (!*entry) return Error();
    auto item = eventsRepository_.ReadEventWithCache(tx, **entry, *cache);
    if (!item) return onReadError(item.error());
    if (Error err = visit(*item)) return err;
  }
}

Result<LatestEventSignature> FileSystemStore::AuditHistory(const Context& ctx, const LatestEventSignature& client) {
  auto tx = acquireSnapshot(ctx);
  if (!tx) return Unexpected(tx.error());

  // Asked of the same snapshot that is walked, so the flag and the latest event describe one
  // state.
  auto pristine = isStorePristine(ctx, **tx);
  if (!pristine) return Unexpected(NewUnexpectedError(pristine.error()));

  verification::EventChainVerifier verifier;
  LatestEventSignature latest{.latestEventID = 0, .latestEventHash = {}, .isStorePristine = *pristine};
  bool found = false;
  // The walk goes on past the client's event, so that the whole chain is always verified.
  Error err = walkAllEvents(
      ctx, **tx,
      [&](const shared::StoreItem& item) -> Error {
        // Comes before the comparison with the client, so a broken chain is reported as such even
        // at the client's own event.
        if (Error broken = verifier.VerifyNextStoreItem(item)) return NewStateConflictsError(broken);
        // The pristine check matters because 0 is also a real event ID.
        if (!client.isStorePristine && client.latestEventID == item.event.id.Value()) {
          if (client.latestEventHash != item.hash) return NewStateConflictsError(LatestEventHashMismatchError);
          found = true;
        }
        // Overwritten at each event: with events 0 to 2 and a client at 1, the result is event 2.
        latest.latestEventID = item.event.id.Value();
        latest.latestEventHash = item.hash;
        return Error();
      },
      [](Error readError) { return NewUnexpectedError(readError); });
  if (err) return Unexpected(err);
  // Absence is certain only after the full walk.
  if (!client.isStorePristine && !found) return Unexpected(NewStateConflictsError(EventNotFoundError));
  return latest;
}

// Unlike the audit, hands chain and read errors on unwrapped.
Error FileSystemStore::VerifyEventChain(const Context& ctx) {
  auto tx = acquireSnapshot(ctx);
  if (!tx) return tx.error();

  verification::EventChainVerifier verifier;
  return walkAllEvents(
      ctx, **tx, [&verifier](const shared::StoreItem& item) { return verifier.VerifyNextStoreItem(item); },
      [](Error readError) { return readError; });
}

}  // namespace korvala::old::storage
