/*
 * Finds, registers and checks JSON Schemas that are stored one file per event type. Outside a
 * snapshot, a lookup copies what is staged or noted absent, then tries the caches and last the
 * file, and what it reads fills the caches. An insert uses the same lookup to refuse duplicates,
 * compiles, writes the file through the transaction and only stages the result. The caller must
 * then settle it with Commit, which publishes to the caches, or Rollback, which drops it.
 * Iteration and verification ignore staging and caches and read the files directly.
 */
#include "old/storage/modules/repositories/schemarepository/schemarepository.hpp"

#include <mutex>

#include "base/json.hpp"
#include "logging/logging.hpp"
#include "old/transactions/utils/utils.hpp"

namespace korvala::old::storage::modules::repositories::schemarepository {

using transactions::Transaction;
namespace caching = datastructures::caching;

const Error ErrSchemaExists = Error::New("a schema already exists");
const Error ErrSchemaFileNameTooLong = Error::New("schema file name is too long");
const Error ErrInvalidSchemaName = Error::New("invalid schema name");

namespace {

size_t SchemaFileNameLength(const event::Type& type) {
  return kSchemaNamePrefix.size() + type.String().size() + kSchemaFileExtension.size();
}

std::string EntryPath(std::string_view name) { return std::string(kDirectory) + "/" + std::string(name); }

const json::Value& EmptyObject() {
  static const json::Value empty{json::Object{}};
  return empty;
}

}  // namespace

std::string GetSchemaName(const event::Type& type) { return std::string(kSchemaNamePrefix) + type.String(); }

std::string GetSchemaFilePath(const event::Type& type) {
  return EntryPath(GetSchemaName(type) + std::string(kSchemaFileExtension));
}

Result<event::Type> GetEventType(std::string_view schemaName) {
  // The bare prefix is refused too: "eventType__" is 11 bytes long, 11 <= 11 holds, and an empty
  // type does not reach NewType.
  if (schemaName.size() <= kSchemaNamePrefix.size() || !schemaName.starts_with(kSchemaNamePrefix)) {
    return Unexpected(Wrapf(ErrInvalidSchemaName, "{}: {}", ErrInvalidSchemaName, schemaName));
  }
  return event::NewType(schemaName.substr(kSchemaNamePrefix.size()));
}

// Prefix and extension take 11 + 5 = 16 bytes, so with a limit of 255 the longest storable type
// has 239.
bool HasStorableSchemaName(const event::Type& type) { return SchemaFileNameLength(type) <= kMaxFileNameLength; }

Error ValidateEventData(const jsonutil::Schema& schema, const event::Data& data) {
  return schema.Validate(data.IsAbsent() ? EmptyObject() : data.AsValue());
}

// ---- reading the schema files ----

Result<std::optional<std::pair<event::Type, std::string>>> SchemaFilesReader::Fail(Error err) {
  // Setting done_ makes the error come out once; a further Next answers nullopt instead of trying
  // again.
  done_ = true;
  entries_.reset();
  return Unexpected(std::move(err));
}

Result<std::optional<std::pair<event::Type, std::string>>> SchemaFilesReader::Next(const Context& ctx) {
  if (done_) return std::nullopt;
  // The directory is listed on the first call only, so files that appear in it later are not
  // visited.
  if (!entries_) {
    auto entries = tx_.ReadDir(kDirectory);
    if (!entries) return Fail(entries.error());
    entries_ = std::move(*entries);
  }
  while (next_ < entries_->size()) {
    if (ctx.Done()) return Fail(ctx.Err());
    // next_ moves on before the entry is judged; otherwise a continue below would meet the same
    // entry again.
    const transactions::FileInfo& entry = (*entries_)[next_++];
    std::string_view name = entry.name;
    // A directory is never a schema, whatever its name.
    if (entry.isDir || !name.ends_with(kSchemaFileExtension)) {
      logging::Warn("rogue file found in store", "path", name);
      continue;
    }
    // "eventType__io.k.a.json" loses its last 5 bytes and gives type "io.k.a"; a wrong prefix or
    // an invalid type makes the file a rogue rather than an error.
    auto type = GetEventType(name.substr(0, name.size() - kSchemaFileExtension.size()));
    if (!type) {
      logging::Warn("rogue file found in store", "path", name);
      continue;
    }
    auto text = tx_.ReadFile(EntryPath(name));
    if (!text) return Fail(text.error());
    return std::optional<std::pair<event::Type, std::string>>({std::move(*type), std::move(*text)});
  }
  done_ = true;
  entries_.reset();
  return std::nullopt;
}

// ---- the repository ----

SchemaRepository::SchemaRepository()
    : schemaStringsCache_(caching::EternalCache<std::string, std::string>()),
      compiledSchemasCache_(caching::EternalCache<std::string, jsonutil::Schema>()) {}

Error SchemaRepository::Initialize(Transaction& tx) {
  Error err = tx.Mkdir(kDirectory);
  if (err && !IsExist(err)) return err;
  return Error();
}

// Copies the state out, so that a lookup reads files and compiles without holding mu_.
SchemaRepository::Pending SchemaRepository::PendingState(const std::string& name) const {
  std::shared_lock lock(mu_);
  Pending pending;
  if (auto it = staged_.find(name); it != staged_.end()) pending.staged = it->second;
  pending.absent = absent_.contains(name);
  return pending;
}

void SchemaRepository::NoteAbsent(const std::string& name) {
  std::unique_lock lock(mu_);
  absent_.insert(name);
}

Result<std::optional<std::string>> SchemaRepository::GetSchemaString(Transaction& tx, const event::Type& type) {
  if (tx.Snapshot() != nullptr) {
    // The caches and what writers stage run ahead of a snapshot, and what it does not find says
    // nothing of the files now: only its own files answer, and nothing of it is noted.
    if (!HasStorableSchemaName(type)) return std::optional<std::string>();
    auto text = tx.ReadFile(GetSchemaFilePath(type));
    if (!text) {
      if (IsNotExist(text.error())) return std::optional<std::string>();
      return Unexpected(Wrapf(text.error(), "failed to load schema: {}", text.error()));
    }
    return std::optional<std::string>(std::move(*text));
  }
  std::string name = GetSchemaName(type);
  return LoadText(tx, type, name, PendingState(name));
}

Result<std::optional<std::string>> SchemaRepository::LoadText(Transaction& tx, const event::Type& type,
                                                              const std::string& name, Pending pending) {
  if (pending.staged) return std::optional<std::string>(std::move(pending.staged->text));
  if (auto [text, found] = schemaStringsCache_->Get(name); found) return std::optional<std::string>(std::move(text));
  // A file the system cannot name cannot exist; asking for it would fail every write of the type.
  if (pending.absent || !HasStorableSchemaName(type)) return std::optional<std::string>();
  auto text = tx.ReadFile(GetSchemaFilePath(type));
  if (!text) {
    // Only a missing file is noted as absent. Another failure leaves no trace, so the next lookup
    // asks the disk again.
    if (IsNotExist(text.error())) {
      NoteAbsent(name);
      return std::optional<std::string>();
    }
    return Unexpected(Wrapf(text.error(), "failed to load schema: {}", text.error()));
  }
  schemaStringsCache_->Put(name, *text);
  return std::optional<std::string>(std::move(*text));
}

SchemaLookup SchemaRepository::GetSchema(Transaction& tx, const event::Type& type) {
  std::string name = GetSchemaName(type);
  Pending pending = PendingState(name);
  if (pending.staged) return {std::move(pending.staged->compiled), true, Error()};
  if (pending.absent) return {};
  if (auto [schema, found] = compiledSchemasCache_->Get(name); found) return {std::move(schema), true, Error()};
  // Here pending holds nothing staged and absent is false, so LoadText goes on to the text cache
  // and then the file.
  auto text = LoadText(tx, type, name, std::move(pending));
  if (!text) return {{}, false, text.error()};
  if (!*text) return {};
  auto compiled = jsonutil::CompileJSONSchema(name, **text);
  // LoadText has cached the text by now, so a schema that does not compile is compiled again on
  // the next lookup but not read again.
  if (!compiled) return {{}, true, compiled.error()};
  compiledSchemasCache_->Put(name, *compiled);
  return {std::move(*compiled), true, Error()};
}

Error SchemaRepository::InsertSchema(Transaction& tx, const event::Type& type, std::string text) {
  // Before anything is recorded: a write the file system refuses would fail inside the journal,
  // after the transaction was promised.
  if (!HasStorableSchemaName(type)) {
    return Wrapf(ErrSchemaFileNameTooLong,
                 "{} for event type {}: {} bytes, more than the file system's limit of {} bytes",
                 ErrSchemaFileNameTooLong, Quote(type.String()), SchemaFileNameLength(type), kMaxFileNameLength);
  }
  SchemaLookup existing = GetSchema(tx, type);
  // Found is judged before Err: a stored schema that does not compile sets both, and it must still
  // count as existing.
  if (existing.Found) return Wrapf(ErrSchemaExists, "a schema already exists for event type {}", Quote(type.String()));
  if (existing.Err) {
    return Wrapf(existing.Err, "failed to check if the schema already exists: {}", existing.Err);
  }
  std::string name = GetSchemaName(type);
  auto compiled = jsonutil::CompileJSONSchema(name, text);
  if (!compiled) return compiled.error();
  if (Error err = tx.WriteFile(GetSchemaFilePath(type), text)) {
    return Wrapf(err, "failed to write schema to file: {}", err);
  }
  // Staging comes after the write, so a failed write leaves nothing for Commit to publish. mu_ is
  // taken only here because GetSchema above locks it itself, and one thread must not lock a
  // std::shared_mutex twice.
  std::unique_lock lock(mu_);
  staged_.insert_or_assign(std::move(name), Staged{std::move(text), std::move(*compiled)});
  return Error();
}

void SchemaRepository::Commit() {
  // Held over the whole move from staged_ to the caches, so PendingState sees a schema either
  // still staged or already published, with no gap in which it looks absent.
  std::unique_lock lock(mu_);
  for (auto& [name, staged] : staged_) {
    schemaStringsCache_->Put(name, std::move(staged.text));
    compiledSchemasCache_->Put(name, std::move(staged.compiled));
    // InsertSchema's own lookup may have noted this type as absent. A note left behind would make
    // GetSchema answer that there is no schema, as it asks absent_ before the cache.
    absent_.erase(name);
  }
  staged_.clear();
}

// absent_ stays as it is: the discarded insert left no file, so a note made before it still holds.
void SchemaRepository::Rollback() {
  std::unique_lock lock(mu_);
  staged_.clear();
}

// Lookups use the two cache pointers without mu_, so replacing them here relies on no other call
// running.
void SchemaRepository::ClearCaches() {
  std::unique_lock lock(mu_);
  staged_.clear();
  absent_.clear();
  schemaStringsCache_ = caching::EternalCache<std::string, std::string>();
  compiledSchemasCache_ = caching::EternalCache<std::string, jsonutil::Schema>();
}

IterateSchemasStream SchemaRepository::IterateSchemas(const Context& ctx, Transaction& tx) const {
  auto produce = [reader = SchemaFiles(tx)](const Context& c, Channel<IterateSchemasResult>& out) mutable {
    auto failure = [](Error err) { return IterateSchemasResult{{}, {}, std::move(err)}; };
    while (true) {
      auto next = reader.Next(c);
      if (!next) {
        // With the context ended, or when Send fails, the error is offered through TrySend
        // instead, and whether it arrives is not checked. An ended context's error takes the place
        // of the read error.
        if (c.Done() || out.Send(c, failure(next.error())) != ChannelStatus::kOk) {
          (void)out.TrySend(failure(c.Done() ? c.Err() : next.error()));
        }
        return;
      }
      if (!*next) return;
      auto& [type, text] = **next;
      if (out.Send(c, IterateSchemasResult{std::move(type), std::move(text), Error()}) != ChannelStatus::kOk) {
        (void)out.TrySend(failure(c.Err()));
        return;
      }
    }
  };
  return IterateSchemasStream(ctx, 1, std::move(produce));
}

verification::Findings SchemaRepository::VerifyStructuralIntegrity(const Context& ctx, Transaction& tx) {
  verification::Findings findings;
  auto entries = tx.ReadDir(kDirectory);
  if (!entries) {
    findings.error = Wrapf(entries.error(), "failed to list schemas in directory {}: {}",
                           Quote(std::string(kDirectory)), entries.error());
    return findings;
  }
  for (const transactions::FileInfo& entry : *entries) {
    if (ctx.Done()) {
      findings.error = ctx.Err();
      return findings;
    }
    if (entry.isDir) {
      findings.warnings.push_back(fmt::format("directory {} found in schemas directory", Quote(entry.name)));
      continue;
    }
    std::string path = EntryPath(entry.name);
    auto text = tx.ReadFile(path);
    if (!text) {
      findings.error = Wrapf(text.error(), "failed to read schema file {}: {}", Quote(path), text.error());
      return findings;
    }
    // Names are not checked here: a stray "notes.txt" is compiled like the rest and reported as an
    // error.
    if (auto compiled = jsonutil::CompileJSONSchema(path, *text); !compiled) {
      findings.error = Wrapf(compiled.error(), "failed to compile schema {}: {}", Quote(path), compiled.error());
      return findings;
    }
    // Only the top level's "type" matters here; a schema that compiled is valid JSON.
    auto document = json::Parse(*text);
    Error parseErr;
    const json::Value* typeValue = nullptr;
    if (!document) {
      parseErr = document.error();
    } else if (!document->IsObject()) {
      // A schema may be plain true or false, which compiles but has no members to look into.
      parseErr = json::TypeMismatch(*document, "object");
    } else if ((typeValue = document->Find("type")) != nullptr && !typeValue->IsString()) {
      // A list such as ["object","null"] is legal JSON Schema, yet it is refused here, since a
      // single string is wanted.
      parseErr = json::TypeMismatch(*typeValue, "string");
    }
    if (parseErr) {
      findings.error = Wrapf(parseErr, "failed to parse schema {}: {}", Quote(path), parseErr);
      return findings;
    }
    // typeValue is still null when "type" is missing, so {"required":["a"]} is refused just like
    // {"type":"array"}.
    if (typeValue == nullptr || typeValue->AsString() != "object") {
      findings.error = Errorf("top level schema type is not object in schema {}", Quote(path));
      return findings;
    }
  }
  return findings;
}

}  // namespace korvala::old::storage::modules::repositories::schemarepository
