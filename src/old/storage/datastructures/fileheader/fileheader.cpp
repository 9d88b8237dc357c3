#include "old/storage/datastructures/fileheader/fileheader.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace korvala::old::storage::datastructures::fileheader {

namespace cu = utils::cryptoutils;

namespace {

// Smaller bodies hash faster than they compare and copy; larger ones are rare (the journal's) and
// would crowd out the rest.
constexpr size_t kSmallestRemembered = 4096;
constexpr size_t kLargestRemembered = 512 * 1024;
// Bodies are found by their first bytes: every body that extends another begins with its bytes.
constexpr size_t kPrefix = 64;
// Compared before the whole body: most bodies that are not a prefix differ here.
constexpr size_t kEdge = 32;
// Versions of bodies that begin alike kept at once (a file's latest ones, or files of one content).
constexpr size_t kPerKey = 4;

uint64_t PrefixKey(std::string_view body) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (size_t i = 0; i < kPrefix; ++i) {
    h ^= static_cast<unsigned char>(body[i]);
    h *= 1099511628211ull;
  }
  return h;
}

bool SameEdges(std::string_view known, std::string_view body) {
  if (known.empty()) return false;
  const size_t n = std::min(kEdge, known.size());
  return std::memcmp(known.data(), body.data(), n) == 0 &&
         std::memcmp(known.data() + known.size() - n, body.data() + known.size() - n, n) == 0;
}

}  // namespace

