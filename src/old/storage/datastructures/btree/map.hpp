// A map from text keys to values that turn themselves into bytes, kept in a B-tree.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "old/storage/datastructures/btree/btree.hpp"
#include "old/storage/datastructures/btree/set.hpp"
#include "old/storage/datastructures/btree/temporary.hpp"
#include "old/storage/datastructures/stream/binary.hpp"
#include "old/transactions/utils/utils.hpp"

namespace korvala::old::storage::datastructures::btree {

template <class V>
struct MapPair {
  std::string Key;
  V Value;
};

template <stream::BinaryValue V>
class Map {
 private:
  // Entries held in memory ahead of the tree, as their byte forms, and roughly what they cost.
  struct Front {
    std::map<std::string, std::string, std::less<>> entries;
    int64_t bytes = 0;
  };
  static constexpr int64_t kFrontEntryBytes = 112;  // a tree node and two strings

 public:
  using Item = coreutils::result::Result<MapPair<V>>;

  static Result<Map> NewMap(Transaction& tx, std::string directory, NodeCachePtr cache) {
    auto tree = Tree::CreateTree(tx, std::move(directory), kCollectionBranchingFactor, std::move(cache));
    if (!tree) return Unexpected(tree.error());
    return Map(std::move(*tree));
  }

  // A map in a fresh scratch directory, with a bounded node cache and its files in memory within
  // a budget, and its entries in memory ahead of the tree within frontBudget bytes; see
  // Set::NewTemporarySet.
  static Result<Temporary<Map>> NewTemporaryMap(Transaction& tx, int64_t frontBudget = kTemporaryFrontBudget) {
    auto parts = NewTemporaryParts(tx);
    if (!parts) return Unexpected(parts.error());
    auto map = NewMap(*parts->scratch, parts->directory, NewTemporaryNodeCache());
    Error err = map ? parts->scratch->Flush() : map.error();
    if (err) {
      parts->cleanup();
      return Unexpected(err);
    }
    map->scratch_ = parts->scratch;
    map->front_ = std::make_unique<Front>();
    map->frontBudget_ = frontBudget;
    return Temporary<Map>(std::move(*map), parts->directory, std::move(parts->cleanup));
  }

  // Stores or replaces the key's value.
  Error Insert(Transaction& tx, std::string_view key, const V& value) {
    auto bytes = value.MarshalBinary();
    if (!bytes) return bytes.error();
    if (!front_) return tree_.Insert(On(tx), key, *bytes);
    if (Error err = CheckKey(key)) return err;
    auto [it, added] = front_->entries.try_emplace(std::string(key));
    front_->bytes += static_cast<int64_t>(bytes->size()) - static_cast<int64_t>(it->second.size());
    if (added) front_->bytes += kFrontEntryBytes + static_cast<int64_t>(key.size());
    it->second = std::move(*bytes);
    if (front_->bytes > frontBudget_) return Spill();
    return Error();
  }

  // The key's value, or nullopt when the key is absent.
  Result<std::optional<V>> Lookup(Transaction& tx, std::string_view key) const {
    V value;
    if (front_) {
      auto it = front_->entries.find(key);
      if (it == front_->entries.end()) return std::optional<V>();
      if (Error err = value.UnmarshalBinary(it->second)) return Unexpected(err);
      return std::optional<V>(std::move(value));
    }
    auto leaf = tree_.Find(On(tx), key);
    if (!leaf) return Unexpected(leaf.error());
    auto item = (*leaf)->Lookup(key);
    if (!item) return std::optional<V>();
    if (Error err = value.UnmarshalBinary(item->Data())) return Unexpected(err);
    return std::optional<V>(std::move(value));
  }

  // Every entry in key order (pull form, no thread); a value that does not decode ends it. The map
  // must not change while it runs.
  class Iterator {
   public:
    Result<std::optional<MapPair<V>>> Next(const Context& ctx) {
      if (failed_) return std::optional<MapPair<V>>();
      std::optional<btree::Pair> entry;
      if (front_) {
        if (ctx.Done()) return Unexpected(ctx.Err());
        if (at_ != front_->entries.end()) {
          entry = btree::Pair{at_->first, at_->second};
          ++at_;
        }
      } else {
        auto next = pairs_->Next(ctx);
        if (!next) return Unexpected(next.error());
        entry = std::move(*next);
      }
      if (!entry) return std::optional<MapPair<V>>();
      MapPair<V> pair{std::move(entry->Key), V{}};
      if (Error err = pair.Value.UnmarshalBinary(entry->Value)) {
        failed_ = true;
        return Unexpected(err);
      }
      return std::optional<MapPair<V>>(std::move(pair));
    }

   private:
    friend class Map;
    explicit Iterator(btree::Iterator pairs) : pairs_(std::make_unique<btree::Iterator>(std::move(pairs))) {}
    explicit Iterator(const Front& front) : front_(&front), at_(front.entries.begin()) {}
    std::unique_ptr<btree::Iterator> pairs_;  // none while the entries are in memory
    const Front* front_ = nullptr;
    typename std::map<std::string, std::string, std::less<>>::const_iterator at_;
    bool failed_ = false;
  };
  Iterator Iterate(Transaction& tx) const { return front_ ? Iterator(*front_) : Iterator(tree_.Iterate(On(tx))); }

  // Every entry in key order from a producer thread; every delivery waits for the consumer. Note
  // the order of the arguments: the context first.
  stream::Stream<Item> IterateAll(const Context& ctx, Transaction& tx) const {
    return stream::Stream<Item>(ctx, 0, [it = Iterate(tx)](const Context& c, Channel<Item>& out) mutable {
      stream::Pump<MapPair<V>>(c, out, [&](const Context& cc) { return it.Next(cc); });
    });
  }

  // The tree; of a temporary map it lacks the entries still held in memory.
  const Tree& GetTree() const { return tree_; }
  // Whether the entries of a temporary map have moved into its tree.
  bool InTree() const { return front_ == nullptr; }

 private:
  explicit Map(Tree tree) : tree_(std::move(tree)) {}
  Transaction& On(Transaction& tx) const { return scratch_ ? *scratch_ : tx; }

  Error Spill() {
    for (const auto& [key, bytes] : front_->entries) {
      if (Error err = tree_.Insert(*scratch_, key, bytes)) return err;
    }
    front_.reset();
    return Error();
  }

  Tree tree_;
  std::shared_ptr<ScratchTransaction> scratch_;  // only for a temporary map
  std::unique_ptr<Front> front_;                 // only for a temporary map, until it spills
  int64_t frontBudget_ = 0;
};

}  // namespace korvala::old::storage::datastructures::btree
