// SHA-256 digests as fixed 32-byte values, and the one digest routine every layer hashes through.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace korvala::utils::cryptoutils {

inline constexpr size_t kSHA256Size = 32;
using Digest = std::array<uint8_t, kSHA256Size>;

// SHA-256 of the bytes. Runs once per stored event, so the method is fetched once and each thread
// reuses its own digest context.
Digest Sum256(std::string_view bytes);
inline Digest Sum256(std::span<const uint8_t> bytes) {
  return Sum256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A SHA-256 under way: bytes are added in pieces, and the digest of all added so far can be taken
// while the state goes on. Copying it is cheap (about 200 bytes), so a state can be kept at the
// end of a file's body and extended when the body grows.
class SHA256State {
 public:
  SHA256State();
  SHA256State(const SHA256State& other);
  SHA256State& operator=(const SHA256State& other);
  SHA256State(SHA256State&& other) noexcept;
  SHA256State& operator=(SHA256State&& other) noexcept;
  ~SHA256State();

  void Add(std::string_view bytes);
  Digest Sum() const;

 private:
  ::evp_md_ctx_st* ctx_;
};

// Writes 2 * bytes.size() lower-case hexadecimal digits to out (no terminator).
void HexInto(std::span<const uint8_t> bytes, char* out);
std::string HexString(std::span<const uint8_t> bytes);

class SHA256 {
 public:
  SHA256() = default;  // 32 zero bytes
  explicit SHA256(const Digest& bytes) : bytes_(bytes) {}

  std::string Hex() const { return HexString(bytes_); }
  std::span<const uint8_t, kSHA256Size> Slice() const { return bytes_; }

  friend bool operator==(const SHA256&, const SHA256&) = default;

 private:
  Digest bytes_{};
};

SHA256 NewSHA256(std::string_view bytes);
inline SHA256 NewSHA256(std::span<const uint8_t> bytes) { return SHA256(Sum256(bytes)); }

}  // namespace korvala::utils::cryptoutils