namespace detail {

BodyMemo::BodyMemo(size_t maxEntries, size_t maxBytes) : maxEntries_(std::max<size_t>(maxEntries, 1)), maxBytes_(maxBytes) {}

BodyMemo::~BodyMemo() = default;

const BodyMemo::Entry* BodyMemo::LongestPrefixLocked(uint64_t key, std::string_view body) const {
  // The longest known body this one begins with: candidates are compared longest first, so
  // that older versions of the same file, which it also begins with, cost no comparison.
  const Entry* candidates[kPerKey + 1];
  size_t n = 0;
  for (auto [it, end] = byPrefix_.equal_range(key); it != end && n < std::size(candidates); ++it) {
    const Entry& e = *it->second;
    if (e.Body().size() <= body.size() && SameEdges(e.Body(), body)) candidates[n++] = &e;
  }
  std::sort(candidates, candidates + n,
            [](const Entry* a, const Entry* b) { return a->Body().size() > b->Body().size(); });
  for (size_t i = 0; i < n; ++i) {
    const std::string_view known = candidates[i]->Body();
    if (std::memcmp(known.data(), body.data(), known.size()) == 0) {
      candidates[i]->used.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return candidates[i];
    }
  }
  return nullptr;
}

cu::Digest BodyMemo::Sum(std::string_view body, bool remember) {
  if (body.size() < kSmallestRemembered) return cu::Sum256(body);
  const uint64_t key = PrefixKey(body);
  std::optional<cu::SHA256State> state;  // at the end of the body this one extends
  size_t from = 0;
  {
    // Readers of many files check side by side; only a write takes the lock alone.
    std::shared_lock lock(mu_);
    if (const Entry* best = LongestPrefixLocked(key, body)) {
      if (best->Body().size() == body.size()) return best->digest;
      state = best->state;
      from = best->Body().size();
    }
  }
  // A check of a body nothing is known of (most files a read visits) hashes as it always did.
  if (!state && (!remember || body.size() > kLargestRemembered)) return cu::Sum256(body);
  if (!state) state.emplace();
  state->Add(body.substr(from));
  const cu::Digest digest = state->Sum();
  if (!remember || body.size() > kLargestRemembered || body.size() > maxBytes_) return digest;

  auto owned = std::make_unique<Entry>();
  owned->key = key;
  owned->owner = std::make_shared<const std::string>(body);
  owned->state = std::move(*state);
  owned->digest = digest;
  std::unique_lock lock(mu_);
  InsertLocked(std::move(owned));
  return digest;
}

void BodyMemo::Adopt(SharedBytes file, size_t offset, cu::SHA256State state, const cu::Digest& digest) {
  if (file == nullptr || offset > file->size()) return;
  const size_t size = file->size() - offset;
  if (size < kSmallestRemembered || size > kLargestRemembered || size > maxBytes_) return;
  auto owned = std::make_unique<Entry>();
  owned->key = PrefixKey(std::string_view(*file).substr(offset));
  owned->owner = std::move(file);
  owned->offset = offset;
  owned->adopted = true;
  owned->state = std::move(state);
  owned->digest = digest;
  std::unique_lock lock(mu_);
  if (byOwner_.contains(owned->owner.get())) return;
  InsertLocked(std::move(owned));
}

cu::SHA256State BodyMemo::StateFor(const std::string* file, size_t offset) const {
  const std::string_view body = std::string_view(*file).substr(std::min(offset, file->size()));
  std::optional<cu::SHA256State> state;
  size_t from = 0;
  {
    std::shared_lock lock(mu_);
    if (const Entry* e = AdoptedLocked(file, offset)) return e->state;
    if (body.size() >= kSmallestRemembered) {
      if (const Entry* best = LongestPrefixLocked(PrefixKey(body), body)) {
        state = best->state;
        from = best->Body().size();
      }
    }
  }
  if (!state) state.emplace();
  state->Add(body.substr(from));
  return std::move(*state);
}

cu::SHA256State BodyMemo::TakeState(const std::string* file, size_t offset) {
  {
    std::unique_lock lock(mu_);
    if (auto it = byOwner_.find(file); it != byOwner_.end() && it->second->offset == offset) {
      cu::SHA256State state = std::move(it->second->state);
      const uint64_t key = it->second->key;
      for (auto [at, end] = byPrefix_.equal_range(key); at != end; ++at) {
        if (at->second.get() == it->second) {
          EraseLocked(at);
          break;
        }
      }
      return state;
    }
  }
  return StateFor(file, offset);
}

cu::Digest BodyMemo::Check(SharedBytes file, size_t offset, bool remember) {
  const std::string_view body = std::string_view(*file).substr(std::min(offset, file->size()));
  if (std::optional<cu::Digest> known = DigestOf(file.get(), offset)) return *known;
  // A reader's buffer is checked as any body is; only a writer's stays for its next extension.
  if (!remember || body.size() < kSmallestRemembered) return Sum(body, false);
  cu::SHA256State state = StateFor(file.get(), offset);
  const cu::Digest digest = state.Sum();
  Adopt(std::move(file), offset, std::move(state), digest);
  return digest;
}

void BodyMemo::InsertLocked(std::unique_ptr<Entry> owned) {
  // The body it extends stays: files of the same content (the ledgers of a subject and of its
  // parents hold the same entries while one subject is written) each extend it in turn. Older
  // versions under the same first bytes go first, then those unused longest.
  const uint64_t key = owned->key;
  const size_t size = owned->Body().size();
  size_t sameKey = 0;
  auto oldestOfKey = byPrefix_.end();
  for (auto [it, end] = byPrefix_.equal_range(key); it != end; ++it) {
    ++sameKey;
    if (oldestOfKey == byPrefix_.end() ||
        it->second->used.load(std::memory_order_relaxed) < oldestOfKey->second->used.load(std::memory_order_relaxed)) {
      oldestOfKey = it;
    }
  }
  if (sameKey >= kPerKey) EraseLocked(oldestOfKey);
  while (!byPrefix_.empty() && (byPrefix_.size() >= maxEntries_ || bytes_ + size > maxBytes_)) EvictLocked();
  Entry* e = owned.get();
  e->used.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  byPrefix_.emplace(key, std::move(owned));
  if (e->adopted) byOwner_.emplace(e->owner.get(), e);
  bytes_ += size;
}

void BodyMemo::EraseLocked(Entries_::iterator it) {
  const Entry& e = *it->second;
  if (e.adopted) byOwner_.erase(e.owner.get());
  bytes_ -= e.Body().size();
  byPrefix_.erase(it);
}

void BodyMemo::EvictLocked() {
  // The eighth unused longest goes at once (at least one entry): finding the oldest takes a scan of
  // every entry, and a full memo (a restore, writes over many subjects) would pay one per insert.
  std::vector<std::pair<uint64_t, Entries_::iterator>> ages;
  ages.reserve(byPrefix_.size());
  for (auto it = byPrefix_.begin(); it != byPrefix_.end(); ++it) {
    ages.emplace_back(it->second->used.load(std::memory_order_relaxed), it);
  }
  const size_t n = std::max<size_t>(1, ages.size() / 8);
  std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(n - 1), ages.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < n; ++i) EraseLocked(ages[i].second);
}

