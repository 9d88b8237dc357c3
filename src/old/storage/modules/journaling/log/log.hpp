// The write-ahead log: every commit is one appended redo record, synced before the data files are
// touched. A record holds what its transaction changed as byte ranges at absolute offsets with the
// files' new lengths, the directories it made and the paths it removed, so replaying every record
// since the last checkpoint, in order, over files a crash left anywhere between two records (or
// torn inside one) gives the files the last record describes: range writes, truncations, creations
// and removals are all idempotent.
//
// A log file: the store's file header (its own phrase; the checksum covers the prelude after it),
// a prelude holding the file's epoch, and from kRecordsOffset on the records, each 8-byte aligned:
//
//   magic u32 "KVWR" | length u32 (payload bytes, > 0) | sequence u64 | crc u32 | 0 u32 | payload | 0-padding
//
// crc is CRC-32C (standard initial value and final xor) over the epoch, length, sequence and
// payload. A file is written full of zeros ahead of its records and reused after a checkpoint with
// a new epoch, so neither zeros nor records of an earlier use ever validate. A record that fails
// its checks ends the log (a torn tail) unless a valid record follows it, which is corruption.
//
// Payload (integers little-endian u64 unless noted):
//   D count, then each made directory: P path
//   W count, then each written file: P path, new length, R count, then each range: offset, B bytes
//   X count, then each removed path: P path
// Decoding takes untrusted bytes: every length is bounds-checked, and a path that is absolute or
// leaves the data directory makes the record invalid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvala::old::storage::modules::journaling::log {

inline constexpr std::string_view kFileNames[2] = {"journal-0.kvwl", "journal-1.kvwl"};
inline constexpr size_t kRecordsOffset = 4096;
inline constexpr size_t kRecordHeaderSize = 24;
inline constexpr uint32_t kRecordMagic = 0x5257564B;  // "KVWR" little-endian

uint32_t CRC32C(uint32_t crc, std::string_view bytes);

struct Range {
  uint64_t offset = 0;
  std::string bytes;
};

struct FileWrite {
  std::string path;  // relative to the data directory
  uint64_t length = 0;
  std::vector<Range> ranges;
};

struct Record {
  std::vector<std::string> madeDirectories;
  std::vector<FileWrite> writes;
  std::vector<std::string> removals;

  bool IsEmpty() const { return madeDirectories.empty() && writes.empty() && removals.empty(); }
  size_t PayloadSize() const;
  void EncodePayload(std::string& out) const;
  static Result<Record> DecodePayload(std::string_view payload);
};

// The ranges of next that differ from base, at byte granularity: runs of equal bytes shorter than
// a range's own framing are not worth a range of their own and are taken along. Everything past
// base's end differs.
std::vector<Range> Diff(std::string_view base, std::string_view next);

// Appends a framed record (header, payload, padding) to out.
void Frame(uint64_t epoch, uint64_t sequence, const Record& record, std::string& out);

// The file's header and prelude, padded to kRecordsOffset.
std::string FileStart(uint64_t epoch);

struct ReadRecord {
  uint64_t sequence = 0;
  std::string payload;
};
struct Contents {
  uint64_t epoch = 0;
  std::vector<ReadRecord> records;  // consecutive sequences
  size_t end = kRecordsOffset;      // where the next record would go
};

// The valid records of a log file's bytes. Fails when the header is not a log file's, or when a
// record that fails its checks is followed by a valid one.
Result<Contents> Parse(std::string_view bytes);

}  // namespace korvala::old::storage::modules::journaling::log
