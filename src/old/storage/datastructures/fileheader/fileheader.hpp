// The header every binary store file opens with: the signature "kvla\r\n" + phrase + "\r\n" + 0x1A,
// for B-tree node files a node-type byte, a version of three 16-bit numbers and the raw SHA-256 of
// the body. The layout is one template; each kind of file supplies its constants, its error values
// and its own body checks (see kinds.hpp).
//
// Every accessor is total: on a file shorter than its header the views are clipped and the parsed
// fields read as zero, so decoding crafted bytes never reads out of bounds. Validate before trusting
// anything else.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.hpp"
#include "old/binary/file_phrases.hpp"
#include "old/crypto/sha256.hpp"
#include "old/storage/datastructures/encoding/little_endian.hpp"
#include "old/storage/datastructures/version/version.hpp"

namespace korvala::old::storage::datastructures::fileheader {

inline constexpr std::string_view kSignatureWord = binary::kSignatureWord;
inline constexpr std::string_view kPhraseEnd = "\r\n";
inline constexpr char kEndOfSignature = 0x1A;
inline constexpr size_t kVersionSize = 6;
inline constexpr size_t kChecksumSize = 32;

enum class ByteOrder { kLittleEndian, kBigEndian };

// Where the fields of one kind's header lie.
struct Layout {
  std::string_view phrase;  // without its closing CR LF
  size_t typeSize = 0;      // 1 for B-tree node files, else 0
  ByteOrder versionOrder = ByteOrder::kLittleEndian;

  constexpr size_t SignatureSize() const { return kSignatureWord.size() + phrase.size() + kPhraseEnd.size() + 1; }
  constexpr size_t TypeOffset() const { return SignatureSize(); }
  constexpr size_t VersionOffset() const { return SignatureSize() + typeSize; }
  constexpr size_t ChecksumOffset() const { return VersionOffset() + kVersionSize; }
  constexpr size_t HeaderSize() const { return ChecksumOffset() + kChecksumSize; }
};

// The fixed error values of one kind; a kind leaves unused ones null.
struct KindErrors {
  Error headerIncomplete;     // shorter than the kind's minimum size
  Error signatureInvalid;
  Error versionIncompatible;
  Error checksumMismatch;
  Error typeUnknown;          // node-type byte other than 0 or 1
  Error bodyIncomplete;       // the kind's body-length rule
  Error checksumLength;       // checksum-only kinds: the stored checksum is not 32 bytes
};

// What a kind of file supplies.
template <class K>
concept Kind = requires(std::string_view header, std::string_view body) {
  { K::kLayout } -> std::convertible_to<Layout>;
  { K::kCurrentVersion } -> std::convertible_to<version::Version>;
  { K::kMinimumSize } -> std::convertible_to<size_t>;  // checked first; at least the header size
  { K::Errors() } -> std::same_as<const KindErrors&>;
  // Checks after the checksum has passed; header is complete.
  { K::ValidateBody(header, body) } -> std::same_as<Error>;
};

// The SHA-256 of a body. Large bodies the store wrote or extended lately are remembered with the
// hash state at their end, so that checking one of them again costs a comparison, and extending
// one hashes only the new bytes: a file appended to a thousand times is not hashed a thousand
// times over. remember: keep this body (a write); checks only look.
utils::cryptoutils::Digest BodyDigest(std::string_view body, bool remember);

// A whole file held as a buffer that nobody changes, shared by its writer, the journal and readers.
using SharedBytes = std::shared_ptr<const std::string>;

// Remembers the body of such a file (its bytes from offset on) with the hash state at its end and
// its digest, without copying or hashing it: its writer made both. Later checks of the same bytes
// find it as BodyDigest's remembered bodies are found, and SharedBodyState finds it by the buffer.
void AdoptSharedBody(SharedBytes file, size_t offset, utils::cryptoutils::SHA256State state,
                     const utils::cryptoutils::Digest& digest);
// The digest of the body of exactly this buffer (not of another with the same bytes), if it is
// remembered.
std::optional<utils::cryptoutils::Digest> SharedBodyDigest(const std::string* file, size_t offset);
// The digest of the file's body from offset on, found by the buffer, or as BodyDigest finds a
// remembered body. remember: the file is adopted with it (a writer's, to be extended next).
utils::cryptoutils::Digest CheckedSharedBodyDigest(SharedBytes file, size_t offset, bool remember);
// The hash state at the end of the body, found by the buffer, else continued from the longest
// remembered body it begins with, else hashed whole.
utils::cryptoutils::SHA256State SharedBodyStateFor(const std::string* file, size_t offset);
// As SharedBodyStateFor, for a writer that replaces the file by an extension of it: the buffer is
// forgotten, its state handed over instead of copied, so that old versions crowd out no file's
// latest one. Only a commit that fails reads that buffer again, and then hashes it.
utils::cryptoutils::SHA256State TakeSharedBodyState(const std::string* file, size_t offset);
// Room for a file of at least capacity bytes, empty. Made from what an extended file that nobody
// holds any more left, when there is such: a commit makes a copy of every tail it extends, and a
// fresh allocation of that size went to the allocator's central lists and to new pages each time.
std::string TakeRoom(size_t capacity);
// bytes as a buffer that nobody changes; once its last holder lets it go, its room is kept for a
// later TakeRoom (a bounded number of rooms, of at least kRecycledRoom bytes).
inline constexpr size_t kRecycledRoom = 32 * 1024;
SharedBytes ShareRecycled(std::string bytes);
// For tests: the rooms kept now, and letting them all go.
size_t RecycledRooms();
void ForgetRecycledRooms();

// Files of one content extended by the same bytes (a leaf subject's ledgers, which hold the same
// entries) come out as one buffer: the extension made for the first is handed to the next, found by
// its buffer, or by equal bytes (then compared whole, once: afterwards both hold the one buffer).
// Null when no such extension was made lately.
SharedBytes FindSharedExtension(const SharedBytes& file, std::string_view more, size_t headerSize);
void RememberSharedExtension(SharedBytes file, std::string more, SharedBytes extended);

namespace detail {

// What BodyDigest remembers: at most maxEntries bodies of at most maxBytes together, those unused
// longest dropped first, and a few versions of bodies that begin alike. A body is only ever matched
// byte for byte.
class BodyMemo {
 public:
  BodyMemo(size_t maxEntries, size_t maxBytes);
  ~BodyMemo();
  BodyMemo(const BodyMemo&) = delete;
  BodyMemo& operator=(const BodyMemo&) = delete;

