/*
 * Builds, checks and reads index files of no more than one entry. Parse and ValidateHoldsEntry
 * both go through Validate first, so the body is looked into only after the file as a whole has
 * passed.
 */
#include "old/storage/modules/indexes/singleentryfile/single_entry_file.hpp"

namespace korvala::old::storage::modules::indexes::singleentryfile {

Error Validate(const indexfile::File& file) {
  if (Error err = file.Validate(indexfile::CurrentVersion)) return err;
  size_t count = file.Body().EntriesCount();
  if (count > 1) return Errorf("index file contains {} entries, but it should contain at most one", count);
  return Error();
}

Error ValidateHoldsEntry(const indexfile::File& file) {
  if (Error err = Validate(file)) return err;
  if (file.Body().EntriesCount() == 0) return Error::New("index file contains no entry, but it should contain one");
  return Error();
}

std::string NewFile(const shared::IndexEntry& entry) {
  indexfile::File file;
  file.AppendEntry(entry);
  return std::move(file).Bytes();
}

Result<std::optional<shared::IndexEntry>> Parse(std::string bytes) {
  indexfile::File file(std::move(bytes));
  if (Error err = Validate(file)) return Unexpected(err);
  // A valid file without an entry is a success with nullopt here, while ValidateHoldsEntry rejects
  // the same bytes.
  if (file.Body().EntriesCount() == 0) return std::optional<shared::IndexEntry>();
  return std::optional<shared::IndexEntry>(file.Body().Entry(0));
}

}  // namespace korvala::old::storage::modules::indexes::singleentryfile
