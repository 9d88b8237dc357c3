#include "old/ostrel/evaluator/pipeline.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "old/ostrel/evaluator/filtered_scan.hpp"
#include "old/ostrel/evaluator/permute.hpp"
#include "old/ostrel/evaluator/pushdown.hpp"
#include "old/ostrel/evaluator/sources.hpp"
#include "old/ostrel/evaluator/validate.hpp"
#include "old/ostrel/object/budget.hpp"
#include "old/ostrel/object/depth.hpp"
#include "old/ostrel/object/event_store.hpp"

namespace korvala::old::ostrel::evaluator {

namespace {

using object::HashMap;
using object::Kind;
using object::Object;

// How many items a long loop handles between two looks at the cancellation.
constexpr size_t kCancelCheckInterval = 1024;

ObjectRef ErrorAt(std::string message, const ast::Node* node) {
  auto err = newError(std::move(message));
  if (node != nullptr) err->At(node);
  return ObjectRef(std::move(err));
}

ObjectRef WithNode(ObjectRef err, const ast::Node* node) {
  if (node != nullptr) object::As<object::Error>(*err).At(node);
  return err;
}

ObjectRef UnexpectedType(std::string_view what, const Object& item) {
  return ObjectRef(newError(std::string(what) + std::string(item.ConcreteTypeName())));
}

ObjectRef LimitExceeded(int64_t limit) {
  return ObjectRef(
      newError("query result exceeds limit of " + std::to_string(limit) + " concurrently loaded items"));
}

// A row held by a stage: what only it holds, and its place in the stage's list.
int64_t HeldBytes(const Object& row) { return static_cast<int64_t>(object::Footprint(row) + sizeof(ObjectRef)); }

ObjectRef OverBudget(const ast::Node* node = nullptr) {
  auto err = object::BudgetExceeded();
  if (node != nullptr) err->At(node);
  return ObjectRef(std::move(err));
}

// The scope of one row under parent: its FROM names bound to the row's items.
Environment RowScope(Environment& parent, const Object& row) {
  Environment scope = Environment::NewInheritedEnvironment(parent);
  object::ExtendSourcesEnvironment(scope, object::As<HashMap>(row));
  return scope;
}

// The shared state of every stage of one query.
struct Stage {
  Evaluator* evaluator;
  Environment* scope;
  Context ctx;

  bool Cancelled() const { return ctx.Done(); }
};

class WhereStage final : public object::ItemIterator {
 public:
  WhereStage(Stage stage, Pass input, const ast::WhereStatement* where)
      : stage_(std::move(stage)), input_(std::move(input)), where_(where) {}

  ObjectRef Next() override {
    while (input_) {
      if (stage_.Cancelled()) return End();
      ObjectRef item = input_->Next();
      if (!item) return End();
      if (item->IsError()) {
        End();
        return item;
      }
      if (item->kind() != Kind::Hash) {
        End();
        return UnexpectedType("unexpected result type: ", *item);
      }
      if (where_ == nullptr) return item;
      const ast::Expression* condition = where_->condition.get();
      Environment row = RowScope(*stage_.scope, *item);
      ObjectRef value = stage_.evaluator->evalNode(condition, row);
      // A failing condition takes the row's place; the rows after it still come.
      if (isError(value)) return value;
      Truth truth = isTruthy(*value);
      if (truth.error) return WithNode(std::move(truth.error), condition);
      if (truth.value) return item;
    }
    return nullptr;
  }

 private:
  ObjectRef End() {
    input_.reset();
    return nullptr;
  }
  Stage stage_;
  Pass input_;
  const ast::WhereStatement* where_;
};

// A strict weak order over keys of one orderable type (sortCompare has checked every adjacent
// pair): NaN sorts after every number and equal to itself, so the sort stays defined.
bool KeyLess(const Object& a, const Object& b) {
  switch (a.kind()) {
    case Kind::Integer: return object::As<object::Integer>(a).value < object::As<object::Integer>(b).value;
    case Kind::Float: {
      double x = object::As<object::Float>(a).value, y = object::As<object::Float>(b).value;
      if (std::isnan(x)) return false;
      if (std::isnan(y)) return true;
      return x < y;
    }
    case Kind::String: return object::As<object::String>(a).value < object::As<object::String>(b).value;
    case Kind::Boolean: return !object::IsTrue(a) && object::IsTrue(b);
    case Kind::DateTime:
    case Kind::Date:
    case Kind::Time: {
      const auto& x = static_cast<const object::TimeValue&>(a).value;
      const auto& y = static_cast<const object::TimeValue&>(b).value;
      return x.Before(y);
    }
    default: return false;
  }
}

class OrderByStage final : public object::ItemIterator {
 public:
  // keep: when not 0, only the first keep rows of the order can reach the client (SKIP and TOP
  // follow), and only they are held.
  OrderByStage(Stage stage, Pass input, const ast::OrderByStatement* orderBy, size_t keep)
      : stage_(std::move(stage)), input_(std::move(input)), orderBy_(orderBy), keep_(keep) {}

