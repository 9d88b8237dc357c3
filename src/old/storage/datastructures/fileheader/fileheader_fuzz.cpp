// Validation of every header kind on arbitrary bytes: never a crash, and a file that validates is
// exactly the canonical encoding of its parts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "old/storage/datastructures/fileheader/kinds.hpp"

namespace fh = korvala::old::storage::datastructures::fileheader;

namespace {

template <class K>
void Check(const std::string& bytes) {
  fh::BasicFile<K> file(bytes);
  (void)file.Header();
  (void)file.ParseVersion();
  (void)file.ParseChecksum();
  korvala::Error err = file.Validate(K::kCurrentVersion);
  korvala::Error checksum = file.VerifyChecksum();
  if (err.IsNil()) {
    if (!checksum.IsNil()) std::abort();  // a valid file has a valid checksum
    fh::BasicFile<K> rebuilt;
    if constexpr (fh::BasicFile<K>::kHasType) rebuilt.SetFileType(file.FileType());
    rebuilt.SetBody(file.Body());
    if (rebuilt.Bytes() != bytes) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the signature to start from, so the fuzzer gets past the signature check.
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto withSignature = [&](const fh::Layout& layout) {
    std::string b = bytes;
    if (data[0] & 0x80) {
      std::string sig(layout.SignatureSize(), '\0');
      fh::PutSignature(layout, sig.data());
      b.replace(0, std::min(b.size(), sig.size()), sig);
    }
    return b;
  };
  switch (data[0] % 7) {
    case 0: Check<fh::IndexFileKind>(withSignature(fh::IndexFileKind::kLayout)); break;
    case 1: Check<fh::NodeFileKind>(withSignature(fh::NodeFileKind::kLayout)); break;
    case 2: Check<fh::TreeFileKind>(withSignature(fh::TreeFileKind::kLayout)); break;
    case 3: Check<fh::ListNodeFileKind>(withSignature(fh::ListNodeFileKind::kLayout)); break;
    case 4: Check<fh::JournalFileKind>(withSignature(fh::JournalFileKind::kLayout)); break;
    case 5: Check<fh::EventsFileKind>(withSignature(fh::EventsFileKind::kLayout)); break;
    case 6: Check<fh::BatchFileKind>(withSignature(fh::BatchFileKind::kLayout)); break;
  }
  return 0;
}
