// The batch file of the write-ahead log: a 74-byte header (signature word, the events files'
// phrase, 0x1A, version 1.0.0 as three big-endian 16-bit numbers, the raw SHA-256 of the body)
// followed by the body, a JSON array of stored event records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korvala::persistence::filesystemstore::eventsfile {

inline constexpr size_t kSignatureSize = 36;
inline constexpr size_t kVersionSize = 6;
inline constexpr size_t kChecksumSize = 32;
inline constexpr size_t kHeaderSize = kSignatureSize + kVersionSize + kChecksumSize;  // 74

extern const Error ErrChecksumLength;    // "saved checksum must be of correct length"
extern const Error ErrChecksumMismatch;  // "checksums must match"

// The 6 version bytes.
std::string NewVersion(uint16_t major, uint16_t minor, uint16_t patch);

// A fresh header: signature, version 1.0.0 and the checksum of an empty body.
std::string NewHeader();

class Header {
 public:
  explicit Header(std::string_view bytes) : bytes_(bytes) {}
  std::string_view Signature() const { return bytes_.substr(0, kSignatureSize); }
  std::string_view Version() const { return bytes_.substr(kSignatureSize, kVersionSize); }
  std::string_view Checksum() const { return bytes_.substr(kSignatureSize + kVersionSize, kChecksumSize); }

 private:
  std::string_view bytes_;
};

// One batch file in memory.
class File {
 public:
  // A fresh header and an empty body.
  File();
  // Bytes read from disk, taken as they are (Verify before trusting them).
  static File FromBytes(std::string bytes);

  const std::string& Bytes() const { return bytes_; }
  // Only for a file of at least kHeaderSize bytes.
  Header GetHeader() const { return Header(std::string_view(bytes_).substr(0, kHeaderSize)); }
  std::string_view Body() const;

  // Appends to the body and sets the checksum over the whole body.
  void Append(std::string_view bytes);
  // Length and checksum only: signature and version are not looked at.
  Error Verify() const;

 private:
  struct Raw {};
  File(Raw, std::string bytes) : bytes_(std::move(bytes)) {}
  void SetChecksum();
  std::string bytes_;
};

// "<ID left-padded with 0 to 10 characters>.kvla", the name inside "wal" of the batch starting at
// id; a longer ID is kept whole.
std::string FileName(std::string_view firstID);

}  // namespace korvala::persistence::filesystemstore::eventsfile
