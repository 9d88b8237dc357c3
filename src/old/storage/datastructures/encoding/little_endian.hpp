// The store files' integer encoding lives with the foundations (the event-model layer names index
// entries too); the data structures keep using it under their own namespace.
#pragma once

#include "old/binary/little_endian.hpp"

namespace korvala::old::storage::datastructures::encoding {

using namespace korvala::old::binary;

}  // namespace korvala::old::storage::datastructures::encoding
