/*
 * Turns a transaction's changes into framed log records in memory and reads such records back;
 * writing and syncing the bytes is left to the caller. Diff supplies the ranges a Record carries,
 * and Frame appends the encoded record to a string that begins with what FileStart returns. Parse
 * walks the frames with ValidAt and hands out raw payloads, which DecodePayload takes apart as a
 * separate step. PayloadSize, EncodePayload and DecodePayload each spell out the payload layout,
 * so a change to it has to be made in all three.
 */
#include "old/storage/modules/journaling/log/log.hpp"

#include <array>
#include <cstring>

#include "old/storage/datastructures/fileheader/kinds.hpp"
#include "old/storage/modules/journaling/journalfile/journalfile.hpp"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace korvala::old::storage::modules::journaling::log {

namespace {

using datastructures::fileheader::LogFileHeader;
using datastructures::fileheader::LogFileKind;

constexpr size_t kPreludeSize = 32;
// A range costs 16 bytes of framing: equal runs shorter than that are written along.
constexpr size_t kMergeGap = 16;

const Error ErrRecordInvalid = Error::New("log record is invalid");

// Shifting byte by byte gives little-endian output whatever the host's byte order is. This one
// appends, while PutU32 overwrites four bytes that must already exist.
void PutU64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}
void PutU32(char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
}
uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  // Without the cast, a byte such as 0x80 would sign-extend where char is signed and set all the
  // upper bits of v.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Entry i is the CRC state after feeding the single byte i: eight steps, each shifting out one bit
// and folding in the reflected CRC-32C polynomial when that bit was 1.
std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}

uint32_t SoftwareCRC(uint32_t crc, std::string_view bytes) {
  static const std::array<uint32_t, 256> table = MakeTable();
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// The target attribute lets this one function use SSE4.2 in a build that does not require it, so
// it may run only after the CPU check in CRC32C. The instruction uses the same polynomial as the
// table, which keeps the results of both paths equal.
__attribute__((target("sse4.2"))) uint32_t HardwareCRC(uint32_t crc, std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n > 0) {
    c32 = _mm_crc32_u8(c32, static_cast<unsigned char>(*p++));
    --n;
  }
  return c32;
}
#endif

// A cursor over untrusted payload bytes.
struct Reader {
  std::string_view rest;
  // Once false it stays false, so a decoder can run on with zeros and empty views and test it at
  // the end.
  bool ok = true;

  uint64_t U64() {
    if (rest.size() < 8) {
      ok = false;
      return 0;
    }
    uint64_t v = GetU64(rest.data());
    rest.remove_prefix(8);
    return v;
  }
  std::string_view Bytes() {
    uint64_t n = U64();
    if (!ok || n > rest.size()) {
      ok = false;
      return {};
    }
    std::string_view v = rest.substr(0, n);
    rest.remove_prefix(n);
    return v;
  }
  std::string Path() {
    std::string_view p = Bytes();
    if (ok && !journalfile::IsSafeRelativePath(p)) ok = false;
    return std::string(p);
  }
  // A count of items that take at least minimum bytes each, so a crafted count cannot make the
  // decoder reserve more than the payload could hold.
  uint64_t Count(size_t minimum) {
    uint64_t n = U64();
    // Dividing instead of multiplying keeps a huge n from overflowing. With 50 bytes left and a
    // minimum of 24, a count of 2 passes and 3 fails.
    if (ok && n > rest.size() / minimum) ok = false;
    return ok ? n : 0;
  }
};

// The epoch goes into the sum although the record header does not store it. It comes from the
// file's prelude, so a record left from an earlier epoch fails even when its own bytes are intact.
// The 20 bytes hold the epoch at 0, the length at 8 and the sequence at 12.
uint32_t RecordCRC(uint64_t epoch, uint32_t length, uint64_t sequence, std::string_view payload) {
  char head[20];
  for (int i = 0; i < 8; ++i) head[i] = static_cast<char>(epoch >> (8 * i));
  PutU32(head + 8, length);
  for (int i = 0; i < 8; ++i) head[12 + i] = static_cast<char>(sequence >> (8 * i));
  uint32_t crc = CRC32C(0xFFFFFFFFu, std::string_view(head, sizeof head));
  return CRC32C(crc, payload) ^ 0xFFFFFFFFu;
}

// Rounds up to a multiple of 8: 202 becomes 208, and 208 stays 208.
size_t Padded(size_t n) { return (n + 7) & ~size_t{7}; }

