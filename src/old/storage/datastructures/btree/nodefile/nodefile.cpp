/*
 * Builds and parses the bodies of B-tree node files. The setters lay out keys, values and pointers
 * as bytes and hand them to the header object together with the node's type; the decoders walk the
 * same layout back and check each length before reading what it covers. Both directions share the
 * zero-byte key list, so joining and splitting must stay exact opposites.
 */
#include "old/storage/datastructures/btree/nodefile/nodefile.hpp"

#include "old/storage/datastructures/encoding/little_endian.hpp"

namespace korvala::old::storage::datastructures::btree::nodefile {

const Error ErrPointerCount = Error::New("internal nodes with n keys must contain exactly n+1 pointers");
const Error ErrBodyMalformed = Error::New("node body is malformed");

namespace {

constexpr size_t kPointersSize = 2 * filepointer::kPointerSize;

// Puts the detail behind the general message and also wraps ErrBodyMalformed, so callers can test
// for the kind of failure with Is whatever the text says.
template <class... Args>
Error Malformed(fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrapping(
      fmt::format("{}: {}", ErrBodyMalformed.Message(), fmt::format(format, std::forward<Args>(args)...)),
      {ErrBodyMalformed});
}

// Separators go only between keys: "a" and "bc" become the four bytes a, 0, b, c. A key must not
// contain a zero byte itself, or SplitKeys would return it as two keys.
std::string JoinKeys(std::span<const std::string> keys) {
  std::string joined;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) joined.push_back('\0');
    joined.append(keys[i]);
  }
  return joined;
}

// The copy has a fixed size, so the caller must have made sure that a whole pointer is left in
// bytes.
Pointer PointerAt(std::string_view bytes) {
  Pointer::Bytes raw;
  std::memcpy(raw.data(), bytes.data(), raw.size());
  return Pointer(raw);
}

// A length field at the front of rest that must be >= 0 and fit in what follows it.
Result<size_t> ReadLength(std::string_view rest, std::string_view what) {
  // Besides reporting a missing field, this keeps rest.size() - 8 further down from wrapping
  // around.
  if (rest.size() < 8) return Unexpected(Malformed("{} length is missing", what));
  int64_t length = encoding::GetInt64LE(rest);
  if (length < 0) return Unexpected(Malformed("{} length {} is negative", what, length));
  // Compared with what remains, never as 8 + length, which can overflow.
  if (static_cast<uint64_t>(length) > rest.size() - 8) {
    return Unexpected(Malformed("{} length {} runs past the end of the body", what, length));
  }
  return static_cast<size_t>(length);
}

}  // namespace

std::string NewLeafNodeFileHeader() { return fileheader::NodeFileHeader::WithType(kLeafNode).Bytes(); }
std::string NewInternalNodeFileHeader() { return fileheader::NodeFileHeader::WithType(kInternalNode).Bytes(); }
File NewLeafNodeFile() { return File(fileheader::NodeFileHeader::WithType(kLeafNode)); }
File NewInternalNodeFile() { return File(fileheader::NodeFileHeader::WithType(kInternalNode)); }

// The counts of keys and values are not compared here; a body where they differ is refused later
// by DecodeLeafNodeBody.
void File::SetLeafNodeBody(std::span<const std::string> keys, std::span<const VarData> values, const Pointer& left,
                           const Pointer& right) {
  VarData keysItem = vardata::Encode(JoinKeys(keys));
  std::string body;
  body.reserve(kPointersSize + static_cast<size_t>(keysItem.Length()) + vardata::StoredLength(values));
  body.append(left.Binary());
  body.append(right.Binary());
  body.append(keysItem.Binary());
  for (const VarData& v : values) body.append(v.Binary());
  file_.SetFileType(kLeafNode);
  file_.SetBody(body);
}

Error File::SetInternalNodeBody(std::span<const std::string> keys, std::span<const Pointer> pointers) {
  // Checked before the file is touched, so a refused call leaves its type and body as they were.
  if (pointers.size() != keys.size() + 1) {
    return Wrapf(ErrPointerCount, "#pointers ({}) is not equal to #keys+1 ({}): {}", pointers.size(), keys.size() + 1,
                 ErrPointerCount);
  }
  std::string joined = JoinKeys(keys);
  std::string body;
  // The 16 is for the two 8-byte length fields, one before the pointers and one before the keys.
  body.reserve(16 + pointers.size() * filepointer::kPointerSize + joined.size());
  encoding::AppendInt64LE(body, static_cast<int64_t>(pointers.size() * filepointer::kPointerSize));
  for (const Pointer& p : pointers) body.append(p.Binary());
  encoding::AppendInt64LE(body, static_cast<int64_t>(joined.size()));
  body.append(joined);
  file_.SetFileType(kInternalNode);
  file_.SetBody(body);
  return Error();
}

