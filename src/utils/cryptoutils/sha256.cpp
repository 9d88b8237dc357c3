#include "utils/cryptoutils/sha256.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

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

namespace {

EVP_MD_CTX* NewContext() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) DigestFailed("EVP_MD_CTX_new");
  return ctx;
}

}  // namespace

// No context until bytes are added: states are made and moved far more often than they hash (every
// remembered body holds one), and an OpenSSL context is an allocation and a free each.
SHA256State::SHA256State() : ctx_(nullptr) {}

SHA256State::SHA256State(const SHA256State& other) : ctx_(nullptr) {
  if (other.ctx_ == nullptr) return;
  ctx_ = NewContext();
  if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) DigestFailed("EVP_MD_CTX_copy_ex");
}

SHA256State& SHA256State::operator=(const SHA256State& other) {
  if (this == &other) return *this;
  if (other.ctx_ == nullptr) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
    return *this;
  }
  if (ctx_ == nullptr) ctx_ = NewContext();
  if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) DigestFailed("EVP_MD_CTX_copy_ex");
  return *this;
}

// A moved-from state is empty again, so that it stays usable.
SHA256State::SHA256State(SHA256State&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

SHA256State& SHA256State::operator=(SHA256State&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

SHA256State::~SHA256State() { EVP_MD_CTX_free(ctx_); }

void SHA256State::Add(std::string_view bytes) {
  if (ctx_ == nullptr) {
    ctx_ = NewContext();
    if (EVP_DigestInit_ex2(ctx_, Method(), nullptr) != 1) DigestFailed("EVP_DigestInit_ex2");
  }
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) DigestFailed("EVP_DigestUpdate");
}

Digest SHA256State::Sum() const {
  if (ctx_ == nullptr) return Sum256(std::string_view());
  // Finishing ends a context, so a copy is finished.
  EVP_MD_CTX* ctx = ThreadContext();
  if (EVP_MD_CTX_copy_ex(ctx, ctx_) != 1) DigestFailed("EVP_MD_CTX_copy_ex");
  Digest out;
  unsigned int length = 0;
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