  utils::cryptoutils::Digest Sum(std::string_view body, bool remember);
  // See AdoptSharedBody and SharedBodyState.
  void Adopt(SharedBytes file, size_t offset, utils::cryptoutils::SHA256State state,
             const utils::cryptoutils::Digest& digest);
  std::optional<utils::cryptoutils::Digest> DigestOf(const std::string* file, size_t offset) const;
  utils::cryptoutils::Digest Check(SharedBytes file, size_t offset, bool remember);
  utils::cryptoutils::SHA256State StateFor(const std::string* file, size_t offset) const;
  utils::cryptoutils::SHA256State TakeState(const std::string* file, size_t offset);
  size_t Entries() const;
  size_t Bytes() const;

 private:
  struct Entry {
    uint64_t key = 0;
    // The body is owner's bytes from offset on: a copy of its own, or an adopted file's buffer.
    SharedBytes owner;
    size_t offset = 0;
    bool adopted = false;
    utils::cryptoutils::SHA256State state;  // at the end of the body
    utils::cryptoutils::Digest digest{};
    mutable std::atomic<uint64_t> used{0};

    std::string_view Body() const { return std::string_view(*owner).substr(offset); }
  };
  using Entries_ = std::unordered_multimap<uint64_t, std::unique_ptr<Entry>>;
  // Makes room for a body of size under key and takes the entry in.
  void InsertLocked(std::unique_ptr<Entry> entry);
  void EraseLocked(Entries_::iterator it);
  void EvictLocked();
  const Entry* AdoptedLocked(const std::string* file, size_t offset) const;
  // The longest remembered body that body begins with; null when none.
  const Entry* LongestPrefixLocked(uint64_t key, std::string_view body) const;

  const size_t maxEntries_;
  const size_t maxBytes_;
  mutable std::shared_mutex mu_;
  Entries_ byPrefix_;  // by the first bytes
  std::unordered_map<const std::string*, Entry*> byOwner_;  // the adopted ones, by their buffer
  size_t bytes_ = 0;
  mutable std::atomic<uint64_t> clock_{0};
};

}  // namespace detail

// SHA-256 of no bytes: the checksum of an empty body.
const crypto::SHA256& EmptyBodyChecksum();

// Whether bytes begin with the signature of the layout (false when shorter).
bool HasSignature(const Layout& layout, std::string_view bytes);
// Writes the signature of the layout at out (SignatureSize() bytes).
void PutSignature(const Layout& layout, char* out);

// The whole file, header and body, owned by this value.
template <Kind K>
class BasicFile {
 public:
  static constexpr Layout kLayout = K::kLayout;
  static constexpr size_t kSignatureSize = kLayout.SignatureSize();
  static constexpr size_t kHeaderSize = kLayout.HeaderSize();
  static constexpr bool kHasType = kLayout.typeSize == 1;

