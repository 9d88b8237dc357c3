#include "old/storage/datastructures/btree/set.hpp"

#include <algorithm>

#include "old/transactions/utils/utils.hpp"

namespace korvala::old::storage::datastructures::btree {

Result<Set> Set::NewSet(Transaction& tx, std::string directory, NodeCachePtr cache) {
  auto tree = Tree::CreateTree(tx, std::move(directory), kCollectionBranchingFactor, std::move(cache));
  if (!tree) return Unexpected(tree.error());
  return Set(std::move(*tree));
}

Result<Temporary<Set>> Set::NewTemporarySet(Transaction& tx) {
  auto dir = transactions::utils::MkDirTemp(tx);
  if (!dir) return Unexpected(dir.error());
  auto set = NewSet(tx, dir->name, caching::NoCache<std::string, std::shared_ptr<Node>>());
  if (!set) {
    dir->cleanup();
    return Unexpected(set.error());
  }
  return Temporary<Set>(std::move(*set), dir->name, std::move(dir->cleanup));
}

Error Set::Add(Transaction& tx, std::string_view key) { return tree_.Insert(tx, key, ""); }

Result<bool> Set::Find(Transaction& tx, std::string_view key) const {
  auto leaf = tree_.Find(tx, key);
  if (!leaf) return Unexpected(leaf.error());
  const auto& keys = (*leaf)->Keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

Result<int64_t> Set::Len(Transaction& tx) const {
  Iterator it = tree_.Iterate(tx);
  Context never = Context::Background();
  int64_t count = 0;
  while (true) {
    auto next = it.Next(never);
    if (!next) return Unexpected(next.error());
    if (!*next) return count;
    ++count;
  }
}

}  // namespace korvala::old::storage::datastructures::btree
