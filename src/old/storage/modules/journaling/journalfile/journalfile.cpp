/*
 * Turns transaction records into the bytes of a journal file and back. Encoding runs from
 * EncodeFile through each record down to its intents, all appending to one string. Decoding goes
 * down the same levels, and each level returns the bytes it consumed so that its caller can step
 * to the next item. The two directions mirror each other, so a changed length or order on one side
 * needs the same change on the other and in EncodedSize.
 */
#include "old/storage/modules/journaling/journalfile/journalfile.hpp"

#include "old/fsutils/filepath.hpp"
#include "old/storage/datastructures/encoding/little_endian.hpp"

namespace korvala::old::storage::modules::journaling::journalfile {

namespace encoding = datastructures::encoding;

// Incomplete means a length or a fixed part reaches past the bytes given. Invalid means a negative
// length or a refused path, which more bytes would not cure.
const Error ErrIntentIncomplete = Error::New("intent is incomplete");
const Error ErrIntentInvalid = Error::New("intent is invalid");
const Error ErrTransactionRecordIncomplete = Error::New("transaction record is incomplete");
const Error ErrTransactionRecordInvalid = Error::New("transaction record is invalid");

namespace {

// Reads two lengths at the start of bytes (which holds at least 16 bytes).
std::pair<int64_t, int64_t> TwoLengths(std::string_view bytes) {
  return {encoding::GetInt64LE(bytes.substr(0, 8)), encoding::GetInt64LE(bytes.substr(8, 8))};
}

// Whether a non-negative length fits into the bytes left. Compared as unsigned sizes, so no sum
// of untrusted lengths is ever formed.
bool Fits(int64_t length, size_t left) { return static_cast<uint64_t>(length) <= left; }

}  // namespace

bool IsSafeRelativePath(std::string_view path) {
  // The empty test has to come first: front() on an empty view is undefined.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  // Judged on the cleaned form, so "events/../../x" is refused as "../x", while "..a" passes
  // because only ".." itself or a leading "../" counts as leaving.
  std::string cleaned = fsutils::Clean(path);
  return cleaned != "." && cleaned != ".." && !cleaned.starts_with("../");
}

void WriteIntent::EncodeTo(std::string& out) const {
  encoding::AppendInt64LE(out, static_cast<int64_t>(path.size()));
  encoding::AppendInt64LE(out, static_cast<int64_t>(content.size()));
  out.append(path);
  out.append(content);
}

std::string WriteIntent::Encode() const {
  std::string out;
  out.reserve(EncodedSize());
  EncodeTo(out);
  return out;
}

// Bytes behind the intent are ignored. The fields are assigned only after the last check, so a
// failed call leaves them as they were.
Result<size_t> WriteIntent::Decode(std::string_view bytes) {
  if (bytes.size() < 16) return Unexpected(ErrIntentIncomplete);
  auto [p, c] = TwoLengths(bytes);
  // The sign is tested before Fits, whose unsigned cast would turn -1 into a huge length and
  // report it as incomplete instead of invalid.
  if (p < 0 || c < 0) return Unexpected(ErrIntentInvalid);
  size_t left = bytes.size() - 16;
  if (!Fits(p, left)) return Unexpected(ErrIntentIncomplete);
  // Taking P off what is left avoids the sum P + C. With one byte left, P = 1 fits and leaves 0,
  // so C = INT64_MAX is refused without an overflow.
  left -= static_cast<size_t>(p);
  if (!Fits(c, left)) return Unexpected(ErrIntentIncomplete);
  std::string_view decodedPath = bytes.substr(16, static_cast<size_t>(p));
  if (!IsSafeRelativePath(decodedPath)) return Unexpected(ErrIntentInvalid);
  // Kept as read, not cleaned, so that encoding the intent again gives the same bytes: "./a" stays
  // "./a".
  path.assign(decodedPath);
  content.assign(bytes.substr(16 + static_cast<size_t>(p), static_cast<size_t>(c)));
  return 16 + static_cast<size_t>(p) + static_cast<size_t>(c);
}

void RemoveIntent::EncodeTo(std::string& out) const {
  encoding::AppendInt64LE(out, static_cast<int64_t>(path.size()));
  out.append(path);
}

std::string RemoveIntent::Encode() const {
  std::string out;
  out.reserve(EncodedSize());
  EncodeTo(out);
  return out;
}

// Follows WriteIntent::Decode with a single length in front: "events" consumes 8 + 6 = 14 bytes.
Result<size_t> RemoveIntent::Decode(std::string_view bytes) {
  if (bytes.size() < 8) return Unexpected(ErrIntentIncomplete);
  int64_t p = encoding::GetInt64LE(bytes.substr(0, 8));
  if (p < 0) return Unexpected(ErrIntentInvalid);
  if (!Fits(p, bytes.size() - 8)) return Unexpected(ErrIntentIncomplete);
  std::string_view decodedPath = bytes.substr(8, static_cast<size_t>(p));
  if (!IsSafeRelativePath(decodedPath)) return Unexpected(ErrIntentInvalid);
  path.assign(decodedPath);
  return 8 + static_cast<size_t>(p);
}

// Must agree with what EncodeTo appends, since Encode and EncodeFile reserve by it. The 16 bytes
// are W and R; id is not counted because it is not written.
size_t TransactionRecord::EncodedSize() const {
  size_t size = 16;
  for (const WriteIntent& w : writeIntents) size += w.EncodedSize();
  for (const RemoveIntent& r : removeIntents) size += r.EncodedSize();
  return size;
}

void TransactionRecord::EncodeTo(std::string& out) const {
  // W and R stand in front of the lists, so both are summed before any intent is written. One
  // write of "xy" to "a" gives W = 19 and R = 0.
  size_t w = 0, r = 0;
  for (const WriteIntent& intent : writeIntents) w += intent.EncodedSize();
  for (const RemoveIntent& intent : removeIntents) r += intent.EncodedSize();
  encoding::AppendInt64LE(out, static_cast<int64_t>(w));
  encoding::AppendInt64LE(out, static_cast<int64_t>(r));
  for (const WriteIntent& intent : writeIntents) intent.EncodeTo(out);
  for (const RemoveIntent& intent : removeIntents) intent.EncodeTo(out);
}

std::string TransactionRecord::Encode() const {
  std::string out;
  out.reserve(EncodedSize());
  EncodeTo(out);
  return out;
}

namespace {

// Decodes intents of one kind back to back until the section is used up. A section is exactly W or
// R bytes: an intent that would run past its section's end is incomplete.
template <class Intent>
Error DecodeSection(std::string_view section, std::vector<Intent>& into) {
  size_t consumed = 0;
  // Ends because a decoded intent consumes at least its length fields. An empty section adds
  // nothing and succeeds.
  while (consumed < section.size()) {
    Intent intent;
    auto n = intent.Decode(section.substr(consumed));
    if (!n) {
      // Intent errors become the record's own pair here, so callers of the record decoder need to
      // know only those two.
      return Is(n.error(), ErrIntentIncomplete) ? ErrTransactionRecordIncomplete : ErrTransactionRecordInvalid;
    }
    consumed += *n;
    into.push_back(std::move(intent));
  }
  return Error();
}

}  // namespace

Result<size_t> TransactionRecord::Decode(std::string_view bytes) {
  // DecodeSection appends, so a reused record must start empty. After a failure the lists may hold
  // the intents decoded before it.
  id.clear();
  writeIntents.clear();
  removeIntents.clear();
  if (bytes.size() < 16) return Unexpected(ErrTransactionRecordIncomplete);
  auto [w, r] = TwoLengths(bytes);
  if (w < 0 || r < 0) return Unexpected(ErrTransactionRecordInvalid);
  size_t left = bytes.size() - 16;
  if (!Fits(w, left)) return Unexpected(ErrTransactionRecordIncomplete);
  left -= static_cast<size_t>(w);
  if (!Fits(r, left)) return Unexpected(ErrTransactionRecordIncomplete);
  auto wSize = static_cast<size_t>(w), rSize = static_cast<size_t>(r);
  if (Error err = DecodeSection(bytes.substr(16, wSize), writeIntents)) return Unexpected(err);
  if (Error err = DecodeSection(bytes.substr(16 + wSize, rSize), removeIntents)) return Unexpected(err);
  return 16 + wSize + rSize;
}

std::string NewFileHeader() { return NewFile().Bytes(); }

File NewFile() { return File(); }

// The pointers must not be null and are used only during the call.
File EncodeFile(const std::vector<const TransactionRecord*>& records, std::string buffer) {
  size_t size = kHeaderSize;
  for (const TransactionRecord* record : records) size += record->EncodedSize();
  std::string bytes = std::move(buffer);
  const File header;
  bytes.assign(header.Bytes().data(), header.Bytes().size());  // a copy into the room, not a move over it
  // Has no effect if the room handed in is already large enough; otherwise it grows once here
  // instead of repeatedly during the appends.
  bytes.reserve(size);
  for (const TransactionRecord* record : records) record->EncodeTo(bytes);
  // The header copied in belongs to an empty body, so the checksum is renewed only after the last
  // record is in place.
  File file(std::move(bytes));
  // A journal body never comes back: remembering it would only push out the data files' bodies.
  file.UpdateChecksum(false);
  return file;
}

// All or nothing: an error in a later record also discards the records decoded before it.
Result<std::vector<TransactionRecord>> DecodeTransactions(std::string_view body) {
  std::vector<TransactionRecord> records;
  size_t consumed = 0;
  while (consumed < body.size()) {
    TransactionRecord record;
    auto n = record.Decode(body.substr(consumed));
    if (!n) return Unexpected(Wrapf(n.error(), "failed to decode transactions: {}", n.error()));
    consumed += *n;
    records.push_back(std::move(record));
  }
  return records;
}

Result<crypto::SHA256> ParseBodyChecksum(const File& file) {
  std::string_view field = file.ChecksumField();
  auto digest = crypto::ParseSHA256FromByteSlice(field);
  if (!digest) {
    std::string hex;
    static constexpr char kDigits[] = "0123456789abcdef";
    // The unsigned type keeps both indexes within 0 to 15: the byte 0xa7 becomes "a7", where a
    // negative char would index before the digits.
    for (unsigned char c : field) {
      hex += kDigits[c >> 4];
      hex += kDigits[c & 15];
    }
    return Unexpected(Wrapf(digest.error(), "failed to parse {} as SHA256: {}", hex, digest.error()));
  }
  return *digest;
}

}  // namespace korvala::old::storage::modules::journaling::journalfile
