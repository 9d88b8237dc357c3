/*
 * Supplies the error values and body checks that set the file kinds apart. Each Errors() builds
 * its set in a function-local static on the first call and returns that same set afterwards, so a
 * kind's errors stay the same objects for the life of the program. The ValidateBody functions
 * return one of these on failure and an empty Error when the body passes.
 */
#include "old/storage/datastructures/fileheader/kinds.hpp"

namespace korvala::old::storage::datastructures::fileheader {

namespace {

// The texts the first-generation kinds share; every kind still gets error values of its own.
KindErrors FirstGenerationErrors(std::string_view bodyIncomplete = "file body is incomplete") {
  return KindErrors{
      .headerIncomplete = Error::New("file header is incomplete"),
      .signatureInvalid = Error::New("file signature is invalid"),
      .versionIncompatible = Error::New("file version is incompatible"),
      .checksumMismatch = Error::New("file checksum does not match"),
      .typeUnknown = Error::New("file type is unknown"),
      .bodyIncomplete = Error::New(std::string(bodyIncomplete)),
      .checksumLength = Error::New("file checksum is incomplete"),
  };
}

}  // namespace

const KindErrors& IndexFileKind::Errors() {
  static const fileheader::KindErrors errors = FirstGenerationErrors();
  return errors;
}

Error IndexFileKind::ValidateBody(std::string_view, std::string_view body) {
  // An empty body passes, as does 48 bytes (two entries); 50 leaves a remainder of 2 and is
  // refused.
  if (body.size() % kEntrySize != 0) return Errors().bodyIncomplete;
  return Error();
}

const KindErrors& NodeFileKind::Errors() {
  static const fileheader::KindErrors errors = FirstGenerationErrors();
  return errors;
}

Error NodeFileKind::ValidateBody(std::string_view header, std::string_view body) {
  // The type byte sits at offset 52, right after the signature, so the caller must pass a header
  // at least 53 bytes long.
  auto type = static_cast<uint8_t>(header[kLayout.TypeOffset()]);
  if (type != kLeafNodeType && type != kInternalNodeType) return Errors().typeUnknown;
  // Only leaves have a minimum: 63 bytes fail and 64 pass, while an internal node's body passes
  // here at any length.
  if (type == kLeafNodeType && body.size() < kMinimumLeafBodySize) return Errors().bodyIncomplete;
  return Error();
}

const KindErrors& TreeFileKind::Errors() {
  static const fileheader::KindErrors errors = FirstGenerationErrors("file Body is incomplete");
  return errors;
}

Error TreeFileKind::ValidateBody(std::string_view, std::string_view body) {
  if (body.size() != kBodySize) return Errors().bodyIncomplete;
  return Error();
}

const KindErrors& ListNodeFileKind::Errors() {
  // The two empty errors are never returned by this kind's own ValidateBody, which accepts every
  // body.
  static const fileheader::KindErrors errors{
      .headerIncomplete = Error::New("file is shorter than a node"),
      .signatureInvalid = Error::New("invalid file signature"),
      .versionIncompatible = Error::New("invalid file version"),
      .checksumMismatch = Error::New("invalid body checksum"),
      .typeUnknown = Error(),
      .bodyIncomplete = Error(),
      .checksumLength = Error::New("invalid body checksum"),
  };
  return errors;
}

const KindErrors& JournalFileKind::Errors() {
  static const fileheader::KindErrors errors = FirstGenerationErrors();
  return errors;
}

const KindErrors& LogFileKind::Errors() {
  static const fileheader::KindErrors errors = FirstGenerationErrors();
  return errors;
}

const KindErrors& EventsFileKind::Errors() {
  static const fileheader::KindErrors errors = FirstGenerationErrors();
  return errors;
}

const KindErrors& BatchFileKind::Errors() {
  // The lambda replaces two of the shared texts before the set becomes const.
  static const fileheader::KindErrors errors = [] {
    fileheader::KindErrors e = FirstGenerationErrors();
    e.checksumLength = Error::New("saved checksum must be of correct length");
    e.checksumMismatch = Error::New("checksums must match");
    return e;
  }();
  return errors;
}

}  // namespace korvala::old::storage::datastructures::fileheader
