// In-memory caches in front of things that can always be rebuilt from the data directory: decoded
// B-tree nodes, schemas, the bytes of events files. A cache hands out the stored value itself (for
// node caches a shared pointer, so the B-tree's in-place changes are seen by every holder).
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace korvala::old::storage::datastructures::caching {

template <class K, class V>
class Cache {
 public:
  // The stored value and true, or a value-initialised V and false.
  virtual std::pair<V, bool> Get(const K& key) = 0;
  // Stores value for key, replacing an earlier one.
  virtual void Put(const K& key, V value) = 0;
  virtual ~Cache() = default;
};

template <class K, class V>
using CachePtr = std::shared_ptr<Cache<K, V>>;

// The size of one entry, in whatever unit the owner bounds the cache by.
template <class K, class V>
using Sizer = std::function<int64_t(const K&, const V&)>;

namespace detail {

template <class K, class V>
class NoCache final : public Cache<K, V> {
 public:
  std::pair<V, bool> Get(const K&) override { return {V{}, false}; }
  void Put(const K&, V) override {}
};

template <class K, class V>
class EternalCache final : public Cache<K, V> {
 public:
  std::pair<V, bool> Get(const K& key) override {
    std::shared_lock lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return {V{}, false};
    return {it->second, true};
  }
  void Put(const K& key, V value) override {
    std::unique_lock lock(mu_);
    data_.insert_or_assign(key, std::move(value));
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<K, V> data_;
};

// Use order is a list of keys, least recent first, which a use reorders in constant time and
// without allocating: the caches sit on hot paths (every node of a B-tree search, every events
// file of a read). Eviction is deterministic. A Get both records a use and reads, so one exclusive
// lock covers it; a reader-writer lock would buy nothing here.
template <class K, class V>
class LRUCache final : public Cache<K, V> {
 public:
  LRUCache(int64_t maxSize, Sizer<K, V> sizer) : maxSize_(maxSize), sizer_(std::move(sizer)) {}

  std::pair<V, bool> Get(const K& key) override {
    std::lock_guard lock(mu_);
    auto it = data_.find(key);
    // A miss records nothing: the Put that follows a miss records its own use.
    if (it == data_.end()) return {V{}, false};
    byUse_.splice(byUse_.end(), byUse_, it->second.use);
    return {it->second.value, true};
  }

  void Put(const K& key, V value) override {
    std::lock_guard lock(mu_);
    int64_t entrySize = SizeOf(key, value);
    auto it = data_.find(key);
    if (entrySize > maxSize_) {
      // Too large to keep at all; an older value of the key must not be served in its place.
      if (it != data_.end()) Erase(it);
      return;
    }
    if (it == data_.end()) {
      byUse_.push_back(key);
      it = data_.emplace(key, Entry{std::move(value), entrySize, std::prev(byUse_.end())}).first;
    } else {
      size_ -= it->second.size;
      it->second.value = std::move(value);
      it->second.size = entrySize;
      byUse_.splice(byUse_.end(), byUse_, it->second.use);
    }
    size_ += entrySize;
    // The key just put is the most recent use, so the oldest is always another key; evicting all
    // others leaves entrySize <= maxSize_, so the loop ends.
    while (size_ > maxSize_) Erase(data_.find(byUse_.front()));
  }

  // Whether key is held; not a use.
  bool Contains(const K& key) {
    std::lock_guard lock(mu_);
    return data_.contains(key);
  }

  // Forgets key; false when it was not held.
  bool EraseKey(const K& key) {
    std::lock_guard lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return false;
    Erase(it);
    return true;
  }

  // Forgets every entry whose key pred accepts.
  template <class Pred>
  void EraseIf(Pred pred) {
    std::lock_guard lock(mu_);
    for (auto it = data_.begin(); it != data_.end();) {
      auto next = std::next(it);
      if (pred(it->first)) Erase(it);
      it = next;
    }
  }

  void Clear() {
    std::lock_guard lock(mu_);
    data_.clear();
    byUse_.clear();
    size_ = 0;
  }

  // The sum of the sizes of the stored entries.
  int64_t Size() {
    std::lock_guard lock(mu_);
    return size_;
  }

 private:
  struct Entry {
    V value;
    int64_t size;
    typename std::list<K>::iterator use;
  };

  int64_t SizeOf(const K& key, const V& value) const {
    int64_t s = sizer_(key, value);
    return s < 0 ? 0 : s;
  }

  void Erase(typename std::unordered_map<K, Entry>::iterator it) {
    size_ -= it->second.size;
    byUse_.erase(it->second.use);
    data_.erase(it);
  }

  const int64_t maxSize_;
  const Sizer<K, V> sizer_;
  std::mutex mu_;
  std::unordered_map<K, Entry> data_;
  std::list<K> byUse_;  // least recently used first
  int64_t size_ = 0;
};

}  // namespace detail

template <class K, class V>
CachePtr<K, V> NoCache() {
  return std::make_shared<detail::NoCache<K, V>>();
}

template <class K, class V>
CachePtr<K, V> EternalCache() {
  return std::make_shared<detail::EternalCache<K, V>>();
}

// Keeps entries while the sum of their sizes stays within maxSize, evicting the least recently used
// first. A value larger than maxSize by itself is not kept.
template <class K, class V>
std::shared_ptr<detail::LRUCache<K, V>> LRUCache(int64_t maxSize, Sizer<K, V> sizer) {
  return std::make_shared<detail::LRUCache<K, V>>(maxSize, std::move(sizer));
}

}  // namespace korvala::old::storage::datastructures::caching