const BodyMemo::Entry* BodyMemo::AdoptedLocked(const std::string* file, size_t offset) const {
  // The entry holds the buffer, so while it is here no other buffer can have its address.
  auto it = byOwner_.find(file);
  if (it == byOwner_.end() || it->second->offset != offset) return nullptr;
  it->second->used.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return it->second;
}

std::optional<cu::Digest> BodyMemo::DigestOf(const std::string* file, size_t offset) const {
  std::shared_lock lock(mu_);
  if (const Entry* e = AdoptedLocked(file, offset)) return e->digest;
  return std::nullopt;
}

size_t BodyMemo::Entries() const {
  std::shared_lock lock(mu_);
  return byPrefix_.size();
}

size_t BodyMemo::Bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

}  // namespace detail

namespace {

detail::BodyMemo& Memo() {
  // The latest chunks of a few hundred subjects written side by side, in a bound that leaves a
  // reading server's memory to its readers; never destroyed: files may be checked during exit.
  static auto* memo = new detail::BodyMemo(4096, 16 * 1024 * 1024);
  return *memo;
}

}  // namespace

cu::Digest BodyDigest(std::string_view body, bool remember) { return Memo().Sum(body, remember); }

void AdoptSharedBody(SharedBytes file, size_t offset, cu::SHA256State state, const cu::Digest& digest) {
  Memo().Adopt(std::move(file), offset, std::move(state), digest);
}

std::optional<cu::Digest> SharedBodyDigest(const std::string* file, size_t offset) {
  return Memo().DigestOf(file, offset);
}

cu::Digest CheckedSharedBodyDigest(SharedBytes file, size_t offset, bool remember) {
  return Memo().Check(std::move(file), offset, remember);
}

cu::SHA256State SharedBodyStateFor(const std::string* file, size_t offset) { return Memo().StateFor(file, offset); }

cu::SHA256State TakeSharedBodyState(const std::string* file, size_t offset) { return Memo().TakeState(file, offset); }

namespace {

// The latest extensions: enough for every ledger a large group of commits extends, each pair of
// one content being extended within a few dozen others of each other.
class Extensions {
 public:
  SharedBytes Find(const SharedBytes& file, std::string_view more, size_t headerSize) {
    std::lock_guard lock(mu_);
    for (const Made& made : made_) {
      if (made.from == file && made.more == more) return made.to;
    }
    // A file of the same bytes in another buffer (read apart from the other): its header holds the
    // body's checksum, so equal headers find the one candidate, and the bodies are compared once.
    const std::string_view header = std::string_view(*file).substr(0, headerSize);
    for (Made& made : made_) {
      if (made.from == nullptr || made.from->size() != file->size() || made.more != more ||
          std::string_view(*made.from).substr(0, headerSize) != header || *made.from != *file) {
        continue;
      }
      return made.to;
    }
    return nullptr;
  }

  void Remember(SharedBytes file, std::string more, SharedBytes extended) {
    std::lock_guard lock(mu_);
    made_[next_] = Made{std::move(file), std::move(more), std::move(extended)};
    next_ = (next_ + 1) % made_.size();
  }

 private:
  struct Made {
    SharedBytes from;
    std::string more;
    SharedBytes to;
  };
  std::mutex mu_;
  std::array<Made, 64> made_;
  size_t next_ = 0;
};

Extensions& RecentExtensions() {
  static auto* extensions = new Extensions();
  return *extensions;
}

}  // namespace

