// The clause pipeline of a query: the rows of the cross product flow through WHERE, ORDER BY,
// GROUP BY with HAVING, SKIP, TOP, PROJECT INTO and DISTINCT. Every stage is a pull iterator on
// the query's evaluation thread; a stage that ends drops its input at once, which ends the store
// reads behind it (TOP right after its n-th item), and every stage stops when the query's context
// ends, also inside its long loops.
#pragma once

#include "old/ostrel/ast/ast.hpp"
#include "old/ostrel/evaluator/evaluator.hpp"
#include "old/ostrel/object/environment.hpp"

namespace korvala::old::ostrel::evaluator {

// A QUERYRESULT over the query's rows, or an ERROR (validation, an unknown source, SKIP or TOP,
// GROUP BY or HAVING). The result reads through evaluator and scope, which must outlive it.
ObjectRef evalQuery(Evaluator& evaluator, const ast::QueryExpression& query, Environment& scope);

// Makes evalQuery the evaluator's query function; idempotent.
void InstallQueryEvaluation();

}  // namespace korvala::old::ostrel::evaluator
