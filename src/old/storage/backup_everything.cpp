// The backup: the store's schemas, then every event in ID order, as one stream of backup items.
// Writers are kept out by a temporary read-only mode for as long as the stream runs; readers go on.
#include <memory>
#include <utility>  // before release.hpp, which uses std::exchange without including it

#include "old/concurrency/release.hpp"
#include "old/storage/filesystem_store.hpp"
#include "old/transactions/write_through.hpp"

namespace korvala::old::storage {

using shared::StoreItem;
using transactions::Transaction;

Queue<BackupItem> FileSystemStore::BackupEverything(const Context& ctx) {
  // Entered before the call returns: from here on every write is refused, and a write that was
  // running has finished.
  concurrency::Release readOnly = gatekeeper_->EnterTemporaryReadOnlyMode();
  return Queue<BackupItem>(ctx, 1, [this, readOnly](const Context& c, Channel<BackupItem>& out) {
    concurrency::ScopedRelease release(readOnly);
    // The mode keeps writers out but not a restore, whose lockdown closes the read gate while it
    // rewrites or empties the store: what is read then is no backup of anything.
    auto refused = [this]() -> Error {
      if (!gatekeeper_->IsInLockdownMode()) return Error();
      return NewOperationModeConflictsError(modules::operationmode::ErrReadingNotPermitted);
    };
    // Whether the stream goes on after this item.
    auto send = [&](BackupItem item) {
      if (Error err = refused()) item = BackupItem{std::string(BackupItemTypeError), err.Message()};
      bool last = item.type == BackupItemTypeError;
      return out.Send(c, std::move(item)) == ChannelStatus::kOk && !last;
    };
    auto fail = [&](const Error& err) { (void)send(BackupItem{std::string(BackupItemTypeError), err.Message()}); };

    if (auto access = gatekeeper_->AcquireReadLock(); !access) {
      return fail(NewOperationModeConflictsError(access.error()));
    } else {
      access->release();
    }

    transactions::WriteThrough tx(directory_);
    // Types with events, in key order, then the types that only have a schema, in file-name order.
    auto types = eventTypesIndex_.EventTypesReader(tx);
    if (!types) return fail(types.error());
    while (true) {
      auto type = types->Next(c);
      if (!type) return fail(type.error());
      if (!*type) break;
      auto text = schemaRepository_.GetSchemaString(tx, **type);
      if (!text) return fail(text.error());
      if (!*text || (*text)->empty()) continue;
      if (!send(BackupItem{std::string(BackupItemTypeSchema), EventSchema{std::move(**type), std::move(**text)}})) {
        return;
      }
    }
    auto schemas = schemaRepository_.SchemaFiles(tx);
    while (true) {
      auto schema = schemas.Next(c);
      if (!schema) return fail(schema.error());
      if (!*schema) break;
      auto [type, text] = std::move(**schema);
      auto withEvents = eventTypesIndex_.Contains(tx, type);
      if (!withEvents) return fail(withEvents.error());
      if (*withEvents || text.empty()) continue;
      if (!send(BackupItem{std::string(BackupItemTypeSchema), EventSchema{std::move(type), std::move(text)}})) return;
    }

    modules::repositories::eventsrepository::AllEventsReader events(tx);
    while (true) {
      auto item = events.Next(c);
      if (!item) return fail(item.error());
      if (!*item) break;
      if (!send(BackupItem{std::string(BackupItemTypeEvent), std::move(**item)})) return;
    }
  });
}

}  // namespace korvala::old::storage
