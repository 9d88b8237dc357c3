// The backup: the store's schemas, then every event in ID order, as one stream of backup items, all
// of one snapshot fixed when it starts. Writers go on meanwhile; what they write is not part of it.
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>  // before release.hpp, which uses std::exchange without including it

#include "base/thread_priority.hpp"
#include "old/concurrency/release.hpp"
#include "old/storage/filesystem_store.hpp"
#include "old/transactions/write_through.hpp"

namespace korvala::old::storage {

using shared::StoreItem;
using transactions::Transaction;

namespace {

// Runs of stored event lines of about this size go over at once.
constexpr size_t kLinesBatch = 64 * 1024;

BackupItem& ItemOf(BackupItem& item) { return item; }
BackupItem& ItemOf(BackupLines& element) { return *element.item; }

}  // namespace

template <class Element, class Events>
void FileSystemStore::backup(const Context& c, Channel<Element>& out, Result<SnapshotTx> snapshot, Events events) {
  // A restore's lockdown ends the snapshot too, but an element read before it may still be on its
  // way: what is sent then is no backup of anything.
  auto refused = [this]() -> Error {
    if (!gatekeeper_->IsInLockdownMode()) return Error();
    return NewOperationModeConflictsError(modules::operationmode::ErrReadingNotPermitted);
  };
  // Whether the stream goes on after this element.
  auto send = [&](Element element) {
    bool hasItem = true;
    if constexpr (std::is_same_v<Element, BackupLines>) hasItem = element.item.has_value();
    if (Error err = refused()) element = Element{BackupItem{std::string(BackupItemTypeError), err.Message()}};
    if constexpr (std::is_same_v<Element, BackupLines>) hasItem = element.item.has_value();
    bool last = hasItem && ItemOf(element).type == BackupItemTypeError;
    return out.Send(c, std::move(element)) == ChannelStatus::kOk && !last;
  };
  auto fail = [&](const Error& err) { (void)send(Element{BackupItem{std::string(BackupItemTypeError), err.Message()}}); };

  if (!snapshot) return fail(snapshot.error());
  Transaction& tx = **snapshot;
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
    if (!send(Element{BackupItem{std::string(BackupItemTypeSchema), EventSchema{std::move(**type), std::move(**text)}}})) {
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
    if (!send(Element{BackupItem{std::string(BackupItemTypeSchema), EventSchema{std::move(type), std::move(text)}}})) {
      return;
    }
  }

  modules::repositories::eventsrepository::AllEventsReader reader(tx);
  events(c, reader, send, fail);
}

Queue<BackupItem> FileSystemStore::BackupEverything(const Context& ctx) {
  // Fixed before the call returns: a write answered after it is not in the backup.
  auto snapshot = acquireSnapshot(ctx);
  return Queue<BackupItem>(ctx, 1, [this, snapshot = std::move(snapshot)](const Context& c, Channel<BackupItem>& out) mutable {
    LowerThisThreadForReads();
    backup(c, out, std::move(snapshot), [](const Context& c, auto& events, auto& send, auto& fail) {
      while (true) {
        auto item = events.Next(c);
        if (!item) return fail(item.error());
        if (!*item) break;
        if (!send(BackupItem{std::string(BackupItemTypeEvent), std::move(**item)})) return;
      }
    });
  });
}

Queue<BackupLines> FileSystemStore::BackupEverythingAsLines(const Context& ctx) {
  auto snapshot = acquireSnapshot(ctx);
  return Queue<BackupLines>(ctx, 2, [this, snapshot = std::move(snapshot)](const Context& c, Channel<BackupLines>& out) mutable {
    LowerThisThreadForReads();
    backup(c, out, std::move(snapshot), [](const Context& c, auto& events, auto& send, auto& fail) {
      std::string lines;
      while (true) {
        // A file's lines go whole: a failure in it hands over none of them, as the item road does.
        auto more = events.AppendNextFileLines(c, lines);
        if (!more) {
          if (!lines.empty() && !send(BackupLines{std::nullopt, std::move(lines)})) return;
          return fail(more.error());
        }
        if (*more && lines.size() < kLinesBatch) continue;
        if (!lines.empty() && !send(BackupLines{std::nullopt, std::move(lines)})) return;
        if (!*more) return;
        lines = std::string();
      }
    });
  });
}

}  // namespace korvala::old::storage