  ObjectRef Next() override {
    if (!sorted_) {
      sorted_ = true;
      if (ObjectRef err = keep_ > 0 ? KeepFirst() : Sort()) {
        rows_.clear();
        return err;
      }
    }
    if (stage_.Cancelled() || next_ >= rows_.size()) {
      rows_.clear();
      held_.Clear();
      return nullptr;
    }
    // A row handed on is no longer this stage's to hold.
    held_.Give(rowBytes_[next_]);
    return std::move(rows_[next_++]);
  }

 private:
  // Collects and sorts the rows; an ERROR ends the stage with it (and no row), as does a
  // cancellation (with nothing).
  ObjectRef Sort() {
    const int64_t limit = stage_.scope->GetItemsLoadedLimit();
    for (;;) {
      if (stage_.Cancelled()) return Drop();
      ObjectRef item = input_->Next();
      if (!item) break;
      if (item->IsError()) return Drop(std::move(item));
      if (item->kind() != Kind::Hash) return Drop(UnexpectedType("unexpected result type: ", *item));
      rows_.push_back(std::move(item));
      if (static_cast<int64_t>(rows_.size()) > limit) return Drop(LimitExceeded(limit));
      rowBytes_.push_back(HeldBytes(*rows_.back()));
      if (!held_.Take(rowBytes_.back() + static_cast<int64_t>(sizeof(int64_t)))) return Drop(OverBudget());
    }
    input_.reset();

    // Each key once, in arrival order.
    const ast::Expression* by = orderBy_->by.get();
    std::vector<ObjectRef> keys;
    keys.reserve(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (i % kCancelCheckInterval == 0 && stage_.Cancelled()) return Drop();
      Environment row = RowScope(*stage_.scope, *rows_[i]);
      ObjectRef key = stage_.evaluator->evalNode(by, row);
      if (isError(key)) return Drop(std::move(key));
      // The key, and what it made of the row's lazy entries.
      if (!held_.Take(HeldBytes(*key))) return Drop(OverBudget(by));
      keys.push_back(std::move(key));
    }
    // The first failing comparison of neighbours in arrival order; with none, all keys share one
    // orderable type.
    const bool ascending = orderBy_->ascending;
    for (size_t i = 1; i < keys.size(); ++i) {
      const Object& earlier = *keys[i - 1];
      const Object& later = *keys[i];
      Comparison c = ascending ? sortCompare(earlier, later) : sortCompare(later, earlier);
      if (c.error) return Drop(WithNode(std::move(c.error), by));
    }

    // The order and the sorted list.
    if (!held_.Take(static_cast<int64_t>(rows_.size() * (sizeof(size_t) + sizeof(ObjectRef))))) return Drop(OverBudget());
    std::vector<size_t> order(rows_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return ascending ? KeyLess(*keys[a], *keys[b]) : KeyLess(*keys[b], *keys[a]);
    });
    std::vector<ObjectRef> sorted;
    std::vector<int64_t> sortedBytes;
    sorted.reserve(rows_.size());
    sortedBytes.reserve(rows_.size());
    for (size_t i : order) {
      sorted.push_back(std::move(rows_[i]));
      sortedBytes.push_back(rowBytes_[i]);
    }
    rows_ = std::move(sorted);
    rowBytes_ = std::move(sortedBytes);
    keys.clear();
    order.clear();
    // What stays held: the rows, each given back as it leaves.
    int64_t rows = 0;
    for (int64_t b : rowBytes_) rows += b;
    (void)held_.Resize(rows);
    return nullptr;
  }

  // The same outcome as Sort for the first keep rows of the order, holding no more than keep rows
  // and one key: every row still counts against the limit, and of the errors the first ERROR
  // item or the limit comes first, then the first failing key, then the first failing comparison
  // of neighbours in arrival order.
  ObjectRef KeepFirst() {
    struct Entry {
      ObjectRef key;
      size_t index;
      ObjectRef row;
      int64_t bytes;
    };
    const int64_t limit = stage_.scope->GetItemsLoadedLimit();
    const ast::Expression* by = orderBy_->by.get();
    const bool ascending = orderBy_->ascending;
    // a sorts before b; arrival order breaks ties.
    auto before = [ascending](const Entry& a, const Entry& b) {
      const Object& x = ascending ? *a.key : *b.key;
      const Object& y = ascending ? *b.key : *a.key;
      if (KeyLess(x, y)) return true;
      if (KeyLess(y, x)) return false;
      return a.index < b.index;
    };
    std::vector<Entry> kept;  // a heap whose top sorts last
    ObjectRef keyError, pairError, previous;
    for (size_t index = 0;; ++index) {
      if (stage_.Cancelled()) return Drop();
      ObjectRef item = input_->Next();
      if (!item) break;
      if (item->IsError()) return Drop(std::move(item));
      if (item->kind() != Kind::Hash) return Drop(UnexpectedType("unexpected result type: ", *item));
      if (static_cast<int64_t>(index) + 1 > limit) return Drop(LimitExceeded(limit));
      if (keyError) continue;
      Environment row = RowScope(*stage_.scope, *item);
      ObjectRef key = stage_.evaluator->evalNode(by, row);
      if (isError(key)) {
        keyError = std::move(key);
        kept.clear();
        held_.Clear();
        continue;
      }
      if (pairError) continue;
      if (previous) {
        Comparison c = ascending ? sortCompare(*previous, *key) : sortCompare(*key, *previous);
        if (c.error) {
          pairError = WithNode(std::move(c.error), by);
          kept.clear();
          held_.Clear();
          continue;
        }
      }
      previous = key;
      const int64_t bytes = HeldBytes(*item) + HeldBytes(*key) + static_cast<int64_t>(sizeof(Entry));
      if (!held_.Take(bytes)) return Drop(OverBudget());
      kept.push_back(Entry{std::move(key), index, std::move(item), bytes});
      std::push_heap(kept.begin(), kept.end(), before);
      if (kept.size() > keep_) {
        std::pop_heap(kept.begin(), kept.end(), before);
        held_.Give(kept.back().bytes);
        kept.pop_back();
      }
    }
    input_.reset();
    if (keyError) return Drop(std::move(keyError));
    if (pairError) return Drop(std::move(pairError));
    std::sort_heap(kept.begin(), kept.end(), before);
    rows_.reserve(kept.size());
    for (Entry& e : kept) {
      rows_.push_back(std::move(e.row));
      rowBytes_.push_back(e.bytes);
    }
    return nullptr;
  }

