// Index files: the index kind's 90-byte header followed by 24-byte entries. Ledgers are chains of
// them; the latest-event indexes keep files of at most one entry.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "old/storage/datastructures/fileheader/kinds.hpp"
#include "old/storage/datastructures/ledger/indexfile/index_entry.hpp"
#include "old/storage/datastructures/version/version.hpp"

namespace korvala::old::storage::datastructures::ledger::indexfile {

using Kind = fileheader::IndexFileKind;
inline constexpr version::Version CurrentVersion = Kind::kCurrentVersion;
inline constexpr size_t kHeaderSize = fileheader::IndexFileHeader::kHeaderSize;

// The fixed validation errors of index files ("file header is incomplete", ...).
inline const fileheader::KindErrors& FileErrors() { return Kind::Errors(); }

// The entries of a file's body.
class Body {
 public:
  explicit Body(std::string_view bytes) : bytes_(bytes) {}
  std::string_view Bytes() const { return bytes_; }
  size_t EntriesCount() const { return bytes_.size() / kEntrySize; }
  // Entry i < EntriesCount(); a zero entry past the end rather than a read out of bounds.
  IndexEntry Entry(size_t i) const {
    if (i >= EntriesCount()) return {};
    return IndexEntry::Decode(bytes_.substr(i * kEntrySize, kEntrySize));
  }

 private:
  std::string_view bytes_;
};

class File {
 public:
  File() = default;  // a fresh header alone
  explicit File(std::string bytes) : file_(std::move(bytes)) {}

  const std::string& Bytes() const& { return file_.Bytes(); }
  std::string Bytes() && { return std::move(file_).Bytes(); }
  size_t Size() const { return file_.Size(); }
  std::string_view Header() const { return file_.Header(); }
  indexfile::Body Body() const { return indexfile::Body(file_.Body()); }
  const fileheader::IndexFileHeader& Raw() const { return file_; }

  // Appends entries and rewrites the body checksum; the file is the same as after appending them
  // one at a time, but the body is hashed once.
  void AppendEntry(const IndexEntry& entry) { file_.AppendToBody(entry.Encode()); }
  void AppendEntries(std::span<const IndexEntry> entries);

  // The shared file's entries followed by these, as a new shared file with room for limit bytes;
  // the same bytes as AppendEntries on a copy. The file must be valid (ValidateShared), as a
  // chunk read for appending is. A leaf subject's two ledgers, which hold the same entries, come
  // out as one buffer.
  static fileheader::SharedBytes AppendShared(const fileheader::SharedBytes& file,
                                              std::span<const IndexEntry> entries, size_t limit) {
    return fileheader::IndexFileHeader::ExtendShared(file, EncodeEntries(entries), limit, true);
  }
  static Error ValidateShared(const fileheader::SharedBytes& file, const version::Version& expected) {
    return fileheader::IndexFileHeader::ValidateShared(file, expected, true);
  }
  // Where the checksum lies: the only bytes before the old end that an append changes.
  static constexpr size_t kChecksumOffset = fileheader::IndexFileHeader::kLayout.ChecksumOffset();
  static std::string EncodeEntries(std::span<const IndexEntry> entries);

  // Length, signature, version, checksum, then whole entries; the first failure decides.
  Error Validate(const version::Version& expected) const { return file_.Validate(expected); }

 private:
  fileheader::IndexFileHeader file_;
};

// The 90 bytes of a fresh header: signature, CurrentVersion, checksum of the empty body.
inline std::string NewFileHeader() { return fileheader::IndexFileHeader().Bytes(); }
inline File NewFile() { return File(); }

}  // namespace korvala::old::storage::datastructures::ledger::indexfile
