// The accumulators of the nine aggregate functions. Each receives one row's argument values per
// Add and answers its result at any time; none skips NULL.
#pragma once

#include <string_view>

#include "old/ostrel/object/object.hpp"

namespace korvala::old::ostrel::evaluator {

// The factory of a fresh accumulator for an aggregate's lower-case name; nullptr for other names.
object::AggregateFn::Factory AggregatorFactory(std::string_view lowerName);

}  // namespace korvala::old::ostrel::evaluator
