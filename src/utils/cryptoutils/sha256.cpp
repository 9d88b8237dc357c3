#include "utils/cryptoutils/sha256.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace korvala::utils::cryptoutils {

namespace {

[[noreturn]] void DigestFailed(const char* step) {
  // Only allocation failure or a broken OpenSSL installation gets here; no caller could recover.
  std::fprintf(stderr, "sha-256: %s failed: %s\n", step, ERR_error_string(ERR_get_error(), nullptr));
  std::abort();
}

const EVP_MD* Method() {
  // Fetched explicitly once: EVP_sha256() would make every EVP_DigestInit fetch it again.
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) DigestFailed("EVP_MD_fetch");
    return fetched;
  }();
  return md;
}

struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

EVP_MD_CTX* ThreadContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, ContextFree> ctx([] {
    EVP_MD_CTX* made = EVP_MD_CTX_new();
    if (made == nullptr) DigestFailed("EVP_MD_CTX_new");
    return made;
  }());
  return ctx.get();
}

}  // namespace

Digest Sum256(std::string_view bytes) {
  EVP_MD_CTX* ctx = ThreadContext();
  Digest out;
  unsigned int length = 0;
  if (EVP_DigestInit_ex2(ctx, Method(), nullptr) != 1) DigestFailed("EVP_DigestInit_ex2");
  if (EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1) DigestFailed("EVP_DigestUpdate");
  if (EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != out.size()) DigestFailed("EVP_DigestFinal_ex");
  return out;
}

void HexInto(std::span<const uint8_t> bytes, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    *out++ = kHex[b >> 4];
    *out++ = kHex[b & 0xF];
  }
}

std::string HexString(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  HexInto(bytes, out.data());
  return out;
}

SHA256 NewSHA256(std::string_view bytes) { return SHA256(Sum256(bytes)); }

}  // namespace korvala::utils::cryptoutils
