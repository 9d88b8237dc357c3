// The sources a FROM clause draws its items from: the store sources "events", "subjects" and
// "eventtypes" over the query's snapshot, and parenthesised subqueries. A source starts any number
// of independent passes; each pass is a pull iterator that reads afresh.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "old/event/event.hpp"
#include "old/ostrel/ast/ast.hpp"
#include "old/ostrel/evaluator/filtered_scan.hpp"
#include "old/ostrel/evaluator/pushdown.hpp"
#include "old/ostrel/object/environment.hpp"
#include "old/ostrel/object/event_store.hpp"
#include "old/ostrel/object/object.hpp"

namespace korvala::old::ostrel::evaluator {

// One pass over a source; dropping it ends its store read.
using Pass = std::unique_ptr<object::ItemIterator>;
// Starts a new pass.
using Source = std::function<Pass()>;

// Exactly one of the two is set.
struct SourceOrError {
  Source source;
  object::Ref<const object::Error> error;
  // The events source only: a pass of the source's rows under the FROM name with a WHERE condition
  // (or none) applied on threads beside the evaluation thread (filtered_scan.hpp), for a query of
  // that one source.
  std::function<Pass(std::string name, const ast::Expression* condition, std::vector<const ast::Expression*> warm,
                     const ast::Expression* projection, int64_t itemsLoadedLimit)>
      filtered;
  // Whether that pass reads the store's scan, whose threads then make every row: worth taking
  // without a condition too.
  bool scanned = false;
  // The events source only, where it is scanned: the same pass for GROUP BY by with an
  // aggregating INTO structure whose aggregates merge, folding on the scan's threads.
  std::function<std::unique_ptr<FoldingItems>(std::string name, const ast::Expression* condition,
                                              std::vector<const ast::Expression*> warm, const ast::Expression* by,
                                              const ast::Expression* structure, int64_t itemsLoadedLimit)>
      folding;
};

// A subquery (its own evaluation, without the enclosing query's names), or a store source named by
// an identifier; anything else is "unknown source: %s".
SourceOrError GetSource(const object::Environment& env, const ast::Expression& source,
                        const SourceOptimization& optimization);
// The store source of that name, any case; "unknown source: %s" with the name as written.
SourceOrError GetStoreSource(const std::shared_ptr<const object::EventStore>& store, std::string_view name,
                             const SourceOptimization& optimization);

// The event record: "data", "datacontenttype", "hash", "id", "predecessorhash", "source",
// "specversion", "subject", "time", "type", then "traceparent" and "tracestate" when present.
// The entries are made when the query first looks at them, with the values and errors a record
// made at once would have had.
object::ObjectRef EventToObject(const event::Event& e);
object::ObjectRef EventToObject(event::Event&& e);
// A new event record with the first `entries` of those keys (10, 11 or 12), each without its value,
// for a record whose values are made lazily.
object::Ref<object::HashMap> NewLazyEventRecord(size_t entries);
// The snapshot's lists a query can read: those whose store sources a FROM clause names, at any
// depth of subqueries.
object::SnapshotLists ListsReadBy(const ast::QueryExpression& query);

// For tests of the two roads: event data made through its JSON tree, as the store's general
// reading makes it, instead of from its canonical text, and every WHERE condition evaluated on the
// evaluation thread. Process-wide.
void UseOneThreadTreeRoad(bool old);

// A pass over a fixed list of values.
Pass channelOf(std::vector<object::ObjectRef> values);

}  // namespace korvala::old::ostrel::evaluator
