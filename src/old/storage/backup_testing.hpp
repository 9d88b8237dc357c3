// For tests of backup and restore: stores with content, a backup drained into a list, and a restore
// fed from a list by a thread of its own, as the restore endpoint feeds it.
#pragma once

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "old/storage/store_testing.hpp"
#include "old/transactions/write_through.hpp"

namespace korvala::old::storage::testing {

inline constexpr std::string_view kObjectSchema = R"({"type":"object"})";
inline constexpr std::string_view kNeedsN = R"({"properties":{"n":{"type":"number"}},"required":["n"],"type":"object"})";

// Registers a schema straight through the repository.
inline void PutSchema(FileSystemStore& store, std::string_view type, std::string_view schema) {
  auto& schemas = FileSystemStoreTestPeer::Schemas(store);
  transactions::WriteThrough tx(fsutil::NewDirectory(store.GetConfiguration().DirectoryPath));
  if (Error err = schemas.InsertSchema(tx, Type(type), std::string(schema))) throw std::runtime_error(err.Message());
  schemas.Commit();
}

inline std::vector<BackupItem> DrainBackup(FileSystemStore& store, const Context& ctx = Context::Background()) {
  Queue<BackupItem> backup = store.BackupEverything(ctx);
  std::vector<BackupItem> items;
  while (auto item = backup.Receive(ctx)) items.push_back(std::move(*item));
  return items;
}

// Feeds the items and closes the queue, unless the restore has stopped taking them.
inline Error Restore(FileSystemStore& store, std::vector<BackupItem> items, const Context& ctx = Context::Background()) {
  Channel<BackupItem> queue(1);
  Context feeding = Context::WithCancel(ctx);
  std::thread feeder([&] {
    for (BackupItem& item : items) {
      if (queue.Send(feeding, std::move(item)) != ChannelStatus::kOk) break;
    }
    queue.Close();
  });
  Error err = store.RestoreEverything(ctx, queue);
  feeding.Cancel();
  feeder.join();
  return err;
}

inline BackupItem EventItem(shared::StoreItem item) { return BackupItem{"event", std::move(item)}; }
inline BackupItem SchemaItem(std::string_view type, std::string_view schema) {
  return BackupItem{"schema", EventSchema{Type(type), std::string(schema)}};
}

}  // namespace korvala::old::storage::testing
