// One scope of a query evaluation: a query (or subquery pass), a group of GROUP BY, or a row.
//
// A row scope is made once per row per stage, so it allocates nothing up front: it shares its
// parent's aggregator table, and its triggered set holds a few views in place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "old/ostrel/object/object.hpp"

namespace korvala::old::ostrel::object {

// The query's snapshot of the store; defined with the sources.
class EventStore;

class Environment {
 public:
  // A scope holds a few aggregators (one per aggregate call of its expressions) and is looked up
  // for every row fed: a list searched in place costs less than hashing the key.
  using AggregatorTable = boost::container::small_vector<std::pair<std::string, std::unique_ptr<Aggregator>>, 2>;

  // A query or subquery pass: no names, its own aggregators, no outer scope.
  static Environment NewEnvironment(std::shared_ptr<const EventStore> store, int64_t itemsLoadedLimit);
  // A group: no names, its own aggregators, the outer scope's store and limit.
  static Environment NewEnclosedEnvironment(const Environment& outer);
  // A row: no names, the parent's aggregator table itself, the parent's store and limit.
  static Environment NewInheritedEnvironment(Environment& parent);

  Environment(Environment&&) noexcept = default;
  Environment& operator=(Environment&&) noexcept = default;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // This scope's names, then each outer scope in turn; nullptr when not bound.
  const ObjectRef* GetIdentifier(std::string_view name) const;
  // Binds in this scope only, replacing an earlier binding.
  void SetIdentifier(std::string_view name, ObjectRef value);

  Aggregator* GetAggregator(std::string_view key) const;
  Aggregator& SetAggregator(std::string_view key, std::unique_ptr<Aggregator> aggregator);
  // The aggregator this scope's own table holds under key, taken out of it; null when none.
  std::unique_ptr<Aggregator> TakeAggregator(std::string_view key);
  // About the bytes the aggregators of this scope's own table hold.
  size_t AggregatorFootprint() const;
  // The key is kept as a view: it must outlive the scope (the evaluator's aggregate identifiers do).
  bool WasAggregatorTriggered(std::string_view key) const;
  void SetAggregatorTriggered(std::string_view key);
  // Both at once: false when key was triggered already, else it is now. Called for every
  // aggregate of every row fed.
  bool TriggerAggregator(std::string_view key);

  int64_t GetItemsLoadedLimit() const { return itemsLoadedLimit_; }
  const EventStore* Store() const { return store_; }
  // The owning pointer, held by the query scope at the root of the chain.
  const std::shared_ptr<const EventStore>& SharedStore() const;
  const Environment* Outer() const { return outer_; }

 private:
  Environment() = default;

  boost::container::small_vector<std::pair<std::string, ObjectRef>, 2> names_;  // few: the FROM names of a row
  const Environment* outer_ = nullptr;
  std::shared_ptr<const EventStore> ownStore_;  // query scopes only: no count per row
  const EventStore* store_ = nullptr;
  std::unique_ptr<AggregatorTable> ownAggregators_;
  AggregatorTable* aggregators_ = nullptr;
  boost::container::small_vector<std::string_view, 2> triggered_;
  int64_t itemsLoadedLimit_ = 0;
};

// Binds, for every pair of a row record whose key is a STRING, the key's text to the pair's value.
void ExtendSourcesEnvironment(Environment& scope, const HashMap& row);

}  // namespace korvala::old::ostrel::object
