/*
 * Checks the header's size, signature and version in that order, so that a file shorter than the
 * header is turned away before its fields are looked at.
 */
#include "old/storage/modules/repositories/eventsrepository/eventsfile/eventsfile.hpp"

namespace korvala::old::storage::modules::repositories::eventsrepository::eventsfile {

Error File::ValidateHeader(const datastructures::version::Version& expected) const {
  if (file_.Size() < kHeaderSize) return FileErrors().headerIncomplete;
  if (!file_.HasValidSignature()) return FileErrors().signatureInvalid;
  if (!file_.ParseVersion().IsEqualTo(expected)) return FileErrors().versionIncompatible;
  return Error();
}

}  // namespace korvala::old::storage::modules::repositories::eventsrepository::eventsfile