  ObjectRef Drop(ObjectRef err = nullptr) {
    input_.reset();
    rows_.clear();
    rowBytes_.clear();
    held_.Clear();
    return err;
  }

  Stage stage_;
  Pass input_;
  const ast::OrderByStatement* orderBy_;
  size_t keep_;
  object::Holding held_;
  std::vector<ObjectRef> rows_;
  std::vector<int64_t> rowBytes_;  // what each row holds of the budget
  size_t next_ = 0;
  bool sorted_ = false;
};

class DistinctStage final : public object::ItemIterator {
 public:
  DistinctStage(Stage stage, Pass input) : stage_(std::move(stage)), input_(std::move(input)) {}

  ObjectRef Next() override {
    while (input_) {
      if (stage_.Cancelled()) return End();
      ObjectRef value = input_->Next();
      if (!value) return End();
      if (value->IsError()) return End(std::move(value));
      if (!value->IsHashable()) return End(UnexpectedType("unexpected, non hashable result type: ", *value));
      auto key = value->HashKey();
      if (!key) return End(ObjectRef(newError(key.error().Message())));
      auto [first, last] = seen_.equal_range(*key);
      if (std::any_of(first, last, [&](const auto& entry) { return entry.second->Equals(*value); })) continue;
      // The values passed on are remembered; they count against the limit like sorted rows.
      const int64_t limit = stage_.scope->GetItemsLoadedLimit();
      if (static_cast<int64_t>(seen_.size()) >= limit) return End(LimitExceeded(limit));
      if (!held_.Take(HeldBytes(*value) + kSeenEntryBytes)) return End(OverBudget());
      seen_.emplace(*key, value);
      return value;
    }
    return nullptr;
  }

 private:
  ObjectRef End(ObjectRef last = nullptr) {
    input_.reset();
    seen_.clear();
    held_.Clear();
    return last;
  }
  // A node of the map and its bucket.
  static constexpr int64_t kSeenEntryBytes = 64;
  Stage stage_;
  Pass input_;
  object::Holding held_;
  std::unordered_multimap<object::HashKey, ObjectRef, object::HashKeyHasher> seen_;
};

class ProjectStage final : public object::ItemIterator {
 public:
  // scope: the query scope, or the group scope of a group's projection.
  ProjectStage(Stage stage, Pass input, const ast::IntoStatement* into)
      : stage_(std::move(stage)),
        input_(std::move(input)),
        structure_(into->structure.get()),
        aggregating_(HasAggregateFunction(structure_)) {}

  ObjectRef Next() override {
    if (!input_) return nullptr;
    if (aggregating_) return Aggregate();
    if (stage_.Cancelled()) return End();
    ObjectRef item = input_->Next();
    if (!item) return End();
    if (item->IsError()) return End(std::move(item));
    if (item->kind() != Kind::Hash) return End(UnexpectedType("unexpected result type: ", *item));
    Environment row = RowScope(*stage_.scope, *item);
    ObjectRef value = stage_.evaluator->evalNode(structure_, row);
    if (isError(value)) return End(std::move(value));
    return value;
  }

 private:
  // Feeds every row to the aggregates, then evaluates the structure once in the last row's scope;
  // no rows, no value.
  ObjectRef Aggregate() {
    ObjectRef last;
    object::Holding held;  // what aggregates that collect every value hold
    for (size_t n = 1;; ++n) {
      if (stage_.Cancelled()) return End();
      ObjectRef item = input_->Next();
      if (!item) break;
      if (item->IsError()) return End(std::move(item));
      if (item->kind() != Kind::Hash) return End(UnexpectedType("unexpected result type: ", *item));
      Environment row = RowScope(*stage_.scope, *item);
      if (ObjectRef err = stage_.evaluator->triggerAggregators(structure_, row)) return End(std::move(err));
      last = std::move(item);
      if (n % kCancelCheckInterval == 0 && !held.Resize(static_cast<int64_t>(stage_.scope->AggregatorFootprint()))) {
        return End(OverBudget(structure_));
      }
    }
    End();
    if (!last) return nullptr;
    Environment row = RowScope(*stage_.scope, *last);
    return stage_.evaluator->evalNode(structure_, row);
  }

