/*
 * Creates one settings record per FROM name, then fills the records from ORDER BY and WHERE. The
 * WHERE tree is walked recursively: a usable comparison becomes an inclusive bound, and each AND
 * node merges the bounds of its two sides by name, so at most one bound per source reaches the
 * final records. Both clauses rely on the same recogniser to tell an event ID from other
 * expressions. The query is only read, and no state is kept between calls.
 */
#include "old/ostrel/evaluator/pushdown.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace korvala::old::ostrel::evaluator {

namespace {

// Bounds read from a WHERE condition, both inclusive; an empty source names no FROM clause.
struct bound {
  std::string sourceIdentifier;
  std::optional<int64_t> lowerBound;
  std::optional<int64_t> upperBound;
};

// A missing bound means no limit, so the other one wins; if both are missing, so is the result.
std::optional<int64_t> Larger(std::optional<int64_t> a, std::optional<int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

std::optional<int64_t> Smaller(std::optional<int64_t> a, std::optional<int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// One comparison `<event ID> <op> <integer literal>`.
bound getInfixBound(const ast::QueryExpression& query, const ast::InfixExpression& infix) {
  auto name = isEventIDIndex(query, infix.left.get());
  const auto* literal = ast::As<ast::IntegerLiteral>(infix.right.get());
  // The empty result carries no limits, so an unusable comparison narrows nothing.
  if (!name || literal == nullptr) return {};
  const int64_t v = literal->value;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The steps saturate: no ID lies beyond the ends of the range, and the store judges the rest.
  const int64_t below = v == kMin ? kMin : v - 1;
  const int64_t above = v == kMax ? kMax : v + 1;
  bound b{*name, std::nullopt, std::nullopt};
  // Strict comparisons become inclusive: `< 20` gives upper bound 19, `> 5` gives lower bound 6.
  // At the end of the range `< kMin` still admits kMin itself, and the WHERE condition rejects
  // that row.
  if (infix.op == "<") {
    b.upperBound = below;
  } else if (infix.op == "<=") {
    b.upperBound = v;
  } else if (infix.op == ">") {
    b.lowerBound = above;
  } else if (infix.op == ">=") {
    b.lowerBound = v;
  } else if (infix.op == "==") {
    b.lowerBound = v;
    b.upperBound = v;
  } else {
    return {};
  }
  return b;
}

// Merged per FROM name, in order of first appearance: the larger lower and the smaller upper.
std::vector<bound> reduceBounds(std::vector<bound> bounds) {
  std::vector<bound> merged;
  for (bound& b : bounds) {
    auto it = std::find_if(merged.begin(), merged.end(),
                           [&](const bound& m) { return m.sourceIdentifier == b.sourceIdentifier; });
    if (it == merged.end()) {
      merged.push_back(std::move(b));
      continue;
    }
    // The ranges are intersected without checking that they meet: `> 10` with `< 5` stays as lower
    // 11, upper 4.
    it->lowerBound = Larger(it->lowerBound, b.lowerBound);
    it->upperBound = Smaller(it->upperBound, b.upperBound);
  }
  return merged;
}

// Only AND combines; a comparison under OR, XOR or NOT is not used.
std::vector<bound> getBounds(const ast::QueryExpression& query, const ast::Expression* expression) {
  const auto* infix = ast::As<ast::InfixExpression>(expression);
  if (infix == nullptr) return {};
  if (infix->op == "AND") {
    // A side without bounds leaves the other side's in force, because AND can only narrow the
    // result: `(e.id > 5 OR e.type == 'x') AND e.id < 9` yields just the upper bound 8.
    std::vector<bound> all = getBounds(query, infix->left.get());
    std::vector<bound> right = getBounds(query, infix->right.get());
    all.insert(all.end(), std::make_move_iterator(right.begin()), std::make_move_iterator(right.end()));
    return reduceBounds(std::move(all));
  }
  if (infix->op == "<" || infix->op == "<=" || infix->op == ">" || infix->op == ">=" || infix->op == "==") {
    return {getInfixBound(query, *infix)};
  }
  return {};
}

}  // namespace

std::optional<std::string> isEventIDIndex(const ast::QueryExpression& query, const ast::Expression* expression) {
  // Only one cast is removed, so a cast of a cast is not recognised.
  if (const auto* cast = ast::As<ast::CastExpression>(expression)) expression = cast->left.get();
  const auto* member = ast::As<ast::NestedIndexExpression>(expression);
  if (member == nullptr || member->index == nullptr || member->index->value != "id") return std::nullopt;
  // The left side must be a plain name, which rejects `e.data.id` although its last member is
  // `id`.
  const auto* name = ast::As<ast::Identifier>(member->left.get());
  if (name == nullptr) return std::nullopt;
  for (const auto& from : query.from) {
    if (from == nullptr || from->name == nullptr || from->name->value != name->value) continue;
    const auto* source = ast::As<ast::Identifier>(from->source.get());
    // The first FROM clause with this name decides; a later one of the same name is not consulted.
    if (source == nullptr || source->value != "events") return std::nullopt;
    return name->value;
  }
  return std::nullopt;
}

std::map<std::string, SourceOptimization> GetSourceOptimizations(const ast::QueryExpression& query) {
  std::map<std::string, SourceOptimization> settings;
  for (const auto& from : query.from) {
    // Indexing creates a default record, so a source with nothing pushed down still has an entry.
    if (from != nullptr && from->name != nullptr) settings[from->name->value];
  }
  if (query.orderBy != nullptr) {
    if (auto name = isEventIDIndex(query, query.orderBy->by.get())) {
      SourceOptimization& s = settings[*name];
      s.OrderByID = true;
      s.OrderByIDAscending = query.orderBy->ascending;
    }
  }
  if (query.where != nullptr) {
    for (const bound& b : getBounds(query, query.where->condition.get())) {
      // Looked up rather than indexed, so that the empty name of an unrecognised comparison adds
      // no record.
      auto it = settings.find(b.sourceIdentifier);
      if (it == settings.end()) continue;
      SourceOptimization& s = it->second;
      if (b.lowerBound || b.upperBound) s.HasBounds = true;
      // Assigning is enough here, as getBounds has already merged the bounds of each name into
      // one.
      if (b.lowerBound) s.LowerBoundID = b.lowerBound;
      if (b.upperBound) s.UpperBoundID = b.upperBound;
    }
  }
  return settings;
}

}  // namespace korvala::old::ostrel::evaluator
