// Index files that hold at most one entry: the latest event, and the latest event of each pair of
// subject and type. An update replaces the whole file (114 bytes: the 90-byte header and one entry).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "old/shared/index_entry.hpp"
#include "old/storage/datastructures/ledger/indexfile/indexfile.hpp"

namespace korvala::old::storage::modules::indexes::singleentryfile {

namespace indexfile = datastructures::ledger::indexfile;

inline constexpr std::string_view kFileName = "index.kvlx";
inline constexpr size_t kFileSize = indexfile::kHeaderSize + indexfile::kEntrySize;

// The index file's validation with the current version, then at most one entry: "index file
// contains %d entries, but it should contain at most one".
Error Validate(const indexfile::File& file);

// Validate, then exactly one entry: "index file contains no entry, but it should contain one".
// The updates never write a file without its entry; verification refuses one as damage, in every
// check alike, rather than reading it as "no event".
Error ValidateHoldsEntry(const indexfile::File& file);

// The bytes of a file holding entry alone.
std::string NewFile(const shared::IndexEntry& entry);

// The validated file's entry, or nullopt when it holds none.
Result<std::optional<shared::IndexEntry>> Parse(std::string bytes);

}  // namespace korvala::old::storage::modules::indexes::singleentryfile
