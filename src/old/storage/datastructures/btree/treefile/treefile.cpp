/*
 * Reads and writes the two fields of the tree file's body, the branching factor at byte 0 and the
 * root pointer at byte 8. Both setters edit a full-size copy, so they can be called in either
 * order without losing the other's field.
 */
#include "old/storage/datastructures/btree/treefile/treefile.hpp"

#include <cstring>

#include "old/storage/datastructures/encoding/little_endian.hpp"

namespace korvala::old::storage::datastructures::btree::treefile {

std::string File::PaddedBody() const {
  std::string body(file_.Body().substr(0, kBodySize));
  body.resize(kBodySize, '\0');
  return body;
}

void File::SetBranchingFactor(int64_t t) {
  std::string body = PaddedBody();
  encoding::PutInt64LE(body.data(), t);
  file_.SetBody(body);
}

void File::SetRootNodePointer(const Pointer& pointer) {
  std::string body = PaddedBody();
  std::memcpy(body.data() + 8, pointer.Raw().data(), filepointer::kPointerSize);
  file_.SetBody(body);
}

int64_t File::BranchingFactor() const {
  std::string_view body = file_.Body();
  // A 20-byte body still yields its branching factor, though RootNodePointer returns nil for it.
  return body.size() >= 8 ? encoding::GetInt64LE(body) : 0;
}

Pointer File::RootNodePointer() const {
  std::string_view body = file_.Body();
  if (body.size() < kBodySize) return filepointer::NilPointer;
  Pointer::Bytes raw;
  std::memcpy(raw.data(), body.data() + 8, raw.size());
  return Pointer(raw);
}

}  // namespace korvala::old::storage::datastructures::btree::treefile
