// The SHA-256 value of event hashes, file checksums, node identities and directory names: the raw
// digest together with its hexadecimal text, which most users want and which is made only once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "utils/cryptoutils/sha256.hpp"

namespace korvala::old::crypto {

// A short byte form of a digest for messages; its text is its bytes in lower-case hexadecimal.
class SHA256Short {
 public:
  explicit SHA256Short(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  const std::string& Bytes() const { return bytes_; }
  std::string String() const {
    return utils::cryptoutils::HexString(
        std::span(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()));
  }
  friend bool operator==(const SHA256Short&, const SHA256Short&) = default;

 private:
  std::string bytes_;
};

class SHA256 {
 public:
  using Bytes = utils::cryptoutils::Digest;

  // 32 zero bytes.
  SHA256() : hex_(64, '0') {}
  explicit SHA256(const Bytes& raw);

  const Bytes& Raw() const { return raw_; }
  // The raw bytes as a byte string (for comparing with file contents).
  std::string_view RawView() const { return {reinterpret_cast<const char*>(raw_.data()), raw_.size()}; }
  const std::string& Hex() const { return hex_; }
  // The first 3 bytes.
  SHA256Short Short() const { return SHA256Short(std::span(raw_).first(3)); }

  friend bool operator==(const SHA256& a, const SHA256& b) { return a.raw_ == b.raw_; }

 private:
  Bytes raw_{};
  std::string hex_;
};

SHA256 NewSHA256(std::string_view bytes);
inline SHA256 NewSHA256(std::span<const uint8_t> bytes) {
  return NewSHA256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
SHA256 NewSHA256FromString(std::string_view text);

// Exactly 32 bytes are taken as a digest; any other length fails with "invalid hash length".
Result<SHA256> ParseSHA256FromByteSlice(std::string_view bytes);
inline Result<SHA256> ParseSHA256FromByteSlice(std::span<const uint8_t> bytes) {
  return ParseSHA256FromByteSlice(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

SHA256 GetSHA256AllZeros();

}  // namespace korvala::old::crypto
