/*
 * Converts pointers to hex text and parses them from stored bytes.
 */
#include "old/storage/datastructures/filepointer/filepointer.hpp"

#include "utils/cryptoutils/sha256.hpp"

namespace korvala::old::storage::datastructures::filepointer {

const Error ErrInvalidPointerLength = Error::New("invalid pointer length");

std::string Pointer::Hex() const { return utils::cryptoutils::HexString(raw_); }

Result<Pointer> ParsePointer(std::string_view bytes) {
  // This must precede the copy, which always reads 32 bytes and would overrun a shorter view. 32
  // zero bytes pass and give the nil pointer.
  if (bytes.size() != kPointerSize) return Unexpected(ErrInvalidPointerLength);
  Pointer::Bytes raw;
  std::memcpy(raw.data(), bytes.data(), kPointerSize);
  return Pointer(raw);
}

}  // namespace korvala::old::storage::datastructures::filepointer