namespace {

// A kept room is poisoned for AddressSanitizer: a reader left with a view into a buffer let go
// would otherwise read a later file's bytes there unnoticed, where a freed buffer reports it.
void Poison([[maybe_unused]] const std::string& room, [[maybe_unused]] bool poisoned) {
#if defined(__SANITIZE_ADDRESS__)
  if (poisoned) {
    ASAN_POISON_MEMORY_REGION(room.data(), room.capacity() + 1);
  } else {
    ASAN_UNPOISON_MEMORY_REGION(room.data(), room.capacity() + 1);
  }
#endif
}

// The rooms of extended files let go. A commit lets go about as many as it takes (the versions its
// extensions replace), so a few dozen cover the tails of one commit and the next.
class Rooms {
 public:
  static constexpr size_t kMaxKept = 48;

  Rooms() { kept_.reserve(kMaxKept); }

  std::string Take(size_t capacity) {
    {
      std::lock_guard lock(mu_);
      for (size_t i = kept_.size(); i-- > 0;) {
        // Not one much larger than asked: it would hold memory that a smaller file does not use.
        if (kept_[i].capacity() < capacity || kept_[i].capacity() > 2 * capacity) continue;
        std::string room = std::move(kept_[i]);
        if (i + 1 != kept_.size()) kept_[i] = std::move(kept_.back());
        kept_.pop_back();
        Poison(room, false);
        room.clear();
        return room;
      }
    }
    std::string room;
    room.reserve(capacity);
    return room;
  }

  // Keeps the room of bytes, which is left empty, or leaves bytes as they are.
  void Give(std::string& bytes) {
    if (bytes.capacity() < kRecycledRoom) return;
    std::lock_guard lock(mu_);
    if (kept_.size() >= kMaxKept) return;
    Poison(bytes, true);
    kept_.push_back(std::move(bytes));
  }

  size_t Kept() const {
    std::lock_guard lock(mu_);
    return kept_.size();
  }

  void Forget() {
    std::vector<std::string> gone;
    gone.reserve(kMaxKept);
    {
      std::lock_guard lock(mu_);
      gone.swap(kept_);
    }
    for (const std::string& room : gone) Poison(room, false);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> kept_;
};

Rooms& RecycledRoomsPool() {
  static auto* rooms = new Rooms();  // never destroyed: buffers may be let go during exit
  return *rooms;
}

}  // namespace

std::string TakeRoom(size_t capacity) { return RecycledRoomsPool().Take(capacity); }

SharedBytes ShareRecycled(std::string bytes) {
  // Made as a string that may be changed, so that its room may be taken once nobody reads it.
  auto* owned = new std::string(std::move(bytes));
  return SharedBytes(owned, [](const std::string* shared) {
    auto* mine = const_cast<std::string*>(shared);
    RecycledRoomsPool().Give(*mine);
    delete mine;
  });
}

size_t RecycledRooms() { return RecycledRoomsPool().Kept(); }

void ForgetRecycledRooms() { RecycledRoomsPool().Forget(); }

SharedBytes FindSharedExtension(const SharedBytes& file, std::string_view more, size_t headerSize) {
  return RecentExtensions().Find(file, more, headerSize);
}

void RememberSharedExtension(SharedBytes file, std::string more, SharedBytes extended) {
  RecentExtensions().Remember(std::move(file), std::move(more), std::move(extended));
}

const crypto::SHA256& EmptyBodyChecksum() {
  static const crypto::SHA256 digest = crypto::NewSHA256(std::string_view());
  return digest;
}

bool HasSignature(const Layout& layout, std::string_view bytes) {
  if (bytes.size() < layout.SignatureSize()) return false;
  size_t at = 0;
  auto take = [&](std::string_view part) {
    bool same = bytes.substr(at, part.size()) == part;
    at += part.size();
    return same;
  };
  return take(kSignatureWord) && take(layout.phrase) && take(kPhraseEnd) && bytes[at] == kEndOfSignature;
}

void PutSignature(const Layout& layout, char* out) {
  auto put = [&](std::string_view part) {
    std::memcpy(out, part.data(), part.size());
    out += part.size();
  };
  put(kSignatureWord);
  put(layout.phrase);
  put(kPhraseEnd);
  *out = kEndOfSignature;
}

}  // namespace korvala::old::storage::datastructures::fileheader
