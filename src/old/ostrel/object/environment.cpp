/*
 * Keeps the names, aggregators and store of nested evaluation scopes, linked by plain pointers
 * from inner to outer. Name lookups climb that chain while bindings stay in the scope they are
 * made in. Aggregators are sought in a single table, which a row scope borrows from its parent, so
 * what rows feed gathers in the group or query above them. Outer scopes must therefore outlive the
 * inner ones and stay at the same address.
 */
#include "old/ostrel/object/environment.hpp"

#include <algorithm>

namespace korvala::old::ostrel::object {

Environment Environment::NewEnvironment(std::shared_ptr<const EventStore> store, int64_t itemsLoadedLimit) {
  Environment e;
  e.ownStore_ = std::move(store);
  e.store_ = e.ownStore_.get();
  e.itemsLoadedLimit_ = itemsLoadedLimit;
  // The table lives on the heap, so the plain pointer to it stays right when the scope itself is
  // moved.
  e.ownAggregators_ = std::make_unique<AggregatorTable>();
  e.aggregators_ = e.ownAggregators_.get();
  return e;
}

Environment Environment::NewEnclosedEnvironment(const Environment& outer) {
  Environment e;
  e.outer_ = &outer;
  e.store_ = outer.store_;
  e.itemsLoadedLimit_ = outer.itemsLoadedLimit_;
  e.ownAggregators_ = std::make_unique<AggregatorTable>();
  e.aggregators_ = e.ownAggregators_.get();
  return e;
}

Environment Environment::NewInheritedEnvironment(Environment& parent) {
  Environment e;
  e.outer_ = &parent;
  e.store_ = parent.store_;
  e.itemsLoadedLimit_ = parent.itemsLoadedLimit_;
  // Borrowed, not owned: an aggregator set through a row lands in the parent's table and outlives
  // the row.
  e.aggregators_ = parent.aggregators_;
  return e;
}

const std::shared_ptr<const EventStore>& Environment::SharedStore() const {
  const Environment* e = this;
  while (e->outer_ != nullptr) e = e->outer_;
  return e->ownStore_;
}

namespace {
// Names are short: compare the length and the first byte before the rest.
bool SameName(const std::string& a, std::string_view b) {
  return a.size() == b.size() && (b.empty() || (a[0] == b[0] && std::char_traits<char>::compare(a.data(), b.data(), b.size()) == 0));
}
}  // namespace

const ObjectRef* Environment::GetIdentifier(std::string_view name) const {
  for (const Environment* e = this; e != nullptr; e = e->outer_) {
    for (const auto& [n, v] : e->names_) {
      // The pointer leads into the scope's own list, so a later SetIdentifier on that scope can
      // invalidate it.
      if (SameName(n, name)) return &v;
    }
  }
  return nullptr;
}

void Environment::SetIdentifier(std::string_view name, ObjectRef value) {
  for (auto& [n, v] : names_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  names_.emplace_back(std::string(name), std::move(value));
}

namespace {
Environment::AggregatorTable::iterator FindAggregator(Environment::AggregatorTable& table, std::string_view key) {
  return std::find_if(table.begin(), table.end(), [&](const auto& entry) { return SameName(entry.first, key); });
}
}  // namespace

Aggregator* Environment::GetAggregator(std::string_view key) const {
  if (aggregators_ == nullptr) return nullptr;
  auto it = FindAggregator(*aggregators_, key);
  return it == aggregators_->end() ? nullptr : it->second.get();
}

// The reference is to the aggregator itself, not its table entry, so it survives growth of the
// table. Setting the same key again destroys the earlier aggregator and leaves references to it
// dangling.
Aggregator& Environment::SetAggregator(std::string_view key, std::unique_ptr<Aggregator> aggregator) {
  if (aggregators_ == nullptr) {
    ownAggregators_ = std::make_unique<AggregatorTable>();
    aggregators_ = ownAggregators_.get();
  }
  auto it = FindAggregator(*aggregators_, key);
  if (it == aggregators_->end()) {
    aggregators_->emplace_back(std::string(key), std::move(aggregator));
    return *aggregators_->back().second;
  }
  it->second = std::move(aggregator);
  return *it->second;
}

size_t Environment::AggregatorFootprint() const {
  if (!ownAggregators_) return 0;
  size_t bytes = 0;
  for (const auto& [key, aggregator] : *ownAggregators_) bytes += key.capacity() + 64 + aggregator->Footprint();
  return bytes;
}

std::unique_ptr<Aggregator> Environment::TakeAggregator(std::string_view key) {
  // Looks at the owned table only, so a row scope cannot take an aggregator away from its parent.
  if (ownAggregators_ == nullptr) return nullptr;
  auto it = FindAggregator(*ownAggregators_, key);
  if (it == ownAggregators_->end()) return nullptr;
  std::unique_ptr<Aggregator> taken = std::move(it->second);
  ownAggregators_->erase(it);
  return taken;
}

bool Environment::WasAggregatorTriggered(std::string_view key) const {
  return std::find(triggered_.begin(), triggered_.end(), key) != triggered_.end();
}

void Environment::SetAggregatorTriggered(std::string_view key) { (void)TriggerAggregator(key); }

// The triggered set belongs to this scope alone, even where the table is shared. Two calls with
// one key in a row scope give true, then false; the next row's scope starts over with true.
bool Environment::TriggerAggregator(std::string_view key) {
  if (WasAggregatorTriggered(key)) return false;
  triggered_.push_back(key);
  return true;
}

void ExtendSourcesEnvironment(Environment& scope, const HashMap& row) {
  for (const HashPair& p : row.Pairs()) {
    // Pairs with other kinds of key are skipped. A name already bound in the scope is overwritten,
    // so the later of two equal keys wins.
    if (p.key->kind() == Kind::String) scope.SetIdentifier(As<String>(*p.key).value, p.value);
  }
}

}  // namespace korvala::old::ostrel::object