  ObjectRef End(ObjectRef last = nullptr) {
    input_.reset();
    return last;
  }
  Stage stage_;
  Pass input_;
  const ast::Expression* structure_;
  bool aggregating_;
};

// The values of a projection made where the rows were made: what ProjectStage would give of them,
// ending after the first ERROR.
class ProjectedStage final : public object::ItemIterator {
 public:
  ProjectedStage(Stage stage, Pass input) : stage_(std::move(stage)), input_(std::move(input)) {}

  ObjectRef Next() override {
    if (!input_) return nullptr;
    if (stage_.Cancelled()) return End();
    ObjectRef value = input_->Next();
    if (!value) return End();
    if (value->IsError()) return End(std::move(value));
    return value;
  }

 private:
  ObjectRef End(ObjectRef last = nullptr) {
    input_.reset();
    return last;
  }
  Stage stage_;
  Pass input_;
};

Pass ProjectInto(const Stage& stage, Pass input, const ast::IntoStatement* into) {
  Pass projected = std::make_unique<ProjectStage>(stage, std::move(input), into);
  if (into->distinct) return std::make_unique<DistinctStage>(stage, std::move(projected));
  return projected;
}

using Group = std::vector<ObjectRef>;

// What a group costs beyond its rows: its list, its entry in the index, its scopes.
constexpr int64_t kGroupBytes = 512;

// One ARRAY per group: the group's projection (with DISTINCT within the group) in a fresh group
// scope; an ERROR of a group ends the stage with it.
class ProjectGroupsStage final : public object::ItemIterator {
 public:
  ProjectGroupsStage(Stage stage, std::vector<Group> groups, object::Holding held, const ast::IntoStatement* into)
      : stage_(std::move(stage)), groups_(std::move(groups)), held_(std::move(held)), into_(into) {}

  ObjectRef Next() override {
    if (next_ >= groups_.size() || stage_.Cancelled()) return End();
    Group rows = std::move(groups_[next_++]);
    Environment groupScope = Environment::NewEnclosedEnvironment(*stage_.scope);
    Stage inner{stage_.evaluator, &groupScope, stage_.ctx};
    Pass projected = ProjectInto(inner, channelOf(std::move(rows)), into_);
    auto values = object::Make<object::Array>();
    for (ObjectRef v = projected->Next(); v; v = projected->Next()) {
      if (v->IsError()) return End(std::move(v));
      values->elements.push_back(std::move(v));
    }
    if (stage_.Cancelled()) return End();
    return ObjectRef(std::move(values));
  }

 private:
  ObjectRef End(ObjectRef last = nullptr) {
    next_ = groups_.size();
    groups_.clear();
    held_.Clear();
    return last;
  }
  Stage stage_;
  std::vector<Group> groups_;
  object::Holding held_;
  const ast::IntoStatement* into_;
  size_t next_ = 0;
};

class SkipStage final : public object::ItemIterator {
 public:
  SkipStage(Pass input, int64_t n) : input_(std::move(input)), toSkip_(n) {}
  ObjectRef Next() override {
    if (!input_) return nullptr;
    for (; toSkip_ > 0; --toSkip_) {
      ObjectRef item = input_->Next();
      if (!item) return End();
      if (item->IsError()) return End(std::move(item));
    }
    ObjectRef item = input_->Next();
    if (!item) return End();
    return item;
  }

 private:
  ObjectRef End(ObjectRef last = nullptr) {
    input_.reset();
    return last;
  }
  Pass input_;
  int64_t toSkip_;
};

class TopStage final : public object::ItemIterator {
 public:
  TopStage(Pass input, int64_t n) : input_(std::move(input)), left_(n) {}
  ObjectRef Next() override {
    if (!input_) return nullptr;
    if (left_ <= 0) {
      input_.reset();
      return nullptr;
    }
    ObjectRef item = input_->Next();
    // The n-th item ends the stage at once, and with it every read upstream.
    if (!item || --left_ == 0) input_.reset();
    return item;
  }

