/*
 * Implements a set of keys on a B-tree, with an optional in-memory front for temporary sets. While
 * front_ exists it answers Add, Find and Len alone; once its bytes pass the budget, Spill moves
 * the members into the tree and drops it for good. From then on the operations go through the
 * set's own scratch transaction, which On picks over the one passed in.
 */
#include "old/storage/datastructures/btree/set.hpp"

#include <algorithm>

#include "old/transactions/utils/utils.hpp"

namespace korvala::old::storage::datastructures::btree {

Result<Set> Set::NewSet(Transaction& tx, std::string directory, NodeCachePtr cache) {
  auto tree = Tree::CreateTree(tx, std::move(directory), kCollectionBranchingFactor, std::move(cache));
  if (!tree) return Unexpected(tree.error());
  return Set(std::move(*tree));
}

NodeCachePtr NewTemporaryNodeCache(int64_t budget) {
  // An internal node with a 70-byte name, two 5-byte keys and three pointers counts as 192 + 70 +
  // 90 + 120 = 472 bytes.
  return caching::LRUCache<std::string, std::shared_ptr<Node>>(
      budget, [](const std::string& name, const std::shared_ptr<Node>& node) -> int64_t {
        // Roughly what the decoded node holds on the heap.
        int64_t size = 192 + static_cast<int64_t>(name.size());
        for (const std::string& key : node->Keys()) size += 40 + static_cast<int64_t>(key.size());
        if (node->IsLeaf()) {
          for (const VarData& data : static_cast<const LeafNode&>(*node).Data()) size += 48 + data.Length();
        } else {
          size += 40 * static_cast<int64_t>(static_cast<const InternalNode&>(*node).Pointers().size());
        }
        return size;
      });
}

Result<TemporaryParts> NewTemporaryParts(Transaction& tx) {
  auto dir = transactions::utils::MkDirTemp(tx);
  if (!dir) return Unexpected(dir.error());
  auto scratch = std::make_shared<ScratchTransaction>(tx, kTemporaryScratchBudget);
  // What is in memory is forgotten before the directory goes, so that nothing is written into it
  // afterwards.
  return TemporaryParts{dir->name, scratch, [scratch, cleanup = std::move(dir->cleanup)] {
                          scratch->Discard();
                          cleanup();
                        }};
}

Result<Temporary<Set>> Set::NewTemporarySet(Transaction& tx, int64_t frontBudget) {
  auto parts = NewTemporaryParts(tx);
  if (!parts) return Unexpected(parts.error());
  auto set = NewSet(*parts->scratch, parts->directory, NewTemporaryNodeCache());
  // Flushing puts the new tree's first files on the disk; a failure here is handled like a failed
  // creation, and the directory is removed.
  Error err = set ? parts->scratch->Flush() : set.error();
  if (err) {
    parts->cleanup();
    return Unexpected(err);
  }
  set->scratch_ = parts->scratch;
  set->front_ = std::make_unique<KeySet>();
  set->frontBudget_ = frontBudget;
  return Temporary<Set>(std::move(*set), parts->directory, std::move(parts->cleanup));
}

Error Set::Add(Transaction& tx, std::string_view key) {
  if (!front_) return tree_.Insert(On(tx), key, "");
  // The tree is not reached on this path, so the key is checked here; a bad one is refused at once
  // rather than during a later spill.
  if (Error err = CheckKey(key)) return err;
  // The key that passes the budget is already in front_, so Spill carries it over with the rest.
  if (front_->Insert(key) && front_->Bytes() > frontBudget_) return Spill();
  return Error();
}

Error Set::Spill() {
  std::vector<std::string_view> members = front_->Members();
  std::sort(members.begin(), members.end());
  for (std::string_view key : members) {
    if (Error err = tree_.Insert(*scratch_, key, "")) return err;
  }
  // Dropped only after the last insert, as members holds views rather than copies. If an insert
  // fails, front_ stays and keeps answering, and a later spill starts over; keys already in the
  // tree do no harm.
  front_.reset();
  return Error();
}

Result<bool> Set::Find(Transaction& tx, std::string_view key) const {
  if (front_) return front_->Contains(key);
  auto leaf = tree_.Find(On(tx), key);
  if (!leaf) return Unexpected(leaf.error());
  const auto& keys = (*leaf)->Keys();
  // The tree returns the leaf where the key belongs, whether or not it is there, so the keys must
  // still be searched.
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

Result<int64_t> Set::Len(Transaction& tx) const {
  if (front_) return static_cast<int64_t>(front_->Size());
  Iterator it = tree_.Iterate(On(tx));
  Context never = Context::Background();
  int64_t count = 0;
  while (true) {
    auto next = it.Next(never);
    if (!next) return Unexpected(next.error());
    // An empty result marks the end of the walk, while a failed read returns the error and no
    // partial count.
    if (!*next) return count;
    ++count;
  }
}

}  // namespace korvala::old::storage::datastructures::btree
