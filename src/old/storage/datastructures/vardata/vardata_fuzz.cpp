// Splitting arbitrary bytes into length-prefixed items: never a crash, and a split that succeeds
// joins back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "old/storage/datastructures/vardata/vardata.hpp"

namespace vd = korvala::old::storage::datastructures::vardata;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto first = vd::Decode(bytes);
  if (first && static_cast<size_t>(first->Length()) > size) std::abort();
  auto items = vd::Split(bytes);
  if (!items) {
    if (!items.error().SameAs(vd::ErrInvalidLength)) std::abort();
    return 0;
  }
  if (vd::Join(*items) != bytes || vd::StoredLength(*items) != size) std::abort();
  for (const vd::VarData& item : *items) {
    if (vd::Encode(item.Data()).Binary() != item.Binary()) std::abort();
    if (item.Length() != item.DataLength() + 8) std::abort();
  }
  return 0;
}