 private:
  Pass input_;
  int64_t left_;
};

Pass Skip(int64_t n, Pass input) {
  if (n == 0) return input;
  return std::make_unique<SkipStage>(std::move(input), n);
}

Pass Top(int64_t n, Pass input) {
  if (n == 0) return input;  // TOP 0 is no TOP
  return std::make_unique<TopStage>(std::move(input), n);
}

// SKIP and TOP counts: evaluated in the query scope before any row is read.
struct Count {
  int64_t value = 0;
  ObjectRef error;
};
Count evalToInt(Evaluator& evaluator, const ast::Expression* expression, Environment& scope) {
  if (expression == nullptr) return {};
  ObjectRef value = evaluator.evalNode(expression, scope);
  if (isError(value)) return {0, std::move(value)};
  if (value->kind() != Kind::Integer) {
    return {0, ErrorAt("expected INTEGER, got " + std::string(value->TypeName()), expression)};
  }
  return {object::As<object::Integer>(*value).value, nullptr};
}

// GROUP BY: every row, grouped by the hash key of its BY value alone, groups in order of their
// first row. Every row counts against the limit.
ObjectRef groupBy(const Stage& stage, const ast::GroupByStatement& statement, Pass input, std::vector<Group>& groups,
                  object::Holding& held) {
  const ast::Expression* by = statement.by.get();
  const int64_t limit = stage.scope->GetItemsLoadedLimit();
  std::unordered_map<object::HashKey, size_t, object::HashKeyHasher> index;
  int64_t count = 0;
  for (;;) {
    if (stage.Cancelled()) return nullptr;
    ObjectRef item = input->Next();
    if (!item) return nullptr;
    if (item->IsError()) return item;
    if (item->kind() != Kind::Hash) return UnexpectedType("unexpected result type: ", *item);
    if (++count > limit) return LimitExceeded(limit);
    Environment row = RowScope(*stage.scope, *item);
    ObjectRef key = stage.evaluator->evalNode(by, row);
    if (isError(key)) return key;
    if (!key->IsHashable()) return ErrorAt("expected Hashable, got " + std::string(key->TypeName()), by);
    auto hashKey = key->HashKey();
    if (!hashKey) return ErrorAt(hashKey.error().Message(), by);
    auto [it, added] = index.try_emplace(*hashKey, groups.size());
    if (added) groups.emplace_back();
    if (!held.Take(HeldBytes(*item) + (added ? kGroupBytes + HeldBytes(*key) : 0))) return OverBudget(by);
    groups[it->second].push_back(std::move(item));
  }
}

// HAVING: the condition's aggregates fed with every row of a group in a fresh group scope, then
// the condition evaluated once in the last row's scope.
ObjectRef filterGroups(const Stage& stage, const ast::HavingStatement* having, std::vector<Group>& groups) {
  if (having == nullptr) return nullptr;
  const ast::Expression* condition = having->condition.get();
  std::vector<Group> kept;
  for (Group& group : groups) {
    if (stage.Cancelled()) return nullptr;
    Environment groupScope = Environment::NewEnclosedEnvironment(*stage.scope);
    for (const ObjectRef& item : group) {
      if (item->IsError()) return item;
      if (item->kind() != Kind::Hash) return UnexpectedType("unexpected group item type: ", *item);
      Environment row = RowScope(groupScope, *item);
      if (ObjectRef err = stage.evaluator->triggerAggregators(condition, row)) return err;
    }
    if (group.empty()) continue;
    Environment row = RowScope(groupScope, *group.back());
    ObjectRef value = stage.evaluator->evalNode(condition, row);
    if (isError(value)) return value;
    Truth truth = isTruthy(*value);
    if (truth.error) return WithNode(std::move(truth.error), condition);
    if (truth.value) kept.push_back(std::move(group));
  }
  groups = std::move(kept);
  return nullptr;
}

// GROUP BY with an aggregating INTO: the rows are folded into their groups as they come (the
// aggregates of HAVING and of the projection fed at once, each in a group scope of its own), and
// only each group's last row is kept. The outcome is that of holding every row: the same values,
// the same limit, and the same error first (GROUP BY's, then HAVING's in group order, then each
// group's projection error when its turn comes).
struct FoldedGroup {
  std::unique_ptr<Environment> having;
  std::unique_ptr<Environment> projection;
  ObjectRef last;
  int64_t keyBytes = 0;
  int64_t bytes = 0;  // what the group holds of the budget
  ObjectRef havingError;      // the first; the group's HAVING is fed no more after it
  ObjectRef projectionError;  // likewise for the projection
};

// One file's fold (FoldedRows) taken into the groups as folding its rows here would have: the
// same groups in the same order, the same aggregates (merged in the order of their calls, the
// first failing one the group's error), the same last rows, the same limit and the same budget,
// each row's footprint as folding it here would have measured it.
ObjectRef mergeFolded(const Stage& stage, const ast::Expression* by,
                      const std::vector<std::pair<const ast::CallExpression*, std::string_view>>& calls, FoldedRows& run, std::unordered_map<object::HashKey, size_t, object::HashKeyHasher>& index,
                      std::vector<FoldedGroup>& groups, int64_t& count, object::Holding& held) {
  const int64_t limit = stage.scope->GetItemsLoadedLimit();
  std::vector<size_t> at(run.groups.size());
  std::vector<bool> existed(run.groups.size());
  for (size_t b = 0; b < run.groups.size(); ++b) {
    FoldedRows::Group& from = run.groups[b];
    auto [it, added] = index.try_emplace(from.hashKey, groups.size());
    at[b] = it->second;
    existed[b] = !added;
    if (added) {
      FoldedGroup g;
      g.projection = std::make_unique<Environment>(Environment::NewEnclosedEnvironment(*stage.scope));
      g.keyBytes = from.keyBytes;
      groups.push_back(std::move(g));
    }
    FoldedGroup& g = groups[it->second];
    if (g.projectionError) continue;
    for (const auto& [call, key] : calls) {
      std::unique_ptr<object::Aggregator> later = from.projection->TakeAggregator(key);
      if (later == nullptr) continue;
      object::Aggregator* mine = g.projection->GetAggregator(key);
      if (mine == nullptr) {
        g.projection->SetAggregator(key, std::move(later));
        continue;
      }
      if (ObjectRef err = mine->Merge(*later)) {
        object::As<object::Error>(*err).At(call);
        g.projectionError = std::move(err);
        break;
      }
    }
  }
  // The rows in order: each counts against the limit, and the budget holds, for its group, the
  // key, the last row and the aggregates' state. A row that was the first of its group in the
  // file but not in the query was not kept by the group's aggregates as it was measured here.
  std::vector<bool> seen(run.groups.size());
  for (const FoldedRows::Row& r : run.rows) {
    if (++count > limit) return LimitExceeded(limit);
    FoldedGroup& g = groups[at[r.group]];
    const bool firstHere = !seen[r.group];
    seen[r.group] = true;
    const int64_t rowBytes = firstHere && existed[r.group] ? r.before : r.after;
    const int64_t bytes = kGroupBytes + g.keyBytes + rowBytes + static_cast<int64_t>(g.projection->AggregatorFootprint());
    if (!held.Resize(held.Bytes() - g.bytes + bytes)) return OverBudget(by);
    g.bytes = bytes;
  }
  for (size_t b = 0; b < run.groups.size(); ++b) groups[at[b]].last = std::move(run.groups[b].last);
  return nullptr;
}

ObjectRef foldGroups(const Stage& stage, const ast::GroupByStatement& statement, const ast::IntoStatement& into,
                     Pass input, std::vector<FoldedGroup>& groups, object::Holding& held) {
  const ast::Expression* by = statement.by.get();
  const ast::Expression* condition = statement.having ? statement.having->condition.get() : nullptr;
  const ast::Expression* structure = into.structure.get();
  const int64_t limit = stage.scope->GetItemsLoadedLimit();
  std::unordered_map<object::HashKey, size_t, object::HashKeyHasher> index;
  int64_t count = 0;
  auto* folding = dynamic_cast<FoldingItems*>(input.get());
  std::shared_ptr<FoldedRows> run;
  // The aggregate calls of the structure, each key once, in the order they are fed.
  std::vector<std::pair<const ast::CallExpression*, std::string_view>> calls;
  if (folding != nullptr) {
    for (const ast::CallExpression* call : FindAggregateCalls(structure)) {
      const std::string& key = stage.evaluator->aggregateIdentifier(*call);
      if (std::none_of(calls.begin(), calls.end(), [&](const auto& c) { return c.second == key; })) {
        calls.emplace_back(call, key);
      }
    }
  }
  for (;;) {
    if (stage.Cancelled()) return nullptr;
    if (folding != nullptr && folding->NextFolded(run)) {
      if (ObjectRef err = mergeFolded(stage, by, calls, *run, index, groups, count, held)) return err;
      run.reset();
      continue;
    }
    ObjectRef item = input->Next();
    if (!item) break;
    if (item->IsError()) return item;
    if (item->kind() != Kind::Hash) return UnexpectedType("unexpected result type: ", *item);
    if (++count > limit) return LimitExceeded(limit);
    Environment row = RowScope(*stage.scope, *item);
    ObjectRef key = stage.evaluator->evalNode(by, row);
    if (isError(key)) return key;
    if (!key->IsHashable()) return ErrorAt("expected Hashable, got " + std::string(key->TypeName()), by);
    auto hashKey = key->HashKey();
    if (!hashKey) return ErrorAt(hashKey.error().Message(), by);
    auto [it, added] = index.try_emplace(*hashKey, groups.size());
    if (added) {
      FoldedGroup g;
      if (condition != nullptr) {
        g.having = std::make_unique<Environment>(Environment::NewEnclosedEnvironment(*stage.scope));
      }
      g.projection = std::make_unique<Environment>(Environment::NewEnclosedEnvironment(*stage.scope));
      groups.push_back(std::move(g));
    }
    FoldedGroup& g = groups[it->second];
    if (condition != nullptr && !g.havingError) {
      Environment fed = RowScope(*g.having, *item);
      g.havingError = stage.evaluator->triggerAggregators(condition, fed);
    }
    if (!g.projectionError) {
      Environment fed = RowScope(*g.projection, *item);
      g.projectionError = stage.evaluator->triggerAggregators(structure, fed);
    }
    g.last = std::move(item);
    // The group's key, its last row (the one kept) and its aggregates' state.
    if (added) g.keyBytes = HeldBytes(*key);
    int64_t bytes = kGroupBytes + g.keyBytes + HeldBytes(*g.last) +
                    static_cast<int64_t>(g.projection->AggregatorFootprint());
    if (g.having) bytes += static_cast<int64_t>(g.having->AggregatorFootprint());
    if (!held.Resize(held.Bytes() - g.bytes + bytes)) return OverBudget(by);
    g.bytes = bytes;
  }
  if (condition == nullptr) return nullptr;
  std::vector<FoldedGroup> kept;
  for (FoldedGroup& g : groups) {
    if (stage.Cancelled()) return nullptr;
    if (g.havingError) return g.havingError;
    Environment row = RowScope(*g.having, *g.last);
    ObjectRef value = stage.evaluator->evalNode(condition, row);
    if (isError(value)) return value;
    Truth truth = isTruthy(*value);
    if (truth.error) return WithNode(std::move(truth.error), condition);
    if (truth.value) kept.push_back(std::move(g));
  }
  groups = std::move(kept);
  return nullptr;
}

// One ARRAY of the one aggregated value per folded group.
class FoldedGroupsStage final : public object::ItemIterator {
 public:
  FoldedGroupsStage(Stage stage, std::vector<FoldedGroup> groups, object::Holding held, const ast::IntoStatement* into)
      : stage_(std::move(stage)), groups_(std::move(groups)), held_(std::move(held)), into_(into) {}

