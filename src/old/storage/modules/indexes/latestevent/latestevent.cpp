/*
 * Keeps the index entry of the newest event in a single file. Update overwrites that file and
 * GetLatestEvent reads and parses it again on each call; the index holds nothing in memory, so
 * what a caller sees depends on its transaction alone. A missing file is a normal state for
 * reading and for Initialize, which makes the directory that later writes go into.
 */
#include "old/storage/modules/indexes/latestevent/latestevent.hpp"

#include "old/storage/modules/indexes/singleentryfile/single_entry_file.hpp"
#include "old/transactions/utils/utils.hpp"

namespace korvala::old::storage::modules::indexes::latestevent {

using transactions::Transaction;
namespace indexfile = singleentryfile::indexfile;

Error Index::Initialize(Transaction& tx) {
  if (Error err = transactions::utils::EnsureDirectoryExists(tx, kDirectory)) {
    return Wrapf(err, "failed to create index directory {}: {}", Quote(std::string(kDirectory)), err);
  }
  std::string path(kFilePath);
  auto info = tx.Stat(path);
  if (!info) {
    if (IsNotExist(info.error())) return Error();
    return Wrapf(info.error(), "failed to stat {}: {}", Quote(path), info.error());
  }
  // Told apart before the read, so that a directory in the file's place gets a message of its own.
  if (info->isDir) return Errorf("a directory exists at {}, but it should be a file", Quote(path));
  auto bytes = tx.ReadFile(path);
  if (!bytes) return Wrapf(bytes.error(), "failed to read index {} for validation: {}", Quote(path), bytes.error());
  indexfile::File file(std::move(*bytes));
  if (Error err = file.Validate(indexfile::CurrentVersion)) {
    return Wrapf(err, "index {} is corrupt: {}", Quote(path), err);
  }
  return Error();
}

Result<std::optional<shared::IndexEntry>> Index::GetLatestEvent(Transaction& tx) const {
  std::string path(kFilePath);
  auto bytes = tx.ReadFile(path);
  if (!bytes) {
    if (IsNotExist(bytes.error())) return std::optional<shared::IndexEntry>();
    return Unexpected(
        Wrapf(bytes.error(), "failed to read latest event index file {}: {}", Quote(path), bytes.error()));
  }
  // A file with a header and no entry parses to nullopt, the same answer as for a missing file.
  auto entry = singleentryfile::Parse(std::move(*bytes));
  if (!entry) {
    return Unexpected(
        Wrapf(entry.error(), "failed to parse latest event index file {}: {}", Quote(path), entry.error()));
  }
  return entry;
}

Error Index::Update(Transaction& tx, std::span<const WriteEventsResult> results) {
  // back() on an empty span is undefined, and the entry already stored must stay.
  if (results.empty()) return Error();
  // Relies on results being in ascending order of ID: of 3, 4 and 5, the entry of 5 is kept.
  return tx.WriteFile(kFilePath, singleentryfile::NewFile(results.back().Entry()));
}

}  // namespace korvala::old::storage::modules::indexes::latestevent
