// The kinds of binary store file: their phrases, header layouts, current versions, error values and
// the checks each adds after the checksum. Each kind's own package builds on one of these.
#pragma once

#include <cstdint>
#include <string_view>

#include "old/binary/file_phrases.hpp"
#include "old/storage/datastructures/fileheader/fileheader.hpp"

namespace korvala::old::storage::datastructures::fileheader {

inline constexpr std::string_view kIndexPhrase = "It can only be attributable to human error.";
inline constexpr std::string_view kListNodePhrase = "Ei gude, wie? Wo machst dann du hie?";
inline constexpr std::string_view kJournalPhrase = "I've just picked up a fault in the AE-35 unit.";
inline constexpr std::string_view kEventsPhrase = binary::kEventsFilePhrase;
inline constexpr std::string_view kLogPhrase = "Write it down first, then do it.";

// Every first-generation kind writes and demands 0.0.0.
inline constexpr version::Version kFirstGenerationVersion{0, 0, 0};

inline constexpr uint8_t kLeafNodeType = 0;
inline constexpr uint8_t kInternalNodeType = 1;

// Index files: ledger chunks and the latest-event files; the body is 24-byte entries.
struct IndexFileKind {
  static constexpr Layout kLayout{kIndexPhrase};
  static constexpr version::Version kCurrentVersion = kFirstGenerationVersion;
  static constexpr size_t kMinimumSize = kLayout.HeaderSize();
  static constexpr size_t kEntrySize = 24;
  static const KindErrors& Errors();
  static Error ValidateBody(std::string_view header, std::string_view body);
};

// B-tree node files: a type byte after the signature; a leaf body holds at least its two pointers.
struct NodeFileKind {
  static constexpr Layout kLayout{kIndexPhrase, 1};
  static constexpr version::Version kCurrentVersion = kFirstGenerationVersion;
  static constexpr size_t kMinimumSize = kLayout.HeaderSize();
  static constexpr size_t kMinimumLeafBodySize = 64;
  static const KindErrors& Errors();
  static Error ValidateBody(std::string_view header, std::string_view body);
};

// B-tree tree files: a body of exactly the branching factor and the root pointer.
struct TreeFileKind {
  static constexpr Layout kLayout{kIndexPhrase};
  static constexpr version::Version kCurrentVersion = kFirstGenerationVersion;
  static constexpr size_t kMinimumSize = kLayout.HeaderSize();
  static constexpr size_t kBodySize = 40;
  static const KindErrors& Errors();
  static Error ValidateBody(std::string_view header, std::string_view body);
};

// Linked-list node files: the body opens with the previous and next pointers, so a file shorter
// than the header and both pointers is refused before anything else is looked at.
struct ListNodeFileKind {
  static constexpr Layout kLayout{kListNodePhrase};
  static constexpr version::Version kCurrentVersion = kFirstGenerationVersion;
  static constexpr size_t kMinimumSize = kLayout.HeaderSize() + 64;
  static const KindErrors& Errors();
  static Error ValidateBody(std::string_view, std::string_view) { return Error(); }
};

// The journal file.
struct JournalFileKind {
  static constexpr Layout kLayout{kJournalPhrase};
  static constexpr version::Version kCurrentVersion = kFirstGenerationVersion;
  static constexpr size_t kMinimumSize = kLayout.HeaderSize();
  static const KindErrors& Errors();
  static Error ValidateBody(std::string_view, std::string_view) { return Error(); }
};

// The write-ahead log's files: the header's checksum covers the fixed prelude after it (its epoch),
// not the records, which carry checksums of their own and are appended without touching the header.
struct LogFileKind {
  static constexpr Layout kLayout{kLogPhrase};
  static constexpr version::Version kCurrentVersion{1, 0, 0};
  static constexpr size_t kMinimumSize = kLayout.HeaderSize();
  static const KindErrors& Errors();
  static Error ValidateBody(std::string_view, std::string_view) { return Error(); }
};

// Events files: NDJSON lines after the header.
struct EventsFileKind {
  static constexpr Layout kLayout{kEventsPhrase};
  static constexpr version::Version kCurrentVersion = kFirstGenerationVersion;
  static constexpr size_t kMinimumSize = kLayout.HeaderSize();
  static const KindErrors& Errors();
  static Error ValidateBody(std::string_view, std::string_view) { return Error(); }
};

// Second-generation batch files: the events files' phrase, version 1.0.0 stored big-endian. They are
// read with VerifyChecksum alone; Validate still works (with the first-generation texts) but no
// reader calls it.
struct BatchFileKind {
  static constexpr Layout kLayout{kEventsPhrase, 0, ByteOrder::kBigEndian};
  static constexpr version::Version kCurrentVersion{1, 0, 0};
  static constexpr size_t kMinimumSize = kLayout.HeaderSize();
  static const KindErrors& Errors();
  static Error ValidateBody(std::string_view, std::string_view) { return Error(); }
};

static_assert(IndexFileKind::kLayout.SignatureSize() == 52 && IndexFileKind::kLayout.HeaderSize() == 90);
static_assert(NodeFileKind::kLayout.VersionOffset() == 53 && NodeFileKind::kLayout.HeaderSize() == 91);
static_assert(TreeFileKind::kLayout.HeaderSize() == 90);
static_assert(ListNodeFileKind::kLayout.SignatureSize() == 45 && ListNodeFileKind::kLayout.HeaderSize() == 83);
static_assert(JournalFileKind::kLayout.SignatureSize() == 55 && JournalFileKind::kLayout.HeaderSize() == 93);
static_assert(EventsFileKind::kLayout.SignatureSize() == 36 && EventsFileKind::kLayout.HeaderSize() == 74);
static_assert(BatchFileKind::kLayout.HeaderSize() == 74);

using IndexFileHeader = BasicFile<IndexFileKind>;
using NodeFileHeader = BasicFile<NodeFileKind>;
using TreeFileHeader = BasicFile<TreeFileKind>;
using ListNodeFileHeader = BasicFile<ListNodeFileKind>;
using JournalFileHeader = BasicFile<JournalFileKind>;
using EventsFileHeader = BasicFile<EventsFileKind>;
using LogFileHeader = BasicFile<LogFileKind>;
using BatchFileHeader = BasicFile<BatchFileKind>;

}  // namespace korvala::old::storage::datastructures::fileheader