  ObjectRef Next() override {
    if (next_ >= groups_.size() || stage_.Cancelled()) return End();
    FoldedGroup& g = groups_[next_++];
    if (g.projectionError) return End(std::move(g.projectionError));
    Environment row = RowScope(*g.projection, *g.last);
    ObjectRef value = stage_.evaluator->evalNode(into_->structure.get(), row);
    if (isError(value)) return End(std::move(value));
    if (into_->distinct) {
      // One value per group: DISTINCT only checks that it has a hash key.
      if (!value->IsHashable()) return End(UnexpectedType("unexpected, non hashable result type: ", *value));
      if (auto key = value->HashKey(); !key) return End(ObjectRef(newError(key.error().Message())));
    }
    auto values = object::Make<object::Array>();
    values->elements.push_back(std::move(value));
    return ObjectRef(std::move(values));
  }

 private:
  ObjectRef End(ObjectRef last = nullptr) {
    next_ = groups_.size();
    groups_.clear();
    held_.Clear();
    return last;
  }
  Stage stage_;
  std::vector<FoldedGroup> groups_;
  object::Holding held_;
  const ast::IntoStatement* into_;
  size_t next_ = 0;
};

// The items of a subquery pass: a fresh evaluation of the subquery that sees none of the enclosing
// query's names. It owns its evaluator and scope, which its stages read through.
class SubqueryPass final : public object::ItemIterator {
 public:
  SubqueryPass(const ast::QueryExpression& query, std::shared_ptr<const object::EventStore> store, int64_t limit)
      : evaluator_(NewEvaluator(&query)),
        scope_(std::make_unique<Environment>(Environment::NewEnvironment(std::move(store), limit))) {
    ObjectRef result = evaluator_->evalNode(&query, *scope_);
    if (result->kind() == Kind::QueryResult) {
      items_ = object::As<object::QueryResult>(*result).TakeItems();
    } else if (result->IsError()) {
      items_ = channelOf({std::move(result)});
    } else {
      items_ = channelOf({UnexpectedType("unexpected subquery result type: ", *result)});
    }
  }
  ~SubqueryPass() override { items_.reset(); }

