#include "old/storage/datastructures/fileheader/fileheader.hpp"

namespace korvala::old::storage::datastructures::fileheader {

const crypto::SHA256& EmptyBodyChecksum() {
  static const crypto::SHA256 digest = crypto::NewSHA256(std::string_view());
  return digest;
}

bool HasSignature(const Layout& layout, std::string_view bytes) {
  if (bytes.size() < layout.SignatureSize()) return false;
  size_t at = 0;
  auto take = [&](std::string_view part) {
    bool same = bytes.substr(at, part.size()) == part;
    at += part.size();
    return same;
  };
  return take(kSignatureWord) && take(layout.phrase) && take(kPhraseEnd) && bytes[at] == kEndOfSignature;
}

void PutSignature(const Layout& layout, char* out) {
  auto put = [&](std::string_view part) {
    std::memcpy(out, part.data(), part.size());
    out += part.size();
  };
  put(kSignatureWord);
  put(layout.phrase);
  put(kPhraseEnd);
  *out = kEndOfSignature;
}

}  // namespace korvala::old::storage::datastructures::fileheader