  // A fresh header with an empty body: signature, current version, checksum of no bytes.
  BasicFile() : bytes_(kHeaderSize, '\0') {
    PutSignature(kLayout, bytes_.data());
    SetVersion(K::kCurrentVersion);
    SetChecksum(EmptyBodyChecksum());
  }
  // Takes the bytes of a file as they are; nothing is checked until Validate.
  explicit BasicFile(std::string bytes) : bytes_(std::move(bytes)) {}

  // A fresh header with the given node-type byte.
  static BasicFile WithType(uint8_t type)
    requires kHasType
  {
    BasicFile f;
    f.SetFileType(type);
    return f;
  }

  const std::string& Bytes() const& { return bytes_; }
  std::string Bytes() && { return std::move(bytes_); }
  size_t Size() const { return bytes_.size(); }

  // The first header-size bytes (fewer when the file is shorter).
  std::string_view Header() const { return View().substr(0, kHeaderSize); }
  // The bytes after the header; empty when the file is no longer than its header.
  std::string_view Body() const { return bytes_.size() > kHeaderSize ? View().substr(kHeaderSize) : std::string_view(); }

  std::string_view FileSignature() const { return View().substr(0, kSignatureSize); }
  bool HasValidSignature() const { return HasSignature(kLayout, bytes_); }
  void SetSignature() {
    EnsureHeader();
    PutSignature(kLayout, bytes_.data());
  }

  // Node files only: the type byte (0 when the file is too short to hold it).
  uint8_t FileType() const
    requires kHasType
  {
    return bytes_.size() > kLayout.TypeOffset() ? static_cast<uint8_t>(bytes_[kLayout.TypeOffset()]) : 0;
  }
  // The type byte lies outside the checksum: changing it leaves the checksum valid.
  void SetFileType(uint8_t type)
    requires kHasType
  {
    EnsureHeader();
    bytes_[kLayout.TypeOffset()] = static_cast<char>(type);
  }

  // The stored version (0.0.0 when the file is too short to hold it).
  version::Version ParseVersion() const { return VersionOf(bytes_); }
  void SetVersion(const version::Version& v) {
    EnsureHeader();
    char* out = bytes_.data() + kLayout.VersionOffset();
    auto put = kLayout.versionOrder == ByteOrder::kLittleEndian ? &encoding::PutUint16LE : &encoding::PutUint16BE;
    put(out, v.major);
    put(out + 2, v.minor);
    put(out + 4, v.patch);
  }

  // The stored checksum field (clipped when the file is short).
  std::string_view ChecksumField() const {
    return bytes_.size() > kLayout.ChecksumOffset() ? View().substr(kLayout.ChecksumOffset(), kChecksumSize)
                                                    : std::string_view();
  }
  // The stored checksum as a digest (all zeros when the field is incomplete).
  crypto::SHA256 ParseChecksum() const {
    auto parsed = crypto::ParseSHA256FromByteSlice(ChecksumField());
    return parsed ? *parsed : crypto::SHA256();
  }
  void SetChecksum(const crypto::SHA256& digest) {
    EnsureHeader();
    std::memcpy(bytes_.data() + kLayout.ChecksumOffset(), digest.Raw().data(), kChecksumSize);
  }
  // Writes the digest of the current body into the checksum field. remember: the body is likely to
  // be checked or extended again (a data file's), so BodyDigest keeps it.
  void UpdateChecksum(bool remember = true) { SetChecksum(crypto::SHA256(BodyDigest(Body(), remember))); }

  // Replaces the body and rewrites the checksum. A replaced body is not remembered: the large ones
  // (the journal's) never come back.
  void SetBody(std::string_view body) {
    EnsureHeader();
    bytes_.resize(kHeaderSize);
    bytes_.append(body);
    SetChecksum(crypto::SHA256(BodyDigest(Body(), false)));
  }
  // Extends the body and rewrites the checksum over the whole new body.
  void AppendToBody(std::string_view more) {
    EnsureHeader();
    bytes_.append(more);
    UpdateChecksum();
  }

  // For kinds that edit their body in place (then UpdateChecksum). Keep the header's length.
  std::string& MutableBytes() {
    EnsureHeader();
    return bytes_;
  }

  // The checks of the first-generation kinds, in order; the first failure decides. Only reads.
  Error Validate(const version::Version& expected) const {
    return ValidateBytes(bytes_, expected, [&](std::string_view body) { return BodyDigest(body, false); });
  }

