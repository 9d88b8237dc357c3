// Node pointers from arbitrary bytes: only 32 bytes make a pointer, which keeps them unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "old/storage/datastructures/filepointer/filepointer.hpp"

namespace fp = korvala::old::storage::datastructures::filepointer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto p = fp::ParsePointer(bytes);
  if (p.has_value() != (size == fp::kPointerSize)) std::abort();
  if (!p) return 0;
  if (p->Binary() != bytes || p->Hex().size() != 64 || p->NodeID().Hex() != p->Hex()) std::abort();
  if (fp::IsNilPointer(*p) != (bytes == std::string(32, '\0'))) std::abort();
  return 0;
}