  ObjectRef Next() override {
    if (!items_) return nullptr;
    // Nested subqueries pull through one another natively.
    object::DepthGuard guard;
    if (guard.Exceeded()) {
      items_.reset();
      return ObjectRef(newError(object::kStackLimitMessage));
    }
    ObjectRef item = items_->Next();
    if (!item) items_.reset();
    return item;
  }

 private:
  std::unique_ptr<Evaluator> evaluator_;
  std::unique_ptr<Environment> scope_;
  Pass items_;  // last declared, so it goes first
};

// Whether the GROUP BY of a query over one source can be folded where its rows are made: no
// HAVING, a key and a structure that CanFilterAside takes, and only aggregates that merge (COUNT,
// UNIQUE), none of them hidden by the source's name.
bool FoldsAside(const ast::QueryExpression& query, std::string_view name) {
  if (query.groupBy == nullptr || query.groupBy->having != nullptr || query.into == nullptr) return false;
  const ast::Expression* structure = query.into->structure.get();
  if (structure == nullptr || !HasAggregateFunction(structure) || !CanFilterAside(*structure) ||
      !CanFilterAside(*query.groupBy->by)) {
    return false;
  }
  for (const ast::CallExpression* call : FindAggregateCalls(structure)) {
    const auto* fn = ast::As<ast::Identifier>(call->function.get());
    if (fn == nullptr) return false;
    std::string lower = fn->value;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string source(name);
    for (char& c : source) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((lower != "count" && lower != "unique") || lower == source) return false;
  }
  return true;
}

std::once_flag installed;

}  // namespace

SourceOrError GetSource(const Environment& env, const ast::Expression& source, const SourceOptimization& optimization) {
  if (const auto* subquery = ast::As<ast::QueryExpression>(&source)) {
    std::shared_ptr<const object::EventStore> store = env.SharedStore();
    int64_t limit = env.GetItemsLoadedLimit();
    return {[subquery, store, limit]() -> Pass { return std::make_unique<SubqueryPass>(*subquery, store, limit); },
            nullptr};
  }
  if (const auto* name = ast::As<ast::Identifier>(&source)) {
    return GetStoreSource(env.SharedStore(), name->value, optimization);
  }
  return {nullptr, newError("unknown source: " + source.String())};
}

