// The entries of index files are the event model's IndexEntry (old/shared), 24 bytes each.
#pragma once

#include "old/shared/index_entry.hpp"

namespace korvala::old::storage::datastructures::ledger::indexfile {

using shared::EncodeIndexEntry;
using shared::IndexEntry;
using shared::kEntrySize;

}  // namespace korvala::old::storage::datastructures::ledger::indexfile