// The record at offset, if it is a valid one of this epoch with the given sequence (any sequence
// when anySequence); its framed size goes to size.
bool ValidAt(std::string_view bytes, size_t offset, uint64_t epoch, uint64_t sequence, bool anySequence,
             ReadRecord* out, size_t* size) {
  if (offset + kRecordHeaderSize > bytes.size()) return false;
  const char* h = bytes.data() + offset;
  if (GetU32(h) != kRecordMagic) return false;
  const uint32_t length = GetU32(h + 4);
  // The length is not yet covered by a checked CRC, so it is bounded before the payload is cut
  // out. The size check at the top keeps the subtraction from wrapping.
  if (length == 0 || length > bytes.size() - offset - kRecordHeaderSize) return false;
  const uint64_t seq = GetU64(h + 8);
  if (!anySequence && seq != sequence) return false;
  std::string_view payload = bytes.substr(offset + kRecordHeaderSize, length);
  if (GetU32(h + 16) != RecordCRC(epoch, length, seq, payload)) return false;
  if (out != nullptr) {
    out->sequence = seq;
    out->payload = std::string(payload);
  }
  *size = Padded(kRecordHeaderSize + length);
  return true;
}

}  // namespace

uint32_t CRC32C(uint32_t crc, std::string_view bytes) {
#if defined(__x86_64__)
  // Asked once, on the first call. Both paths take and return the raw state without initial value
  // or final xor, so a caller can pass one result on as the next crc.
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  if (hardware) return HardwareCRC(crc, bytes);
#endif
  return SoftwareCRC(crc, bytes);
}

size_t Record::PayloadSize() const {
  // The three counts take 24 bytes. A write adds 24 for its path length, file length and range
  // count, and a range adds 16 for its offset and byte length.
  size_t n = 24;
  for (const std::string& d : madeDirectories) n += 8 + d.size();
  for (const FileWrite& w : writes) {
    n += 24 + w.path.size();
    for (const Range& r : w.ranges) n += 16 + r.bytes.size();
  }
  for (const std::string& r : removals) n += 8 + r.size();
  return n;
}

void Record::EncodePayload(std::string& out) const {
  out.reserve(out.size() + PayloadSize());
  auto bytes = [&](std::string_view b) {
    PutU64(out, b.size());
    out.append(b);
  };
  PutU64(out, madeDirectories.size());
  for (const std::string& d : madeDirectories) bytes(d);
  PutU64(out, writes.size());
  for (const FileWrite& w : writes) {
    bytes(w.path);
    PutU64(out, w.length);
    PutU64(out, w.ranges.size());
    for (const Range& r : w.ranges) {
      PutU64(out, r.offset);
      bytes(r.bytes);
    }
  }
  PutU64(out, removals.size());
  for (const std::string& r : removals) bytes(r);
}

Result<Record> Record::DecodePayload(std::string_view payload) {
  Reader in{payload};
  Record record;
  // The minimum given to Count is the size of an item whose strings and lists are empty: 8 for a
  // path, 24 for a write, 16 for a range.
  uint64_t dirs = in.Count(8);
  for (uint64_t i = 0; in.ok && i < dirs; ++i) record.madeDirectories.push_back(in.Path());
  uint64_t writes = in.Count(24);
  for (uint64_t i = 0; in.ok && i < writes; ++i) {
    FileWrite w;
    w.path = in.Path();
    w.length = in.U64();
    uint64_t ranges = in.Count(16);
    for (uint64_t k = 0; in.ok && k < ranges; ++k) {
      Range r;
      r.offset = in.U64();
      r.bytes = std::string(in.Bytes());
      // A range past the file's new end, or one whose end overflows, describes no file.
      if (r.offset > w.length || r.bytes.size() > w.length - r.offset) in.ok = false;
      w.ranges.push_back(std::move(r));
    }
    record.writes.push_back(std::move(w));
  }
  uint64_t removals = in.Count(8);
  for (uint64_t i = 0; in.ok && i < removals; ++i) record.removals.push_back(in.Path());
  // Leftover bytes are refused too: the payload has to end exactly with the last removal.
  if (!in.ok || !in.rest.empty()) return Unexpected(ErrRecordInvalid);
  return record;
}