ObjectRef evalQuery(Evaluator& evaluator, const ast::QueryExpression& query, Environment& scope) {
  if (scope.Store() == nullptr) return ObjectRef(newError("no event store available"));
  if (auto invalid = ValidateQuery(&query)) return ErrorAt(invalid->message, invalid->node);

  std::map<std::string, SourceOptimization> optimizations = GetSourceOptimizations(query);
  std::map<std::string, Source> sources;
  decltype(SourceOrError::filtered) filtered;  // of a query over the events source alone
  decltype(SourceOrError::folding) folding;
  bool scanned = false;
  for (const auto& from : query.from) {
    SourceOrError made = GetSource(scope, *from->source, optimizations[from->name->value]);
    if (made.error) return WithNode(ObjectRef(std::move(made.error)), from->source.get());
    if (query.from.size() == 1) {
      filtered = std::move(made.filtered);
      folding = std::move(made.folding);
      scanned = made.scanned;
    }
    sources.emplace(from->name->value, std::move(made.source));
  }

  Count skip = evalToInt(evaluator, query.skip ? query.skip->value.get() : nullptr, scope);
  if (skip.error) return skip.error;
  Count top = evalToInt(evaluator, query.top ? query.top->value.get() : nullptr, scope);
  if (top.error) return top.error;

  // Only the outermost source's order is the rows' order.
  const bool canSkipOrderBy = !sources.empty() && optimizations[sources.begin()->first].skipOrderBy();

  Stage stage{&evaluator, &scope, scope.Store()->GetContext()};
  Pass rows;
  const bool aside = query.where != nullptr ? CanFilterAside(*query.where->condition) : scanned;
  bool projectedAside = false;
  if (filtered && aside) {
    // The same rows as the cross product and the WHERE stage below, made and filtered on several
    // threads, with the member chains the later clauses read looked up there.
    const std::string& name = sources.begin()->first;
    std::vector<const ast::Expression*> warm;
    for (const ast::Node* later : {static_cast<const ast::Node*>(query.orderBy.get()),
                                   static_cast<const ast::Node*>(query.groupBy.get()),
                                   static_cast<const ast::Node*>(query.into.get())}) {
      for (const ast::Expression* chain : MemberChains(later, name)) warm.push_back(chain);
    }
    // A query that only projects its rows has them projected there too.
    const ast::Expression* structure = query.into->structure.get();
    projectedAside = scanned && query.orderBy == nullptr && query.groupBy == nullptr && query.skip == nullptr &&
                     query.top == nullptr && !HasAggregateFunction(structure) && CanFilterAside(*structure);
    const ast::Expression* condition = query.where ? query.where->condition.get() : nullptr;
    if (folding && query.orderBy == nullptr && FoldsOnScanThreads() && FoldsAside(query, name)) {
      rows = folding(name, condition, std::move(warm), query.groupBy->by.get(), structure, scope.GetItemsLoadedLimit());
    } else {
      rows = filtered(name, condition, std::move(warm), projectedAside ? structure : nullptr,
                      scope.GetItemsLoadedLimit());
    }
  } else {
    rows = PermuteSources(std::move(sources), stage.ctx);
    rows = std::make_unique<WhereStage>(stage, std::move(rows), query.where.get());
  }
  if (query.orderBy != nullptr && !canSkipOrderBy) {
    // Without GROUP BY, SKIP and TOP take their rows straight from the sort.
    size_t keep = 0;
    if (query.groupBy == nullptr && top.value > 0) {
      const int64_t skipped = std::max<int64_t>(skip.value, 0);
      keep = skipped > std::numeric_limits<int64_t>::max() - top.value ? 0 : static_cast<size_t>(skipped + top.value);
    }
    rows = std::make_unique<OrderByStage>(stage, std::move(rows), query.orderBy.get(), keep);
  }

  Pass result;
  if (query.groupBy != nullptr && HasAggregateFunction(query.into->structure.get())) {
    std::vector<FoldedGroup> groups;
    object::Holding held;
    if (ObjectRef err = foldGroups(stage, *query.groupBy, *query.into, std::move(rows), groups, held)) return err;
    result = Top(top.value, Skip(skip.value, std::make_unique<FoldedGroupsStage>(stage, std::move(groups),
                                                                                 std::move(held), query.into.get())));
  } else if (query.groupBy != nullptr) {
    std::vector<Group> groups;
    object::Holding held;
    if (ObjectRef err = groupBy(stage, *query.groupBy, std::move(rows), groups, held)) return err;
    if (ObjectRef err = filterGroups(stage, query.groupBy->having.get(), groups)) return err;
    result = Top(top.value, Skip(skip.value, std::make_unique<ProjectGroupsStage>(stage, std::move(groups),
                                                                                  std::move(held), query.into.get())));
  } else if (projectedAside) {
    Pass projected = std::make_unique<ProjectedStage>(stage, std::move(rows));
    result = query.into->distinct ? std::make_unique<DistinctStage>(stage, std::move(projected)) : std::move(projected);
  } else {
    result = ProjectInto(stage, Top(top.value, Skip(skip.value, std::move(rows))), query.into.get());
  }
  return ObjectRef(object::Make<object::QueryResult>(std::move(result)));
}

void InstallQueryEvaluation() {
  std::call_once(installed, [] { SetQueryFunction(&evalQuery); });
}

}  // namespace korvala::old::ostrel::evaluator
