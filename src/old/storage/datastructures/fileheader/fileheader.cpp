#include "old/storage/datastructures/fileheader/fileheader.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace korvala::old::storage::datastructures::fileheader {

namespace {

namespace cu = utils::cryptoutils;

// Smaller bodies hash faster than they compare and copy; larger ones are rare and would make the
// memory this holds unbounded in practice.
constexpr size_t kSmallestRemembered = 4096;
constexpr size_t kLargestRemembered = 512 * 1024;
constexpr size_t kRemembered = 32;
// Compared before the whole prefix: most bodies that are not a prefix differ here.
constexpr size_t kEdge = 32;

class BodyMemo {
 public:
  cu::Digest Sum(std::string_view body, bool remember) {
    if (body.size() < kSmallestRemembered) return cu::Sum256(body);
    std::optional<cu::SHA256State> state;  // at the end of the body this one extends
    size_t from = 0;
    size_t slot = kRemembered;  // the entry this body extends, when it extends one
    uint64_t generation = 0;
    {
      // Readers of many files check side by side; only a write takes the lock alone.
      std::shared_lock lock(mu_);
      const Entry* best = nullptr;
      for (const Entry& e : entries_) {
        if (e.body.size() > body.size() || (best != nullptr && e.body.size() <= best->body.size())) continue;
        if (!SameEdges(e.body, body) || std::memcmp(e.body.data(), body.data(), e.body.size()) != 0) continue;
        best = &e;
        if (e.body.size() == body.size()) break;
      }
      if (best != nullptr) {
        best->used.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (best->body.size() == body.size()) return best->digest;
        state = best->state;
        from = best->body.size();
        slot = static_cast<size_t>(best - entries_.data());
        generation = best->generation;
      }
    }
    // A check of a body nothing is known of (most files a read visits) hashes as it always did.
    if (!state && (!remember || body.size() > kLargestRemembered)) return cu::Sum256(body);
    if (!state) state.emplace();
    state->Add(body.substr(from));
    const cu::Digest digest = state->Sum();
    if (!remember || body.size() > kLargestRemembered) return digest;

    std::unique_lock lock(mu_);
    // The body it extends is unlikely to come back (its file now holds this one), so this one
    // takes its place; otherwise the entry unused longest.
    if (slot == kRemembered || entries_[slot].generation != generation) {
      slot = 0;
      for (size_t i = 1; i < entries_.size(); ++i) {
        if (entries_[i].used.load(std::memory_order_relaxed) < entries_[slot].used.load(std::memory_order_relaxed)) {
          slot = i;
        }
      }
    }
    Entry& e = entries_[slot];
    e.body.assign(body);
    e.state = std::move(*state);
    e.digest = digest;
    e.used.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    ++e.generation;
    return digest;
  }

 private:
  struct Entry {
    std::string body;  // empty: unused (no body this small is remembered)
    cu::SHA256State state;  // at the end of body
    cu::Digest digest{};
    mutable std::atomic<uint64_t> used{0};
    uint64_t generation = 0;
  };
  static bool SameEdges(const std::string& known, std::string_view body) {
    if (known.empty()) return false;
    const size_t n = std::min(kEdge, known.size());
    return std::memcmp(known.data(), body.data(), n) == 0 &&
           std::memcmp(known.data() + known.size() - n, body.data() + known.size() - n, n) == 0;
  }

  std::shared_mutex mu_;
  std::array<Entry, kRemembered> entries_;
  std::atomic<uint64_t> clock_{0};
};

BodyMemo& Memo() {
  static BodyMemo* memo = new BodyMemo();  // never destroyed: files may be checked during exit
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