// When next is shorter than base, no range tells of the cut; FileWrite's length alone carries the
// truncation.
std::vector<Range> Diff(std::string_view base, std::string_view next) {
  std::vector<Range> ranges;
  const size_t common = std::min(base.size(), next.size());
  size_t at = 0;
  while (at < common) {
    // Words first: most of a file is equal.
    while (at + 8 <= common && std::memcmp(base.data() + at, next.data() + at, 8) == 0) at += 8;
    while (at < common && base[at] == next[at]) ++at;
    if (at >= common) break;
    // The range ends where kMergeGap equal bytes in a row begin, or at the common end.
    size_t j = at, equal = 0;
    for (; j < common; ++j) {
      if (base[j] != next[j]) {
        equal = 0;
      } else if (++equal == kMergeGap) {
        break;
      }
    }
    // Gives the trailing equal bytes back. With differences at 3 and 12 in a long file, the
    // sixteenth equal byte in a row is at 28, so end is 28 + 1 - 16 = 13 and one range of 10 bytes
    // starts at 3. When the scan runs out instead, j is already one past the last byte, hence no +
    // 1.
    const size_t end = j < common ? j + 1 - equal : common - equal;
    ranges.push_back({at, std::string(next.substr(at, end - at))});
    at = end;
  }
  if (next.size() > common) {
    // The appended part joins the last range when fewer than 16 equal bytes lie between them. A
    // change in byte 4095 of a 4096-byte base with "more" appended gives one range of 5 bytes at
    // 4095.
    if (!ranges.empty() && ranges.back().offset + ranges.back().bytes.size() + kMergeGap > common) {
      Range& last = ranges.back();
      last.bytes.append(next.substr(last.offset + last.bytes.size()));
    } else {
      ranges.push_back({common, std::string(next.substr(common))});
    }
  }
  return ranges;
}

// Room for the header is made first and filled last, because the length and CRC are known only
// once the payload is encoded. Padding is counted from start, so out must already be a multiple of
// 8 long for the record to be aligned; FileStart's 4096 bytes are.
void Frame(uint64_t epoch, uint64_t sequence, const Record& record, std::string& out) {
  const size_t start = out.size();
  out.resize(start + kRecordHeaderSize);
  record.EncodePayload(out);
  const size_t length = out.size() - start - kRecordHeaderSize;
  const auto length32 = static_cast<uint32_t>(length);
  // Taken after EncodePayload, which may reallocate out and leave an earlier pointer dangling.
  char* h = out.data() + start;
  PutU32(h, kRecordMagic);
  PutU32(h + 4, length32);
  for (int i = 0; i < 8; ++i) h[8 + i] = static_cast<char>(sequence >> (8 * i));
  PutU32(h + 16, RecordCRC(epoch, length32, sequence, std::string_view(out).substr(start + kRecordHeaderSize)));
  PutU32(h + 20, 0);
  out.resize(start + Padded(out.size() - start), '\0');
}

std::string FileStart(uint64_t epoch) {
  std::string prelude;
  PutU64(prelude, epoch);
  prelude.resize(kPreludeSize, '\0');
  LogFileHeader file;
  file.SetBody(prelude);
  std::string bytes = std::move(file).Bytes();
  bytes.resize(kRecordsOffset, '\0');
  return bytes;
}

Result<Contents> Parse(std::string_view bytes) {
  const size_t headerSize = LogFileHeader::kHeaderSize;
  if (bytes.size() < kRecordsOffset) {
    return Unexpected(Error::New("log file is incomplete"));
  }
  LogFileHeader header(std::string(bytes.substr(0, headerSize + kPreludeSize)));
  if (Error err = header.Validate(LogFileKind::kCurrentVersion)) return Unexpected(err);
  Contents contents;
  contents.epoch = GetU64(bytes.data() + headerSize);
  size_t at = kRecordsOffset;
  uint64_t expected = 0;
  for (;;) {
    ReadRecord record;
    size_t size = 0;
    // The first record may carry any sequence; after it, each has to follow the one before. A gap
    // ends the loop just as a bad CRC does.
    if (!ValidAt(bytes, at, contents.epoch, expected, contents.records.empty(), &record, &size)) break;
    expected = record.sequence + 1;
    contents.records.push_back(std::move(record));
    at += size;
  }
  contents.end = at;
  // Past a torn tail there are only zeros and records of earlier epochs; a valid record of this one
  // means a record in the middle went bad.
  for (size_t probe = at + 8; probe + kRecordHeaderSize <= bytes.size(); probe += 8) {
    // The magic comparison spares a CRC pass at positions where no record can start.
    if (GetU32(bytes.data() + probe) != kRecordMagic) continue;
    size_t size = 0;
    if (ValidAt(bytes, probe, contents.epoch, 0, true, nullptr, &size)) {
      return Unexpected(Errorf("log record at offset {} is corrupt: a valid record follows it at offset {}", at, probe));
    }
  }
  return contents;
}

}  // namespace korvala::old::storage::modules::journaling::log
