/*
 * Builds and checks a batch file as one byte string, header first and body from byte 74. Append
 * keeps the stored checksum in step with the body, and Verify recomputes it to detect a changed
 * body or checksum.
 */
#include "persistence/filesystemstore/eventsfile/eventsfile.hpp"

#include <cstring>

#include "old/binary/file_phrases.hpp"
#include "old/binary/little_endian.hpp"
#include "utils/cryptoutils/sha256.hpp"

namespace korvala::persistence::filesystemstore::eventsfile {

namespace cu = utils::cryptoutils;

const Error ErrChecksumLength = Error::New("saved checksum must be of correct length");
const Error ErrChecksumMismatch = Error::New("checksums must match");

// The 3 counts the bytes "\r\n\x1A" that NewHeader adds after the phrase.
static_assert(old::binary::kSignatureWord.size() + old::binary::kEventsFilePhrase.size() + 3 == kSignatureSize);

std::string NewVersion(uint16_t major, uint16_t minor, uint16_t patch) {
  std::string out(kVersionSize, '\0');
  old::binary::PutUint16BE(out.data(), major);
  old::binary::PutUint16BE(out.data() + 2, minor);
  old::binary::PutUint16BE(out.data() + 4, patch);
  return out;
}

std::string NewHeader() {
  std::string out;
  out.reserve(kHeaderSize);
  out += old::binary::kSignatureWord;
  out += old::binary::kEventsFilePhrase;
  out += "\r\n\x1A";
  out += NewVersion(1, 0, 0);
  cu::Digest empty = cu::Sum256(std::string_view());
  out.append(reinterpret_cast<const char*>(empty.data()), empty.size());
  return out;
}

File::File() : bytes_(NewHeader()) {}

File File::FromBytes(std::string bytes) { return File(Raw{}, std::move(bytes)); }

std::string_view File::Body() const {
  std::string_view all = bytes_;
  return all.size() < kHeaderSize ? std::string_view() : all.substr(kHeaderSize);
}

void File::SetChecksum() {
  cu::Digest digest = cu::Sum256(Body());
  // Overwrites bytes 42 to 73 (36 + 6, then 32), so bytes_ must already hold a whole header.
  std::memcpy(bytes_.data() + kSignatureSize + kVersionSize, digest.data(), digest.size());
}

void File::Append(std::string_view bytes) {
  bytes_.append(bytes);
  SetChecksum();
}

Error File::Verify() const {
  // Checked first because GetHeader and the comparison below need all 74 header bytes.
  if (bytes_.size() < kHeaderSize) return ErrChecksumLength;
  cu::Digest digest = cu::Sum256(Body());
  if (std::memcmp(digest.data(), GetHeader().Checksum().data(), kChecksumSize) != 0) return ErrChecksumMismatch;
  return Error();
}

std::string FileName(std::string_view firstID) {
  std::string name;
  // The sizes are unsigned, so 10 - 11 would wrap to a huge count without this test. "42" gets
  // eight zeros.
  if (firstID.size() < 10) name.assign(10 - firstID.size(), '0');
  name += firstID;
  name += ".kvla";
  return name;
}

}  // namespace korvala::persistence::filesystemstore::eventsfile
