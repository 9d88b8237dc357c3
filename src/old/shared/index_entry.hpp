// Where an index says an event lies. The type is defined with the index files, which store it; it is
// named here too because verification, below the storage layer, hands entries to its resolvers.
// That header depends on the standard library only.
#pragma once

#include "old/storage/datastructures/ledger/indexfile/index_entry.hpp"

namespace korvala::old::shared {

using IndexEntry = storage::datastructures::ledger::indexfile::IndexEntry;

}  // namespace korvala::old::shared
