/*
 * Names the yes-or-no item test that the Filter stage takes.
 */
#pragma once

#include <functional>

namespace korvala::old::coreutils::predicates {

template <class T>
using Predicate = std::function<bool(const T&)>;

}  // namespace korvala::old::coreutils::predicates