std::vector<std::string> SplitKeys(std::string_view joined) {
  std::vector<std::string> keys;
  // Without this an empty list would come back as one empty key, since the loop adds a key before
  // it looks for the end.
  if (joined.empty()) return keys;
  while (true) {
    size_t zero = joined.find('\0');
    // With no zero byte left, zero is npos and substr takes the whole rest as the last key. A
    // trailing zero byte therefore yields a final empty key.
    keys.emplace_back(joined.substr(0, zero));
    if (zero == std::string_view::npos) break;
    joined.remove_prefix(zero + 1);
  }
  return keys;
}

Error ValidateLeafNodeBody(std::string_view body) {
  // This error is the file kind's own and does not wrap ErrBodyMalformed.
  if (body.size() < kPointersSize) return fileheader::NodeFileKind::Errors().bodyIncomplete;
  return Error();
}

Result<LeafNodeBody> DecodeLeafNodeBody(std::string_view body) {
  if (Error err = ValidateLeafNodeBody(body)) return Unexpected(err);
  auto items = vardata::Split(body.substr(kPointersSize));
  if (!items) return Unexpected(Error::Wrapping(fmt::format("{}: {}", ErrBodyMalformed.Message(), items.error()),
                                                {ErrBodyMalformed, items.error()}));
  // The first item holds the joined keys, so it must exist even for a leaf without keys. It also
  // keeps size() - 1 below from wrapping.
  if (items->empty()) return Unexpected(Malformed("leaf has no keys item"));
  LeafNodeBody leaf;
  leaf.left = PointerAt(body);
  leaf.right = PointerAt(body.substr(filepointer::kPointerSize));
  leaf.keys = SplitKeys(items->front().Data());
  if (items->size() - 1 != leaf.keys.size()) {
    return Unexpected(Malformed("leaf has {} keys but {} values", leaf.keys.size(), items->size() - 1));
  }
  // The keys are copies, but these items still view the decoded bytes, which must outlive the
  // leaf.
  leaf.data.assign(items->begin() + 1, items->end());
  return leaf;
}

Result<InternalNodeBody> DecodeInternalNodeLayout(std::string_view body) {
  auto pointersLength = ReadLength(body, "pointers");
  if (!pointersLength) return Unexpected(pointersLength.error());
  if (*pointersLength % filepointer::kPointerSize != 0) {
    return Unexpected(Malformed("pointers length {} is not a multiple of {}", *pointersLength, filepointer::kPointerSize));
  }
  std::string_view rest = body.substr(8);
  InternalNodeBody node;
  node.pointers.reserve(*pointersLength / filepointer::kPointerSize);
  // ReadLength has bounded the total and the check above made it a multiple of 32, so each step
  // has a full pointer to read.
  for (size_t at = 0; at < *pointersLength; at += filepointer::kPointerSize) node.pointers.push_back(PointerAt(rest.substr(at)));
  rest.remove_prefix(*pointersLength);
  auto keysLength = ReadLength(rest, "keys");
  if (!keysLength) return Unexpected(keysLength.error());
  // Bytes after the keys are ignored, not refused.
  node.keys = SplitKeys(rest.substr(8, *keysLength));
  return node;
}

Result<InternalNodeBody> DecodeInternalNodeBody(std::string_view body) {
  auto node = DecodeInternalNodeLayout(body);
  if (!node) return node;
  // Also refuses a node with nothing in it: 16 zero bytes pass the layout with no pointers and no
  // keys, but no keys still need one pointer.
  if (node->pointers.size() != node->keys.size() + 1) {
    return Unexpected(Malformed("#pointers ({}) is not equal to #keys+1 ({})", node->pointers.size(),
                                node->keys.size() + 1));
  }
  return node;
}

}  // namespace korvala::old::storage::datastructures::btree::nodefile
