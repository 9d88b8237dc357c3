// A set of text keys kept in a B-tree whose values are all empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <memory>

#include "base/error.hpp"
#include "old/storage/datastructures/btree/btree.hpp"
#include "old/storage/datastructures/btree/key_set.hpp"
#include "old/storage/datastructures/btree/scratch.hpp"
#include "old/storage/datastructures/btree/temporary.hpp"

namespace korvala::old::storage::datastructures::btree {

// Sets and maps always use this branching factor.
inline constexpr int64_t kCollectionBranchingFactor = 12;

// What one temporary set or map may hold in memory: decoded nodes, and node files not yet on the
// disk. Within these a check of a store of about a million events needs no file access for its
// bookkeeping; beyond them the least recently used go, so memory stays bounded whatever the size.
inline constexpr int64_t kTemporaryNodeCacheBudget = 32 << 20;
inline constexpr int64_t kTemporaryScratchBudget = 64 << 20;
// What a temporary set or map may hold ahead of its tree: while its members fit, they stay in
// memory and the tree is not touched; once they pass it, they all move into the tree in key order
// and the tree serves from then on. About two million short keys fit.
inline constexpr int64_t kTemporaryFrontBudget = 64 << 20;

// The bounded node cache of temporary sets and maps, each node counted by its approximate size.
NodeCachePtr NewTemporaryNodeCache(int64_t budget = kTemporaryNodeCacheBudget);

// The parts of a temporary collection: a fresh scratch directory, the transaction its files go
// through, and the clean-up that forgets them and removes the directory. The tree is made by the
// caller on the directory through the scratch transaction; Ready writes its first files to the
// disk, so that the directory holds the tree file and the root from the start.
struct TemporaryParts {
  std::string directory;
  std::shared_ptr<ScratchTransaction> scratch;
  std::function<void()> cleanup;
};
Result<TemporaryParts> NewTemporaryParts(Transaction& tx);

class Set {
 public:
  // A set in a new tree in an existing directory.
  static Result<Set> NewSet(Transaction& tx, std::string directory, NodeCachePtr cache);
  // A set in a fresh scratch directory, with a bounded node cache and its files kept in memory
  // within a budget (see ScratchTransaction). Its operations then use its own transaction,
  // whatever transaction they are given. Members stay in memory ahead of the tree within
  // frontBudget bytes. When the tree cannot be made, the directory is removed again.
  static Result<Temporary<Set>> NewTemporarySet(Transaction& tx, int64_t frontBudget = kTemporaryFrontBudget);

  // Adding a member again changes no member (its leaf is rewritten all the same).
  Error Add(Transaction& tx, std::string_view key);
  Result<bool> Find(Transaction& tx, std::string_view key) const;
  // The number of members; reads every key.
  Result<int64_t> Len(Transaction& tx) const;

  // The tree; of a temporary set it lacks the members still held in memory.
  const Tree& GetTree() const { return tree_; }
  // Whether the members of a temporary set have moved into its tree.
  bool InTree() const { return front_ == nullptr; }

 private:
  explicit Set(Tree tree) : tree_(std::move(tree)) {}
  Transaction& On(Transaction& tx) const { return scratch_ ? *scratch_ : tx; }
  // Moves the members held in memory into the tree, in key order.
  Error Spill();

  Tree tree_;
  std::shared_ptr<ScratchTransaction> scratch_;  // only for a temporary set
  std::unique_ptr<KeySet> front_;                // only for a temporary set, until it spills
  int64_t frontBudget_ = 0;
};

}  // namespace korvala::old::storage::datastructures::btree
