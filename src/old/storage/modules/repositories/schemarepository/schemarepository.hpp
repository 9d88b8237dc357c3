// One JSON Schema per event type, as the file "schemas/eventType__<type>.json", with caches of the
// schema texts and of the compiled schemas in front of the files. Every file access goes through
// the Transaction a call is given, so a registration's write can be part of a journalled one.
//
// The caches hold only what the files hold. A lookup fills them from what it read (a schema is
// never changed or removed, so that stays true); an insert only stages its text and compiled
// schema, which lookups through the same repository see at once, and the store publishes them with
// Commit once the insert's transaction reached the disk, or drops them with Rollback.
#pragma once

#include <climits>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/context.hpp"
#include "base/error.hpp"
#include "old/event/data.hpp"
#include "old/event/type.hpp"
#include "old/jsonutil/jsonschema.hpp"
#include "old/storage/datastructures/caching/caching.hpp"
#include "old/storage/datastructures/stream/stream.hpp"
#include "old/transactions/transaction.hpp"
#include "old/verification/verifiers.hpp"

namespace korvala::old::storage::modules::repositories::schemarepository {

inline constexpr std::string_view kDirectory = "schemas";
inline constexpr std::string_view kSchemaNamePrefix = "eventType__";
inline constexpr std::string_view kSchemaFileExtension = ".json";
// The longest file name the file system takes, in bytes.
inline constexpr size_t kMaxFileNameLength = NAME_MAX;

extern const Error ErrSchemaExists;           // "a schema already exists"
extern const Error ErrSchemaFileNameTooLong;  // "schema file name is too long"
extern const Error ErrInvalidSchemaName;      // "invalid schema name"

// "eventType__" and the type: the schema's file stem and the name it is compiled under.
std::string GetSchemaName(const event::Type& type);
// "schemas/<schema name>.json".
std::string GetSchemaFilePath(const event::Type& type);
// The type a schema name (a file name without ".json") belongs to: it must begin with
// "eventType__" and go on with a valid type ("invalid schema name: %s" or the type's error).
Result<event::Type> GetEventType(std::string_view schemaName);
// Whether the type's schema file name fits the file system; no schema can exist for one that does
// not.
bool HasStorableSchemaName(const event::Type& type);

// Checks event data against a type's schema. Absent data is checked as {}, as the hash rule
// encodes it.
Error ValidateEventData(const jsonutil::Schema& schema, const event::Data& data);

// One element of IterateSchemas: a type with its schema text, or the error that ends the stream.
struct IterateSchemasResult {
  event::Type EventType;
  std::string Schema;
  Error Err;
};
using IterateSchemasStream = datastructures::stream::Stream<IterateSchemasResult>;

// GetSchema's answer. Found tells that the type has a schema file even when Err is set: a stored
// schema that does not compile is found, with the compile error (and is compiled again next time).
struct SchemaLookup {
  jsonutil::Schema Schema;  // set when found without error
  bool Found = false;
  Error Err;
};

// The schema files in name order, for a caller that already runs on a producer thread. It must not
// outlive the transaction it reads through.
class SchemaFilesReader {
 public:
  // The next schema, nullopt at the end, or the error that ends the reading (the listing's, a
  // file's, or ctx's once it ended). Names that are no schema file are logged and passed over.
  Result<std::optional<std::pair<event::Type, std::string>>> Next(const Context& ctx);

 private:
  friend class SchemaRepository;
  explicit SchemaFilesReader(transactions::Transaction& tx) : tx_(tx) {}
  Result<std::optional<std::pair<event::Type, std::string>>> Fail(Error err);

  transactions::Transaction& tx_;
  std::optional<std::vector<transactions::FileInfo>> entries_;
  size_t next_ = 0;
  bool done_ = false;
};

class SchemaRepository final : public verification::StructuralVerifier {
 public:
  SchemaRepository();

  // Makes the directory "schemas"; one that exists already is fine.
  Error Initialize(transactions::Transaction& tx);

  // The type's schema text, nullopt when the type has none. A read failure other than a missing
  // file is "failed to load schema: %w".
  Result<std::optional<std::string>> GetSchemaString(transactions::Transaction& tx, const event::Type& type);
  // The type's compiled schema (see SchemaLookup).
  SchemaLookup GetSchema(transactions::Transaction& tx, const event::Type& type);
  // Writes a new schema for a type that has none, and stages it for the caches. Errors: "a schema
  // already exists for event type %q" (ErrSchemaExists), "failed to check if the schema already
  // exists: %w", the compile error unchanged, ErrSchemaFileNameTooLong for a type whose file name
  // the file system cannot take (before anything is written), "failed to write schema to file: %w".
  Error InsertSchema(transactions::Transaction& tx, const event::Type& type, std::string text);

  // The transaction that carried the inserts since the last Commit or Rollback reached the disk:
  // their schemas enter the caches.
  void Commit();
  // That transaction was discarded: its schemas are forgotten.
  void Rollback();
  // Forgets everything cached or staged (the store was reset). Not alongside any other call: the
  // store resets under lockdown.
  void ClearCaches();

  // Every schema file in name order, from a task of its own (room for one element); an error is
  // the last element. Stop early by ending ctx or dropping the stream, which must not outlive tx.
  IterateSchemasStream IterateSchemas(const Context& ctx, transactions::Transaction& tx) const;
  // The same as a pull iterator.
  SchemaFilesReader SchemaFiles(transactions::Transaction& tx) const { return SchemaFilesReader(tx); }

  // Each entry of "schemas" must be a compilable schema whose top-level "type" is "object"; a
  // directory there is a warning. The first error ends it.
  verification::Findings VerifyStructuralIntegrity(const Context& ctx, transactions::Transaction& tx) override;

 private:
  struct Staged {
    std::string text;
    jsonutil::Schema compiled;
  };
  // What an insert left for Commit, and whether the type is known to have no schema file.
  struct Pending {
    std::optional<Staged> staged;
    bool absent = false;
  };
  Pending PendingState(const std::string& name) const;
  void NoteAbsent(const std::string& name);
  Result<std::optional<std::string>> LoadText(transactions::Transaction& tx, const event::Type& type,
                                              const std::string& name, Pending pending);

  datastructures::caching::CachePtr<std::string, std::string> schemaStringsCache_;
  datastructures::caching::CachePtr<std::string, jsonutil::Schema> compiledSchemasCache_;

  mutable std::shared_mutex mu_;  // guards the two below
  std::unordered_map<std::string, Staged> staged_;
  // Types found without a schema file, so that writers of such a type do not ask the disk for
  // every event; an insert's Commit takes its type out.
  std::unordered_set<std::string> absent_;
};

}  // namespace korvala::old::storage::modules::repositories::schemarepository