  // Validate for a file held as a shared buffer. A body this process sealed (ExtendShared), or a
  // writer checked this way before, is found by its buffer and neither hashed nor compared again.
  // remember: a writer's check, after which the buffer is found so.
  static Error ValidateShared(const SharedBytes& file, const version::Version& expected, bool remember) {
    return ValidateBytes(*file, expected,
                         [&](std::string_view) { return CheckedSharedBodyDigest(file, kHeaderSize, remember); });
  }

  // A valid file extended by more at the end of its body and sealed, as a new shared buffer with
  // room for reserve bytes: the same bytes as AppendToBody on a copy, but when the hash state at the
  // old body's end is remembered, only the new bytes are hashed. The new body is remembered so too.
  // alike: other files often hold the same bytes and are extended alike (FindSharedExtension).
  static SharedBytes ExtendShared(const SharedBytes& file, std::string_view more, size_t reserve, bool alike = false) {
    if (alike && file->size() >= kHeaderSize) {
      if (SharedBytes known = FindSharedExtension(file, more, kHeaderSize)) return known;
    }
    std::string bytes = TakeRoom(std::max(reserve, file->size() + more.size()));
    bytes.append(*file);
    if (bytes.size() < kHeaderSize) bytes.resize(kHeaderSize, '\0');
    std::optional<utils::cryptoutils::SHA256State> state;
    if (file->size() >= kHeaderSize) {
      // The buffer of files alike may be another file's too, to be checked next: it stays known.
      state = alike ? SharedBodyStateFor(file.get(), kHeaderSize) : TakeSharedBodyState(file.get(), kHeaderSize);
    } else {
      state.emplace();
      state->Add(std::string_view(bytes).substr(kHeaderSize));
    }
    bytes.append(more);
    state->Add(more);
    const utils::cryptoutils::Digest digest = state->Sum();
    std::memcpy(bytes.data() + kLayout.ChecksumOffset(), digest.data(), kChecksumSize);
    SharedBytes extended = ShareRecycled(std::move(bytes));
    AdoptSharedBody(extended, kHeaderSize, std::move(*state), digest);
    if (alike && file->size() >= kHeaderSize) RememberSharedExtension(file, std::string(more), extended);
    return extended;
  }

  // Checksum-only verification (the second-generation batch files): neither signature nor version
  // is looked at.
  Error VerifyChecksum() const {
    const KindErrors& errors = K::Errors();
    if (ChecksumField().size() != kChecksumSize) return errors.checksumLength;
    if (!ChecksumMatches()) return errors.checksumMismatch;
    return Error();
  }

 private:
  std::string_view View() const { return bytes_; }
  static version::Version VersionOf(std::string_view bytes) {
    if (bytes.size() < kLayout.VersionOffset() + kVersionSize) return {};
    std::string_view v = bytes.substr(kLayout.VersionOffset(), kVersionSize);
    auto get = kLayout.versionOrder == ByteOrder::kLittleEndian ? &encoding::GetUint16LE : &encoding::GetUint16BE;
    return {get(v.substr(0)), get(v.substr(2)), get(v.substr(4))};
  }
  // The checks of Validate, in order, over bytes, with the body's digest from digestOf.
  template <class DigestOf>
  static Error ValidateBytes(std::string_view bytes, const version::Version& expected, DigestOf&& digestOf) {
    const KindErrors& errors = K::Errors();
    if (bytes.size() < std::max<size_t>(K::kMinimumSize, kHeaderSize)) return errors.headerIncomplete;
    if (!HasSignature(kLayout, bytes)) return errors.signatureInvalid;
    if (!VersionOf(bytes).IsEqualTo(expected)) return errors.versionIncompatible;
    const std::string_view header = bytes.substr(0, kHeaderSize);
    const std::string_view body = bytes.substr(kHeaderSize);
    const utils::cryptoutils::Digest digest = digestOf(body);
    if (std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()) !=
        header.substr(kLayout.ChecksumOffset(), kChecksumSize)) {
      return errors.checksumMismatch;
    }
    return K::ValidateBody(header, body);
  }
  bool ChecksumMatches() const {
    const utils::cryptoutils::Digest digest = BodyDigest(Body(), false);
    return std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()) == ChecksumField();
  }
  // Setters on a file shorter than its header first pad it with zero bytes.
  void EnsureHeader() {
    if (bytes_.size() < kHeaderSize) bytes_.resize(kHeaderSize, '\0');
  }

  std::string bytes_;
};

}  // namespace korvala::old::storage::datastructures::fileheader
