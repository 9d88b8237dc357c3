/*
 * Checks the form of event hashes, decodes them from JSON, and builds the shared all-zeros hash,
 * whose form is checked before anyone can use it.
 */
#include "old/event/hash.hpp"

#include <cstdio>
#include <cstdlib>

#include "old/event/text_scan.hpp"

namespace korvala::old::event {

bool IsWellFormedHash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!IsLowerHexDigit(c)) return false;
  }
  return true;
}

Result<Hash> Hash::FromJSON(const json::Value& v) {
  if (!v.IsString()) return Unexpected(json::TypeMismatch(v, "value of type string"));
  return Hash(v.AsString());
}

const Hash& AllZerosHash() {
  // Built once, even when threads make the first call together. A failed check aborts because the
  // function returns a plain reference and cannot report an error.
  static const Hash hash = [] {
    Hash h = NewHash(crypto::GetSHA256AllZeros());
    if (!IsWellFormedHash(h.String())) {
      std::fputs("either regex or all zeros is broken\n", stderr);
      std::abort();
    }
    return h;
  }();
  return hash;
}

namespace {
// Runs the check while the program starts rather than at the first chain check.
[[maybe_unused]] const Hash& startupCheck = AllZerosHash();
}  // namespace

}  // namespace korvala::old::event
