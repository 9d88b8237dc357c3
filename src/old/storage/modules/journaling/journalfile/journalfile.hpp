// The journal file: a journal header followed by the transactions promised but perhaps not yet
// performed, each with the complete new content of every file it writes and the path of every file
// or directory it removes. Integers are signed 64-bit little-endian.
//
//   record       := W R write-intent* remove-intent*   (W, R: byte lengths of the two lists)
//   write-intent := P C path content                    (P, C: byte lengths)
//   remove-intent:= P path
//
// Decoding takes untrusted bytes: every length is bounds-checked without overflow, and a path that
// is absolute or leaves the data directory makes the intent invalid, so a tampered journal cannot
// write or remove anything outside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "old/crypto/sha256.hpp"
#include "old/storage/datastructures/fileheader/kinds.hpp"

namespace korvala::old::storage::modules::journaling::journalfile {

extern const Error ErrIntentIncomplete;             // "intent is incomplete"
extern const Error ErrIntentInvalid;                // "intent is invalid"
extern const Error ErrTransactionRecordIncomplete;  // "transaction record is incomplete"
extern const Error ErrTransactionRecordInvalid;     // "transaction record is invalid"

inline constexpr std::string_view kFileName = "journal.kvlj";

struct WriteIntent {
  std::string path;     // relative to the data directory
  std::string content;  // the complete new content of the file

  size_t EncodedSize() const { return 16 + path.size() + content.size(); }
  void EncodeTo(std::string& out) const;
  std::string Encode() const;
  // Decodes one intent from the start of bytes; returns the bytes consumed.
  Result<size_t> Decode(std::string_view bytes);
};

struct RemoveIntent {
  std::string path;  // a file or a directory, removed with everything below it

  size_t EncodedSize() const { return 8 + path.size(); }
  void EncodeTo(std::string& out) const;
  std::string Encode() const;
  Result<size_t> Decode(std::string_view bytes);
};

struct TransactionRecord {
  std::string id;  // given by the journal; not stored, so empty after decoding
  std::vector<WriteIntent> writeIntents;
  std::vector<RemoveIntent> removeIntents;

  size_t EncodedSize() const;
  void EncodeTo(std::string& out) const;
  std::string Encode() const;
  Result<size_t> Decode(std::string_view bytes);
};

using File = datastructures::fileheader::JournalFileHeader;
inline constexpr size_t kHeaderSize = File::kHeaderSize;
inline constexpr datastructures::version::Version kCurrentVersion =
    datastructures::fileheader::JournalFileKind::kCurrentVersion;

// A fresh header (93 bytes) and a file of that header alone.
std::string NewFileHeader();
File NewFile();

// The whole file for the given records, in the given order, with its checksum. The file is built
// in buffer's room (its content is dropped): a caller that hands the bytes back for the next call
// writes into memory already mapped instead of faulting fresh pages in for every file.
File EncodeFile(const std::vector<const TransactionRecord*>& records, std::string buffer = {});

// All records of a body in file order; an empty body gives none.
Result<std::vector<TransactionRecord>> DecodeTransactions(std::string_view body);

// The stored body checksum; a field that is not 32 bytes long fails.
Result<crypto::SHA256> ParseBodyChecksum(const File& file);

// Whether path may appear in a journal: relative, without NUL bytes, and naming something strictly
// inside the data directory once "." and ".." are resolved.
bool IsSafeRelativePath(std::string_view path);

}  // namespace korvala::old::storage::modules::journaling::journalfile
