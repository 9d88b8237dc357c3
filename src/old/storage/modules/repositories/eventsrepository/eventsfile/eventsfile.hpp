// Events files: the 74-byte events header followed by NDJSON lines of stored items. A file never
// grows past 0x11000 bytes, so a line of at most 0x11000 - 74 bytes always fits an empty file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "old/crypto/sha256.hpp"
#include "old/storage/datastructures/fileheader/kinds.hpp"
#include "old/storage/datastructures/version/version.hpp"

namespace korvala::old::storage::modules::repositories::eventsrepository::eventsfile {

namespace fileheader = datastructures::fileheader;

using Kind = fileheader::EventsFileKind;
inline constexpr datastructures::version::Version CurrentVersion = Kind::kCurrentVersion;
inline constexpr size_t kHeaderSize = fileheader::EventsFileHeader::kHeaderSize;
inline constexpr size_t kSignatureSize = fileheader::EventsFileHeader::kSignatureSize;
inline constexpr size_t kMaxFileSize = 0x11000;
inline constexpr size_t kMaxLineSize = kMaxFileSize - kHeaderSize;

// "file header is incomplete", "file signature is invalid", "file version is incompatible",
// "file checksum does not match".
inline const fileheader::KindErrors& FileErrors() { return Kind::Errors(); }

class File {
 public:
  File() = default;  // a fresh header alone
  explicit File(std::string bytes) : file_(std::move(bytes)) {}

  const std::string& Bytes() const& { return file_.Bytes(); }
  std::string Bytes() && { return std::move(file_).Bytes(); }
  size_t Size() const { return file_.Size(); }
  std::string_view Header() const { return file_.Header(); }
  std::string_view Body() const { return file_.Body(); }

  std::string_view FileSignature() const { return file_.FileSignature(); }
  datastructures::version::Version ParseVersion() const { return file_.ParseVersion(); }
  void SetVersion(const datastructures::version::Version& v) { file_.SetVersion(v); }
  crypto::SHA256 ParseChecksum() const { return file_.ParseChecksum(); }
  void SetChecksum(const crypto::SHA256& digest) { file_.SetChecksum(digest); }

  // Appends to the body and rewrites the checksum over the whole body.
  void AppendToBody(std::string_view bytes) { file_.AppendToBody(bytes); }

  // For a batch of appends: AppendUnsealed each run of lines, then Seal once. The result is the
  // same file as appending line by line, with the body hashed once instead of once per line.
  void AppendUnsealed(std::string_view bytes) { file_.MutableBytes().append(bytes); }
  void Seal() { file_.UpdateChecksum(); }

  // Room for the file to grow to its limit without moving.
  void Reserve(size_t size) { file_.MutableBytes().reserve(size); }

  // Length, signature, version, checksum; the first failure decides. The lines are not checked.
  Error Validate(const datastructures::version::Version& expected) const { return file_.Validate(expected); }
  // Validate without the checksum, for a file just sealed.
  Error ValidateHeader(const datastructures::version::Version& expected) const;

 private:
  fileheader::EventsFileHeader file_;
};

// The 74 bytes of a fresh header: signature, CurrentVersion, checksum of the empty body.
inline std::string NewFileHeader() { return fileheader::EventsFileHeader().Bytes(); }
inline File NewFile(std::string header) { return File(std::move(header)); }

}  // namespace korvala::old::storage::modules::repositories::eventsrepository::eventsfile
