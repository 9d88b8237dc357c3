/*
 * Makes digests by hashing text or by adopting raw bytes, with the hexadecimal text built along
 * with them.
 */
#include "old/crypto/sha256.hpp"

#include <cstring>

namespace korvala::old::crypto {

SHA256::SHA256(const Bytes& raw) : raw_(raw), hex_(utils::cryptoutils::HexString(raw)) {}

SHA256 NewSHA256(std::string_view bytes) { return SHA256(utils::cryptoutils::Sum256(bytes)); }

// Hashes the text itself; hexadecimal input is not decoded.
SHA256 NewSHA256FromString(std::string_view text) { return NewSHA256(text); }

Result<SHA256> ParseSHA256FromByteSlice(std::string_view bytes) {
  SHA256::Bytes raw;
  // Must precede the memcpy, which reads 32 bytes.
  if (bytes.size() != raw.size()) return Unexpected(Error::New("invalid hash length"));
  std::memcpy(raw.data(), bytes.data(), raw.size());
  return SHA256(raw);
}

SHA256 GetSHA256AllZeros() { return SHA256(); }

}  // namespace korvala::old::crypto
