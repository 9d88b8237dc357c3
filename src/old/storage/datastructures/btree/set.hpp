// A set of text keys kept in a B-tree whose values are all empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "old/storage/datastructures/btree/btree.hpp"
#include "old/storage/datastructures/btree/temporary.hpp"

namespace korvala::old::storage::datastructures::btree {

// Sets and maps always use this branching factor.
inline constexpr int64_t kCollectionBranchingFactor = 12;

class Set {
 public:
  // A set in a new tree in an existing directory.
  static Result<Set> NewSet(Transaction& tx, std::string directory, NodeCachePtr cache);
  // A set in a fresh scratch directory, without a node cache: only the nodes of the operation at
  // hand are in memory. When the tree cannot be made, the directory is removed again.
  static Result<Temporary<Set>> NewTemporarySet(Transaction& tx);

  // Adding a member again changes no member (its leaf is rewritten all the same).
  Error Add(Transaction& tx, std::string_view key);
  Result<bool> Find(Transaction& tx, std::string_view key) const;
  // The number of members; reads every key.
  Result<int64_t> Len(Transaction& tx) const;

  const Tree& GetTree() const { return tree_; }

 private:
  explicit Set(Tree tree) : tree_(std::move(tree)) {}
  Tree tree_;
};

}  // namespace korvala::old::storage::datastructures::btree
