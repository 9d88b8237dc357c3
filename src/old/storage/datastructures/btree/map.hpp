// A map from text keys to values that turn themselves into bytes, kept in a B-tree.
#pragma once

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
 public:
  using Item = coreutils::result::Result<MapPair<V>>;

  static Result<Map> NewMap(Transaction& tx, std::string directory, NodeCachePtr cache) {
    auto tree = Tree::CreateTree(tx, std::move(directory), kCollectionBranchingFactor, std::move(cache));
    if (!tree) return Unexpected(tree.error());
    return Map(std::move(*tree));
  }

  // A map in a fresh scratch directory, with a bounded node cache and its files in memory within
  // a budget; see Set::NewTemporarySet.
  static Result<Temporary<Map>> NewTemporaryMap(Transaction& tx) {
    auto parts = NewTemporaryParts(tx);
    if (!parts) return Unexpected(parts.error());
    auto map = NewMap(*parts->scratch, parts->directory, NewTemporaryNodeCache());
    Error err = map ? parts->scratch->Flush() : map.error();
    if (err) {
      parts->cleanup();
      return Unexpected(err);
    }
    map->scratch_ = parts->scratch;
    return Temporary<Map>(std::move(*map), parts->directory, std::move(parts->cleanup));
  }

  // Stores or replaces the key's value.
  Error Insert(Transaction& tx, std::string_view key, const V& value) {
    auto bytes = value.MarshalBinary();
    if (!bytes) return bytes.error();
    return tree_.Insert(On(tx), key, *bytes);
  }

  // The key's value, or nullopt when the key is absent.
  Result<std::optional<V>> Lookup(Transaction& tx, std::string_view key) const {
    auto leaf = tree_.Find(On(tx), key);
    if (!leaf) return Unexpected(leaf.error());
    auto item = (*leaf)->Lookup(key);
    if (!item) return std::optional<V>();
    V value;
    if (Error err = value.UnmarshalBinary(item->Data())) return Unexpected(err);
    return std::optional<V>(std::move(value));
  }

  // Every entry in key order (pull form, no thread); a value that does not decode ends it.
  class Iterator {
   public:
    Result<std::optional<MapPair<V>>> Next(const Context& ctx) {
      if (failed_) return std::optional<MapPair<V>>();
      auto next = pairs_.Next(ctx);
      if (!next) return Unexpected(next.error());
      if (!*next) return std::optional<MapPair<V>>();
      MapPair<V> pair{std::move((*next)->Key), V{}};
      if (Error err = pair.Value.UnmarshalBinary((*next)->Value)) {
        failed_ = true;
        return Unexpected(err);
      }
      return std::optional<MapPair<V>>(std::move(pair));
    }

   private:
    friend class Map;
    explicit Iterator(btree::Iterator pairs) : pairs_(std::move(pairs)) {}
    btree::Iterator pairs_;
    bool failed_ = false;
  };
  Iterator Iterate(Transaction& tx) const { return Iterator(tree_.Iterate(On(tx))); }

  // Every entry in key order from a producer thread; every delivery waits for the consumer. Note
  // the order of the arguments: the context first.
  stream::Stream<Item> IterateAll(const Context& ctx, Transaction& tx) const {
    return stream::Stream<Item>(ctx, 0, [it = Iterate(tx)](const Context& c, Channel<Item>& out) mutable {
      stream::Pump<MapPair<V>>(c, out, [&](const Context& cc) { return it.Next(cc); });
    });
  }

  const Tree& GetTree() const { return tree_; }

 private:
  explicit Map(Tree tree) : tree_(std::move(tree)) {}
  Transaction& On(Transaction& tx) const { return scratch_ ? *scratch_ : tx; }

  Tree tree_;
  std::shared_ptr<ScratchTransaction> scratch_;  // only for a temporary map
};

}  // namespace korvala::old::storage::datastructures::btree
