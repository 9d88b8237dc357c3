// An event hash as its 64 lower-case hexadecimal digits. Decoding takes the text as it is: the
// chain check, not the decoder, decides whether a stored hash is right.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "old/crypto/sha256.hpp"

namespace korvala::old::event {

class Hash {
 public:
  Hash() = default;
  explicit Hash(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }

  friend bool operator==(const Hash&, const Hash&) = default;

  void WriteJSON(json::Writer& w) const { w.String(text_); }
  static Result<Hash> FromJSON(const json::Value& v);

 private:
  std::string text_;
};

// The digest's hexadecimal text.
inline Hash NewHash(const crypto::SHA256& digest) { return Hash(digest.Hex()); }

// Exactly 64 lower-case hexadecimal digits.
bool IsWellFormedHash(std::string_view text);

// 64 times "0": the predecessor hash of the event with ID 0 and the start of every chain check.
// It is made and checked when the program starts; a failing check stops the process.
const Hash& AllZerosHash();

}  // namespace korvala::old::event
