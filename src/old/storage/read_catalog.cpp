// The listings of subjects and event types. Each is one producer thread that pulls from the index
// (and the schema files) through the snapshot the operation fixed when it started; the thread
// closes the snapshot right after closing the stream, however the stream ends.
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>
#include <utility>  // before release.hpp, which uses std::exchange without including it

#include "base/thread_priority.hpp"
#include "old/concurrency/release.hpp"
#include "old/storage/filesystem_store.hpp"
#include "old/transactions/write_through.hpp"

namespace korvala::old::storage {

using transactions::Transaction;
namespace eventtypes = modules::indexes::eventtypes;
namespace schemarepository = modules::repositories::schemarepository;

namespace {

// Listings hand their items over in runs: one hand-over per item woke the consumer for each, most
// of a second for 100,000 subjects. The producer reads a snapshot, so running ahead holds nothing
// up; two runs may wait for the consumer.
constexpr size_t kListingRun = 128;

// A stream of one producer that owns the snapshot for its whole life; the producer owns it, so it
// closes even when the thread never gets to run.
template <class T, class Tx, class Produce>
Queue<T> StreamHolding(const Context& ctx, std::shared_ptr<Tx> tx, Produce produce) {
  auto run = [tx = std::move(tx), produce = std::move(produce)](const Context& c, Channel<T>& out) mutable {
    LowerThisThreadForReads();
    produce(c, out, *tx);
    out.Close();
    tx.reset();
  };
  return Queue<T>(ctx, 2 * kListingRun, std::move(run));
}

// Drains a pull iterator into a listing's channel in runs. An error is the last item, after the
// items read before it; once ctx has ended the task stops, handing over ctx's error only when the
// consumer can take it at once. next(ctx) gives a value, nullopt at the end, or an error;
// item(value) and failure(error) build the channel's results.
template <class R, class Next, class Item, class Failure>
void DeliverInRuns(const Context& ctx, Channel<R>& out, Next next, Item item, Failure failure) {
  std::vector<R> run;
  run.reserve(kListingRun);
  while (true) {
    auto got = next(ctx);
    const bool last = !got || !got->has_value();
    if (!got) {
      run.push_back(failure(got.error()));
    } else if (got->has_value()) {
      run.push_back(item(std::move(**got)));
    }
    if (!last && run.size() < kListingRun) continue;
    if (!run.empty() && (ctx.Done() || out.SendAll(ctx, run) != ChannelStatus::kOk)) {
      (void)out.TrySend(failure(ctx.Err()));
      return;
    }
    if (last) return;
  }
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
  auto tx = acquireSnapshot(ctx);
  if (!tx) return Unexpected(tx.error());
  return readSubjects(ctx, base, std::move(*tx));
}

Result<Queue<ReadEventTypesResult>> FileSystemStore::ReadEventTypes(const Context& ctx) {
  auto tx = acquireSnapshot(ctx);
  if (!tx) return Unexpected(tx.error());
  return readEventTypes(ctx, std::move(*tx));
}

Queue<ReadSubjectsResult> FileSystemStore::readSubjects(const Context& ctx, const event::Subject& base,
                                                        SnapshotTx snapshot) {
  return StreamHolding<ReadSubjectsResult>(ctx, std::move(snapshot), [this, base](const Context& c,
                                                                                  Channel<ReadSubjectsResult>& out,
                                                                                  Transaction& tx) {
    auto reader = subjectsIndex_.SubjectsReader(tx, base);
    if (!reader) {
      (void)out.Send(c, ReadSubjectsResult{{}, reader.error()});
      return;
    }
    DeliverInRuns(
        c, out, [&](const Context& cc) { return reader->Next(cc); },
        [](event::Subject subject) { return ReadSubjectsResult{std::move(subject), Error()}; },
        [](Error err) { return ReadSubjectsResult{{}, std::move(err)}; });
  });
}

Queue<ReadEventTypesResult> FileSystemStore::readEventTypes(const Context& ctx, SnapshotTx snapshot) {
  return StreamHolding<ReadEventTypesResult>(
      ctx, std::move(snapshot), [this](const Context& c, Channel<ReadEventTypesResult>& out, Transaction& tx) {
        EventTypesCatalogReader reader(tx, eventTypesIndex_, schemaRepository_);
        DeliverInRuns(
            c, out, [&](const Context& cc) { return reader.Next(cc); },
            [](ReadEventTypesResult result) { return result; },
            [](Error err) { return ReadEventTypesResult{{}, false, std::move(err)}; });
      });
}

}  // namespace korvala::old::storage
