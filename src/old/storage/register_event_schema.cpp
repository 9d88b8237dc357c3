// Registering a schema: under the exclusive lock, so that no batch can add an event of the type
// between the check of the stored events and the insert, and in one journalled transaction, so a
// registration that fails anywhere leaves no schema file behind.
#include <utility>  // before release.hpp, which uses std::exchange without including it

#include "old/concurrency/release.hpp"
#include "old/jsonutil/jsonschema.hpp"
#include "old/storage/filesystem_store.hpp"

namespace korvala::old::storage {

using transactions::Transaction;
namespace schemarepository = modules::repositories::schemarepository;

Error FileSystemStore::RegisterEventSchema(const event::Type& type, std::string schema) {
  auto lock = acquireWriteLock();
  if (!lock) return lock.error();
  concurrency::ScopedRelease release(std::move(*lock));

  Error err = registerEventSchema(type, std::move(schema));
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

Error FileSystemStore::registerEventSchema(const event::Type& type, std::string schema) {
  return atomically([&](Transaction& tx) -> Error {
    schemarepository::SchemaLookup existing = schemaRepository_.GetSchema(tx, type);
    if (existing.Found) {
      return Wrapf(SchemaAlreadyExistsError, "schema for event type {} already exists: {}", Quote(type.String()),
                   SchemaAlreadyExistsError);
    }
    if (existing.Err) return existing.Err;

    auto compiled = jsonutil::CompileJSONSchema(schemarepository::GetSchemaName(type), schema);
    if (!compiled) return Wrapf(compiled.error(), "failed to compile schema: {}", compiled.error());

    // Every stored event, in ID order: the first one of the type that the schema refuses names
    // the conflict. A pull reader on this thread, so nothing of it outlives the executor.
    modules::repositories::eventsrepository::AllEventsReader events(tx);
    while (true) {
      auto next = events.Next(Context::Background());
      if (!next) return next.error();
      if (!*next) break;
      const event::Event& stored = (*next)->event;
      if (stored.type != type) continue;
      if (Error invalid = schemarepository::ValidateEventData(*compiled, stored.data)) {
        return NewErrSchemaConflictsWithExistingEvents(stored.id.Value(), jsonutil::GetValidationErrorMessage(invalid));
      }
    }

    return schemaRepository_.InsertSchema(tx, type, std::move(schema));
  });
}

}  // namespace korvala::old::storage
