// Push-down: simple conditions on the ID of an events source, found in a query's ORDER BY and
// WHERE clauses, become that source's read direction and ID bounds, so that the store reads only
// the range that can match, in the wanted order. Recognition is purely syntactic; the WHERE
// condition still runs on every row read, so bounds only narrow the read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "old/ostrel/ast/ast.hpp"

namespace korvala::old::ostrel::evaluator {

// The settings of one FROM clause; all unset when nothing is pushed down.
struct SourceOptimization {
  bool OrderByID = false;           // ordered by this source's event ID
  bool OrderByIDAscending = false;  // in ascending order
  bool HasBounds = false;           // at least one bound below
  std::optional<int64_t> LowerBoundID;  // inclusive
  std::optional<int64_t> UpperBoundID;  // inclusive

  bool skipOrderBy() const { return OrderByID; }
  friend bool operator==(const SourceOptimization&, const SourceOptimization&) = default;
};

// One record per FROM clause, under its name.
std::map<std::string, SourceOptimization> GetSourceOptimizations(const ast::QueryExpression& query);

// The FROM name whose event ID the expression denotes: `<name>.id` or `<name>.id AS <type>`,
// where the first FROM clause named <name> reads the source written exactly "events".
std::optional<std::string> isEventIDIndex(const ast::QueryExpression& query, const ast::Expression* expression);

}  // namespace korvala::old::ostrel::evaluator
