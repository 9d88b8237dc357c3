// The tree file (tree.kvlx) of a B-tree directory: the tree kind's header and a 40-byte body of the
// branching factor (int64 little-endian) and the root node's pointer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "old/storage/datastructures/fileheader/kinds.hpp"
#include "old/storage/datastructures/filepointer/filepointer.hpp"
#include "old/storage/datastructures/version/version.hpp"

namespace korvala::old::storage::datastructures::btree::treefile {

using filepointer::Pointer;

inline constexpr version::Version kCurrentVersion = fileheader::TreeFileKind::kCurrentVersion;
inline constexpr size_t kHeaderSize = fileheader::TreeFileHeader::kHeaderSize;
inline constexpr size_t kBodySize = fileheader::TreeFileKind::kBodySize;

class File {
 public:
  File() = default;  // a fresh header with an empty body
  explicit File(std::string bytes) : file_(std::move(bytes)) {}

  const std::string& Bytes() const& { return file_.Bytes(); }
  std::string Bytes() && { return std::move(file_).Bytes(); }
  std::string_view Body() const { return file_.Body(); }

  // Each setter makes the body 40 bytes (zeros where it was shorter) and rewrites the checksum.
  void SetBranchingFactor(int64_t t);
  void SetRootNodePointer(const Pointer& pointer);

  // Read from the body; 0 and the nil pointer where the body is too short (Validate first).
  int64_t BranchingFactor() const;
  Pointer RootNodePointer() const;

  Error Validate(const version::Version& expected) const { return file_.Validate(expected); }

 private:
  std::string PaddedBody() const;
  fileheader::TreeFileHeader file_;
};

inline std::string NewFileHeader() { return fileheader::TreeFileHeader().Bytes(); }
inline File NewFile() { return File(); }

}  // namespace korvala::old::storage::datastructures::btree::treefile
