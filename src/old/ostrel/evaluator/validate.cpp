/*
 * Checks a parsed query by reading its tree and leaving it unchanged. ValidateQuery runs the
 * checks in a fixed order and returns at the first failure, so one query yields at most one error.
 * The placement and mixing checks rest on two searches, one for calls with an aggregate's name and
 * one for identifiers spelled like a FROM name. No state is kept between calls, and an error
 * points into the tree, so the tree must outlive it.
 */
#include "old/ostrel/evaluator/validate.hpp"

#include <set>

#include "old/ostrel/names.hpp"

namespace korvala::old::ostrel::evaluator {

namespace {

constexpr std::string_view kMisplacedAggregate = "aggregate functions can only be used in HAVING and INTO clauses";

bool ReadsSource(const std::set<std::string>& names, const ast::Node* node) {
  bool found = false;
  ast::Walk(node, true, [&](const ast::Node* n) {
    if (found) return false;
    // The spelling must match exactly: with a source named e, an identifier E is not a read.
    if (const auto* id = ast::As<ast::Identifier>(n); id != nullptr && names.contains(id->value)) found = true;
    return !found;
  });
  return found;
}

// Some part aggregates while another, without aggregates, reads a source (an aggregating part
// counts only as aggregating, whatever its arguments read).
bool Mixed(const std::set<std::string>& names, const std::vector<const ast::Node*>& parts) {
  bool aggregates = false, reads = false;
  for (const ast::Node* part : parts) {
    if (part == nullptr) continue;
    if (HasAggregateFunction(part)) {
      aggregates = true;
    } else if (ReadsSource(names, part)) {
      reads = true;
    }
  }
  return aggregates && reads;
}

std::set<std::string> NamesOf(const std::vector<ast::Ptr<ast::FromStatement>>& from) {
  std::set<std::string> names;
  for (const auto& f : from) {
    if (f != nullptr && f->name != nullptr) names.insert(f->name->value);
  }
  return names;
}

}  // namespace

bool HasAggregateFunction(const ast::Node* node) {
  bool found = false;
  ast::Walk(node, true, [&](const ast::Node* n) {
    if (found) return false;
    if (const auto* call = ast::As<ast::CallExpression>(n)) {
      const auto* name = ast::As<ast::Identifier>(call->function.get());
      // Only a call whose function is a plain identifier counts; an aggregate's name without a
      // call does not.
      if (name != nullptr && IsAggregateName(name->value)) found = true;
    }
    return !found;
  });
  return found;
}

// Aggregates get no special treatment here, unlike in the mixing check.
bool AccessesSourceField(const std::vector<ast::Ptr<ast::FromStatement>>& from, const ast::Node* expression) {
  return ReadsSource(NamesOf(from), expression);
}

// Each compound node is judged by its own direct parts, so the walk must look below the top. With
// source e and an aggregate AGG, {a: AGG(e) + e} has one entry, which aggregates, so the record
// passes; the sum inside has AGG(e) on one side and e on the other, and is mixed.
bool HasMixedAggregateFunctionsAndSourceFieldAccess(const std::vector<ast::Ptr<ast::FromStatement>>& from,
                                                    const ast::Node* structure) {
  const std::set<std::string> names = NamesOf(from);
  bool mixed = false;
  ast::Walk(structure, true, [&](const ast::Node* n) {
    // Keeps a mix already found from being overwritten by the result for a later node.
    if (mixed) return false;
    std::vector<const ast::Node*> parts;
    if (const auto* infix = ast::As<ast::InfixExpression>(n)) {
      parts = {infix->left.get(), infix->right.get()};
    } else if (const auto* index = ast::As<ast::IndexExpression>(n)) {
      parts = {index->left.get(), index->index.get()};
    } else if (const auto* call = ast::As<ast::CallExpression>(n)) {
      for (const auto& a : call->arguments) parts.push_back(a.get());
    } else if (const auto* hash = ast::As<ast::HashLiteral>(n)) {
      // Only the values are parts, so a key spelled like a source does not make the record mixed.
      for (const ast::Identifier* key : hash->order) {
        if (const ast::HashPair* pair = hash->PairOf(key)) parts.push_back(pair->value.get());
      }
    } else if (const auto* array = ast::As<ast::ArrayLiteral>(n)) {
      for (const auto& e : array->elements) parts.push_back(e.get());
    } else {
      return true;
    }
    mixed = Mixed(names, parts);
    return !mixed;
  });
  return mixed;
}

std::optional<ValidationError> ValidateAggregateFunctionLocation(const ast::QueryExpression& query) {
  std::optional<ValidationError> failure;
  ast::Walk(&query, false, [&](const ast::Node* n) {
    if (n == &query) return true;
    if (ast::As<ast::IntoStatement>(n) != nullptr) return true;
    if (const auto* group = ast::As<ast::GroupByStatement>(n)) {
      // Tests the grouping expression alone, so an aggregate elsewhere in the statement does not
      // fail at this node.
      if (HasAggregateFunction(group->by.get())) failure = ValidationError{std::string(kMisplacedAggregate), n};
    } else if (HasAggregateFunction(n)) {
      failure = ValidationError{std::string(kMisplacedAggregate), n};
    }
    return !failure;
  });
  return failure;
}

std::optional<ValidationError> ValidateQuery(const ast::QueryExpression* query) {
  if (query == nullptr) return ValidationError{"invalid query", nullptr};
  if (query->from.empty()) return ValidationError{"missing FROM clause", nullptr};
  std::set<std::string> seen;
  for (const auto& from : query->from) {
    if (from == nullptr || from->name == nullptr) continue;
    // insert reports false for a name already seen, so the error points at the second use.
    if (!seen.insert(from->name->value).second) {
      return ValidationError{"duplicate source identifier '" + from->name->value + "'", from->name.get()};
    }
  }
  if (auto misplaced = ValidateAggregateFunctionLocation(*query)) return misplaced;
  if (query->into == nullptr) return ValidationError{"missing INTO clause", nullptr};
  if (query->into->structure == nullptr) return ValidationError{"missing INTO structure", query->into.get()};
  // Needs the two checks before it, since it reads through both pointers.
  if (HasMixedAggregateFunctionsAndSourceFieldAccess(query->from, query->into->structure.get())) {
    return ValidationError{"aggregate functions and source field accesses cannot be mixed in the INTO clause",
                           query->into->structure.get()};
  }
  return std::nullopt;
}

}  // namespace korvala::old::ostrel::evaluator
