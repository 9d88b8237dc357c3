/*
 * Turns written events into names in a name set and turns those names back into event types for
 * listing. Update reduces a batch to its distinct types and hands their names over in one insert.
 * A listing runs a cursor over the same set and parses each key again, since a stored key need not
 * be a valid type. The stream is built on the pull reader, so both listings give the same types
 * and errors.
 */
#include "old/storage/modules/indexes/eventtypes/eventtypes.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "old/storage/datastructures/btree/verify.hpp"

namespace korvala::old::storage::modules::indexes::eventtypes {

using transactions::Transaction;

Result<std::optional<event::Type>> Reader::Next(const Context& ctx) {
  if (done_) return std::nullopt;
  auto key = cursor_.Next(ctx);
  if (!key || !*key) {
    // Set at the end and on failure alike: an error is reported once, and later calls give nullopt
    // without touching the cursor.
    done_ = true;
    if (!key) return Unexpected(key.error());
    return std::nullopt;
  }
  auto type = event::NewType(**key);
  if (!type) {
    done_ = true;
    return Unexpected(type.error());
  }
  return std::optional<event::Type>(std::move(*type));
}

Error Index::Update(Transaction& tx, std::span<const WriteEventsResult> results) {
  std::vector<event::Type> types;
  types.reserve(results.size());
  for (const WriteEventsResult& result : results) types.push_back(result.item.event.type);
  // std::unique drops equal neighbours only, so the sort must come first: b, a, b becomes a, b, b
  // and then a, b.
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  return InsertEventTypes(tx, types);
}

Error Index::InsertEventTypes(Transaction& tx, std::span<const event::Type> types) {
  std::vector<std::string> names;
  names.reserve(types.size());
  for (const event::Type& type : types) names.push_back(type.String());
  return types_.Insert(tx, names);
}

Result<Reader> Index::EventTypesReader(Transaction& tx) const {
  auto cursor = types_.Seek(tx, "");
  if (!cursor) return Unexpected(cursor.error());
  return Reader(std::move(*cursor));
}

IterateStream Index::IterateEventTypes(Transaction& tx, const Context& ctx) const {
  // Opened before the stream starts. A failure here is carried into the task and comes out as the
  // stream's single element.
  auto reader = EventTypesReader(tx);
  return IterateStream(ctx, 1, [reader = std::move(reader)](const Context& c, Channel<IterateResult>& out) mutable {
    if (!reader) {
      (void)out.Send(c, IterateResult{{}, reader.error()});
      return;
    }
    nameset::Deliver(
        c, out, [&](const Context& cc) { return reader->Next(cc); },
        [](event::Type type) { return IterateResult{std::move(type), Error()}; },
        [](Error err) { return IterateResult{{}, std::move(err)}; });
  });
}

verification::Findings Index::VerifyStructuralIntegrity(const Context& ctx, Transaction& tx) {
  return datastructures::btree::VerifyStructuralIntegrity(ctx, tx, kDirectory);
}

}  // namespace korvala::old::storage::modules::indexes::eventtypes
