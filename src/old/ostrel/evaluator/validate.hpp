// The checks a query's tree must pass before any of its sources is opened: the faults the grammar
// lets through (duplicate FROM names, aggregates outside HAVING and INTO, an INTO structure that
// mixes aggregates with per-row reads of the sources), and missing clauses of trees made otherwise.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "old/ostrel/ast/ast.hpp"

namespace korvala::old::ostrel::evaluator {

// The first failing check: its message and the node it concerns (none for a missing clause).
struct ValidationError {
  std::string message;
  const ast::Node* node = nullptr;
};

std::optional<ValidationError> ValidateQuery(const ast::QueryExpression* query);
std::optional<ValidationError> ValidateAggregateFunctionLocation(const ast::QueryExpression& query);

// Whether a call of an aggregate function (by its name, in any case) occurs anywhere in node.
bool HasAggregateFunction(const ast::Node* node);
// Whether any identifier in expression is written like one of the FROM names.
bool AccessesSourceField(const std::vector<ast::Ptr<ast::FromStatement>>& from, const ast::Node* expression);
bool HasMixedAggregateFunctionsAndSourceFieldAccess(const std::vector<ast::Ptr<ast::FromStatement>>& from,
                                                    const ast::Node* structure);

}  // namespace korvala::old::ostrel::evaluator
