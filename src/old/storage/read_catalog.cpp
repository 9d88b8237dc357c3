// The listings of subjects and event types. Each is one producer thread that pulls from the index
// (and the schema files) through a write-through transaction of its own; the public operations
// hand that thread the read lock, which it gives back right after closing the stream, however the
// stream ends.
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>  // before release.hpp, which uses std::exchange without including it

#include "old/concurrency/release.hpp"
#include "old/storage/filesystem_store.hpp"
#include "old/storage/modules/indexes/nameset/nameset.hpp"
#include "old/transactions/write_through.hpp"

namespace korvala::old::storage {

using transactions::Transaction;
namespace eventtypes = modules::indexes::eventtypes;
namespace schemarepository = modules::repositories::schemarepository;

namespace {

// The shared side of the gatekeeper's lock, with refusals in the store's categories.
Result<concurrency::Release> AcquireReadLock(modules::operationmode::Gatekeeper& gatekeeper) {
  auto access = gatekeeper.AcquireReadLock();
  if (!access) {
    if (Is(access.error(), modules::operationmode::ErrReadingNotPermitted)) {
      return Unexpected(NewOperationModeConflictsError(access.error()));
    }
    return Unexpected(NewUnexpectedError(access.error()));
  }
  return std::move(access->release);
}

// A stream of one producer that owns lock for its whole life. The lock is held by an object the
// producer owns, so it goes back even when the thread never gets to run.
template <class T, class Produce>
Queue<T> StreamHolding(const Context& ctx, concurrency::Release lock, Produce produce) {
  auto held = std::make_unique<concurrency::ScopedRelease>(std::move(lock));
  return Queue<T>(ctx, 1,
                  [held = std::move(held), produce = std::move(produce)](const Context& c, Channel<T>& out) mutable {
                    produce(c, out);
                    out.Close();
                    held.reset();
                  });
}

// Types with events in key order, each with its schema text, then the types that only have a
// schema (phantoms) in file-name order.
class EventTypesCatalogReader {
 public:
  EventTypesCatalogReader(Transaction& tx, const eventtypes::Index& index, schemarepository::SchemaRepository& schemas)
      : tx_(tx), index_(index), schemas_(schemas), files_(schemas.SchemaFiles(tx)) {}

  Result<std::optional<ReadEventTypesResult>> Next(const Context& ctx) {
    if (phase_ == Phase::kWithEvents) {
      if (!types_) {
        auto reader = index_.EventTypesReader(tx_);
        if (!reader) return Fail(reader.error());
        types_.emplace(std::move(*reader));
      }
      auto type = types_->Next(ctx);
      if (!type) return Fail(type.error());
      if (*type) {
        withEvents_.insert((*type)->String());
        auto schema = schemas_.GetSchemaString(tx_, **type);
        if (!schema) return Fail(schema.error());
        return std::optional<ReadEventTypesResult>(
            ReadEventTypesResult{{std::move(**type), schema->value_or("")}, false, Error()});
      }
      phase_ = Phase::kPhantoms;
      types_.reset();
    }
    while (phase_ == Phase::kPhantoms) {
      auto file = files_.Next(ctx);
      if (!file) return Fail(file.error());
      if (!*file) break;
      auto& [type, schema] = **file;
      if (withEvents_.contains(type.String())) continue;
      return std::optional<ReadEventTypesResult>(ReadEventTypesResult{{std::move(type), std::move(schema)}, true, Error()});
    }
    phase_ = Phase::kDone;
    return std::nullopt;
  }

 private:
  Result<std::optional<ReadEventTypesResult>> Fail(Error err) {
    phase_ = Phase::kDone;
    return Unexpected(std::move(err));
  }

  Transaction& tx_;
  const eventtypes::Index& index_;
  schemarepository::SchemaRepository& schemas_;
  std::optional<eventtypes::Reader> types_;
  schemarepository::SchemaFilesReader files_;
  std::unordered_set<std::string> withEvents_;
  enum class Phase { kWithEvents, kPhantoms, kDone } phase_ = Phase::kWithEvents;
};

}  // namespace

Result<Queue<ReadSubjectsResult>> FileSystemStore::ReadSubjects(const Context& ctx, const event::Subject& base) {
  auto lock = AcquireReadLock(*gatekeeper_);
  if (!lock) return Unexpected(lock.error());
  return readSubjects(ctx, base, std::move(*lock));
}

Result<Queue<ReadEventTypesResult>> FileSystemStore::ReadEventTypes(const Context& ctx) {
  auto lock = AcquireReadLock(*gatekeeper_);
  if (!lock) return Unexpected(lock.error());
  return readEventTypes(ctx, std::move(*lock));
}

Queue<ReadSubjectsResult> FileSystemStore::readSubjects(const Context& ctx, const event::Subject& base,
                                                        concurrency::Release lock) {
  return StreamHolding<ReadSubjectsResult>(ctx, std::move(lock), [this, base](const Context& c,
                                                                              Channel<ReadSubjectsResult>& out) {
    transactions::WriteThrough tx(directory_);
    auto reader = subjectsIndex_.SubjectsReader(tx, base);
    if (!reader) {
      (void)out.Send(c, ReadSubjectsResult{{}, reader.error()});
      return;
    }
    modules::indexes::nameset::Deliver(
        c, out, [&](const Context& cc) { return reader->Next(cc); },
        [](event::Subject subject) { return ReadSubjectsResult{std::move(subject), Error()}; },
        [](Error err) { return ReadSubjectsResult{{}, std::move(err)}; });
  });
}

Queue<ReadEventTypesResult> FileSystemStore::readEventTypes(const Context& ctx, concurrency::Release lock) {
  return StreamHolding<ReadEventTypesResult>(
      ctx, std::move(lock), [this](const Context& c, Channel<ReadEventTypesResult>& out) {
        transactions::WriteThrough tx(directory_);
        EventTypesCatalogReader reader(tx, eventTypesIndex_, schemaRepository_);
        modules::indexes::nameset::Deliver(
            c, out, [&](const Context& cc) { return reader.Next(cc); },
            [](ReadEventTypesResult result) { return result; },
            [](Error err) { return ReadEventTypesResult{{}, false, std::move(err)}; });
      });
}

}  // namespace korvala::old::storage
