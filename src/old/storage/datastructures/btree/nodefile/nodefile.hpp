// B-tree node files: the node kind's header (with its type byte) and a leaf or internal body.
//
// Leaf body:     left pointer (32) | right pointer (32) | keys item | one value item per key
// Internal body: P (int64) | P/32 pointers | K (int64) | K bytes of keys
// Keys are joined with 0x00 in both; an empty joined list means no keys.
//
// Decoding is total: a body that passed the checksum but whose lengths or counts disagree is an
// error, never an out-of-bounds read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "old/storage/datastructures/fileheader/kinds.hpp"
#include "old/storage/datastructures/filepointer/filepointer.hpp"
#include "old/storage/datastructures/vardata/vardata.hpp"
#include "old/storage/datastructures/version/version.hpp"

namespace korvala::old::storage::datastructures::btree::nodefile {

using filepointer::Pointer;
using vardata::VarData;

inline constexpr uint8_t kLeafNode = fileheader::kLeafNodeType;
inline constexpr uint8_t kInternalNode = fileheader::kInternalNodeType;
inline constexpr version::Version kCurrentVersion = fileheader::NodeFileKind::kCurrentVersion;
inline constexpr size_t kHeaderSize = fileheader::NodeFileHeader::kHeaderSize;

extern const Error ErrPointerCount;   // "internal nodes with n keys must contain exactly n+1 pointers"
extern const Error ErrBodyMalformed;  // "node body is malformed"; decoding failures wrap it

// The bytes of one node file, header and body.
class File {
 public:
  explicit File(std::string bytes) : file_(std::move(bytes)) {}

  const std::string& Bytes() const& { return file_.Bytes(); }
  std::string Bytes() && { return std::move(file_).Bytes(); }

  std::string_view Header() const { return file_.Header(); }
  std::string_view Body() const { return file_.Body(); }
  uint8_t FileType() const { return file_.FileType(); }

  // Makes this a leaf with the given content; values has one item per key.
  void SetLeafNodeBody(std::span<const std::string> keys, std::span<const VarData> values, const Pointer& left,
                       const Pointer& right);
  // Makes this an internal node; fails (and changes nothing) unless pointers has one more than keys.
  Error SetInternalNodeBody(std::span<const std::string> keys, std::span<const Pointer> pointers);

  // Header checks, the type byte and a leaf's minimum length; callers pass kCurrentVersion.
  Error Validate(const version::Version& expected) const { return file_.Validate(expected); }

 private:
  friend File NewLeafNodeFile();
  friend File NewInternalNodeFile();
  explicit File(fileheader::NodeFileHeader file) : file_(std::move(file)) {}
  fileheader::NodeFileHeader file_;
};

std::string NewLeafNodeFileHeader();
std::string NewInternalNodeFileHeader();
File NewLeafNodeFile();
File NewInternalNodeFile();

// A decoded leaf body. Data() items are views into the decoded bytes.
struct LeafNodeBody {
  Pointer left;
  Pointer right;
  std::vector<std::string> keys;
  std::vector<VarData> data;

  const Pointer& Left() const { return left; }
  const Pointer& Right() const { return right; }
  const std::vector<std::string>& Keys() const { return keys; }
  const std::vector<VarData>& Data() const { return data; }
};

// The pointers and keys of an internal body as they are laid out, before any check of their counts.
struct InternalNodeBody {
  std::vector<Pointer> pointers;
  std::vector<std::string> keys;

  const std::vector<Pointer>& Pointers() const { return pointers; }
  const std::vector<std::string>& Keys() const { return keys; }
};

// "file body is incomplete" for a body shorter than its two pointers.
Error ValidateLeafNodeBody(std::string_view body);
// Fails for a short body, items that do not split, a missing keys item, or a value count that is
// not the key count.
Result<LeafNodeBody> DecodeLeafNodeBody(std::string_view body);
// The layout alone: lengths that are negative, not whole pointers or run past the end fail.
Result<InternalNodeBody> DecodeInternalNodeLayout(std::string_view body);
// The layout and the rule that n keys come with exactly n+1 pointers.
Result<InternalNodeBody> DecodeInternalNodeBody(std::string_view body);

// The keys of a joined key list: none when empty, else the parts between 0x00 bytes.
std::vector<std::string> SplitKeys(std::string_view joined);

}  // namespace korvala::old::storage::datastructures::btree::nodefile
