// The cross product of a query's FROM sources: every combination of one item from each, in
// nested-loop order. The FROM names sorted in byte order give the nesting, the first outermost
// ("Z" outside "a"); for every item of an outer source the inner ones come again from the start:
// kept from their first pass while they fit the query's memory budget, else read again. A pass is
// started only when its level is entered. Each row is a record from FROM
// name to that source's current item; an ERROR item fills its slot like any other.
#pragma once

#include <map>
#include <string>

#include "base/context.hpp"
#include "old/ostrel/evaluator/sources.hpp"

namespace korvala::old::ostrel::evaluator {

// The rows; stops (and drops its open passes) once ctx has ended.
Pass PermuteSources(std::map<std::string, Source> sources, Context ctx);

}  // namespace korvala::old::ostrel::evaluator
