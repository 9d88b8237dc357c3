// Registering a schema: the check of the stored events ends under the exclusive lock, so that no
// batch can add an event of the type between it and the insert, and the insert is one journalled
// transaction, so a registration that fails anywhere leaves no schema file behind.
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>  // before release.hpp, which uses std::exchange without including it

#include "old/concurrency/release.hpp"
#include "old/jsonutil/jsonschema.hpp"
#include "old/storage/filesystem_store.hpp"

namespace korvala::old::storage {

using transactions::Transaction;
namespace schemarepository = modules::repositories::schemarepository;

namespace {

constexpr int64_t kMaxID = std::numeric_limits<int64_t>::max();

// The registration's failures as its callers see them.
Error Classify(const Error& err) {
  if (!err) return Error();
  if (Is(err, SchemaAlreadyExistsError)) return NewSchemaConflictsError(SchemaAlreadyExistsError);
  // A type too long for a schema file's name is the client's to fix, not a fault of the server.
  if (Is(err, schemarepository::ErrSchemaFileNameTooLong)) return NewBadRequestError(err);
  if (modules::journaling::IsNoSpaceError(err)) return NewOperationModeConflictsError(err);
  if (const auto* conflict = DetailOf<ErrSchemaConflictsWithExistingEvents>(err)) {
    return NewSchemaConflictsError(NewErrSchemaConflictsWithExistingEvents(conflict->eventID, conflict->message));
  }
  return NewUnexpectedError(err);
}

// The first event of the type that the schema refuses names the conflict.
Error Check(const jsonutil::Schema& compiled, const event::Type& type, const shared::StoreItem& item) {
  if (item.event.type != type) return Error();
  if (Error invalid = schemarepository::ValidateEventData(compiled, item.event.data)) {
    return NewErrSchemaConflictsWithExistingEvents(item.event.id.Value(), jsonutil::GetValidationErrorMessage(invalid));
  }
  return Error();
}

}  // namespace

// The stored events are checked in two steps, so that writers wait only for the events written
// meanwhile: first every event of a snapshot, without the lock; then, under the exclusive lock, so
// that no batch can add an event of the type between the check and the insert, the events after
// it, and the schema is stored. A store that is not read-write now is checked whole under the
// lock, which refuses what the mode refuses.
Error FileSystemStore::RegisterEventSchema(const event::Type& type, std::string schema) {
  int64_t from = 0;
  // A mode that refuses writes refuses the registration before any conflict is looked for.
  auto snapshot = gatekeeper_->AccessMode() == modules::operationmode::AccessMode::kReadWrite
                      ? acquireSnapshot(Context::Background())
                      : Result<SnapshotTx>(Unexpected(Error::New("not read-write")));
  if (snapshot) {
    auto checked = checkStoredEvents(**snapshot, type, schema);
    if (!checked) return Classify(checked.error());
    from = *checked;
  }
  if (hooks_.schemaPrechecked) hooks_.schemaPrechecked();

  auto lock = acquireWriteLock();
  if (!lock) return lock.error();
  concurrency::ScopedRelease release(std::move(*lock));
  return Classify(registerEventSchema(type, std::move(schema), from));
}

Result<int64_t> FileSystemStore::checkStoredEvents(Transaction& tx, const event::Type& type, const std::string& schema) {
  // Only a conflict ends the registration here; anything else is left for the check under the
  // lock, from the first event, to report as it always did.
  schemarepository::SchemaLookup existing = schemaRepository_.GetSchema(tx, type);
  if (existing.Found || existing.Err) return 0;
  auto compiled = jsonutil::CompileJSONSchema(schemarepository::GetSchemaName(type), schema);
  if (!compiled) return 0;
  int64_t next = 0;
  modules::repositories::eventsrepository::AllEventsReader events(tx);
  while (true) {
    auto item = events.Next(Context::Background());
    if (!item) return 0;
    if (!*item) return next;
    if (Error err = Check(*compiled, type, **item)) return Unexpected(err);
    next = (*item)->event.id.Value() + 1;
  }
}

Error FileSystemStore::registerEventSchema(const event::Type& type, std::string schema, int64_t from) {
  return atomically([&](Transaction& tx) -> Error {
    schemarepository::SchemaLookup existing = schemaRepository_.GetSchema(tx, type);
    if (existing.Found) {
      return Wrapf(SchemaAlreadyExistsError, "schema for event type {} already exists: {}", Quote(type.String()),
                   SchemaAlreadyExistsError);
    }
    if (existing.Err) return existing.Err;

    auto compiled = jsonutil::CompileJSONSchema(schemarepository::GetSchemaName(type), schema);
    if (!compiled) return Wrapf(compiled.error(), "failed to compile schema: {}", compiled.error());

    // Every stored event from the ID from on, in ID order; a pull reader on this thread, so nothing
    // of it outlives the executor. From the start it reads the events files in turn, else the few
    // events past the snapshot through the index.
    if (from == 0) {
      modules::repositories::eventsrepository::AllEventsReader events(tx);
      while (true) {
        auto next = events.Next(Context::Background());
        if (!next) return next.error();
        if (!*next) break;
        if (Error err = Check(*compiled, type, **next)) return err;
      }
    } else {
      // The executor's transaction, borrowed for the reader's life.
      EventsReader events = readEvents(std::shared_ptr<Transaction>(std::shared_ptr<void>(), &tx),
                                       event::Subject::Root(), true, ordering::Chronological, from, kMaxID);
      shared::StoreItem item;
      while (true) {
        auto next = events.Next(Context::Background(), item);
        if (!next) return next.error();
        if (!*next) break;
        if (Error err = Check(*compiled, type, item)) return err;
        item = shared::StoreItem();
      }
    }

    return schemaRepository_.InsertSchema(tx, type, std::move(schema));
  });
}

}  // namespace korvala::old::storage
