#include "old/storage/datastructures/fileheader/fileheader.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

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

bool SameEdges(const std::string& known, std::string_view body) {
  if (known.empty()) return false;
  const size_t n = std::min(kEdge, known.size());
  return std::memcmp(known.data(), body.data(), n) == 0 &&
         std::memcmp(known.data() + known.size() - n, body.data() + known.size() - n, n) == 0;
}

}  // namespace

namespace detail {

BodyMemo::BodyMemo(size_t maxEntries, size_t maxBytes) : maxEntries_(std::max<size_t>(maxEntries, 1)), maxBytes_(maxBytes) {}

BodyMemo::~BodyMemo() = default;

cu::Digest BodyMemo::Sum(std::string_view body, bool remember) {
  if (body.size() < kSmallestRemembered) return cu::Sum256(body);
  const uint64_t key = PrefixKey(body);
  std::optional<cu::SHA256State> state;  // at the end of the body this one extends
  size_t from = 0;
  {
    // Readers of many files check side by side; only a write takes the lock alone.
    std::shared_lock lock(mu_);
    // The longest known body this one begins with: candidates are compared longest first, so
    // that older versions of the same file, which it also begins with, cost no comparison.
    const Entry* candidates[kPerKey + 1];
    size_t n = 0;
    for (auto [it, end] = byPrefix_.equal_range(key); it != end && n < std::size(candidates); ++it) {
      const Entry& e = *it->second;
      if (e.body.size() <= body.size() && SameEdges(e.body, body)) candidates[n++] = &e;
    }
    std::sort(candidates, candidates + n, [](const Entry* a, const Entry* b) { return a->body.size() > b->body.size(); });
    const Entry* best = nullptr;
    for (size_t i = 0; i < n && best == nullptr; ++i) {
      if (std::memcmp(candidates[i]->body.data(), body.data(), candidates[i]->body.size()) == 0) best = candidates[i];
    }
    if (best != nullptr) {
      best->used.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      if (best->body.size() == body.size()) return best->digest;
      state = best->state;
      from = best->body.size();
    }
  }
  // A check of a body nothing is known of (most files a read visits) hashes as it always did.
  if (!state && (!remember || body.size() > kLargestRemembered)) return cu::Sum256(body);
  if (!state) state.emplace();
  state->Add(body.substr(from));
  const cu::Digest digest = state->Sum();
  if (!remember || body.size() > kLargestRemembered || body.size() > maxBytes_) return digest;

  std::unique_lock lock(mu_);
  // The body it extends stays: files of the same content (the ledgers of a subject and of its
  // parents hold the same entries while one subject is written) each extend it in turn. Older
  // versions under the same first bytes go first, then those unused longest.
  size_t sameKey = 0;
  auto oldestOfKey = byPrefix_.end();
  for (auto [it, end] = byPrefix_.equal_range(key); it != end; ++it) {
    ++sameKey;
    if (oldestOfKey == byPrefix_.end() ||
        it->second->used.load(std::memory_order_relaxed) < oldestOfKey->second->used.load(std::memory_order_relaxed)) {
      oldestOfKey = it;
    }
  }
  if (sameKey >= kPerKey) {
    bytes_ -= oldestOfKey->second->body.size();
    byPrefix_.erase(oldestOfKey);
  }
  while (!byPrefix_.empty() && (byPrefix_.size() >= maxEntries_ || bytes_ + body.size() > maxBytes_)) EvictLocked();
  auto owned = std::make_unique<Entry>();
  Entry* e = owned.get();
  e->key = key;
  byPrefix_.emplace(key, std::move(owned));
  e->body.assign(body);
  bytes_ += e->body.size();
  e->state = std::move(*state);
  e->digest = digest;
  e->used.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return digest;
}

void BodyMemo::EvictLocked() {
  auto oldest = byPrefix_.begin();
  for (auto it = byPrefix_.begin(); it != byPrefix_.end(); ++it) {
    if (it->second->used.load(std::memory_order_relaxed) < oldest->second->used.load(std::memory_order_relaxed)) {
      oldest = it;
    }
  }
  bytes_ -= oldest->second->body.size();
  byPrefix_.erase(oldest);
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
