// A persistent B-tree from text keys to byte-string values, kept in one directory: the tree file
// names the root and the branching factor, and each node has a file of its own. Every file access
// goes through a Transaction, so a tree can change inside a journalled step. Keys are inserted or
// their values replaced; nothing is deleted. Full nodes are split on the way down, so an insertion
// never walks back up.
//
// The tree has no lock: Insert changes cached nodes in place and must run alone; Find and the
// iterations may run side by side. The node cache guards only its own table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "old/coreutils/result/result.hpp"
#include "old/crypto/sha256.hpp"
#include "old/storage/datastructures/btree/nodefile/nodefile.hpp"
#include "old/storage/datastructures/caching/caching.hpp"
#include "old/storage/datastructures/filepointer/filepointer.hpp"
#include "old/storage/datastructures/stream/stream.hpp"
#include "old/storage/datastructures/vardata/vardata.hpp"
#include "old/transactions/transaction.hpp"

namespace korvala::old::storage::datastructures::btree {

using filepointer::Pointer;
using transactions::Transaction;
using vardata::VarData;

extern const Error ErrNodeTypeUnknown;         // "node type is unknown"
extern const Error ErrTreeStructureInvalid;    // "tree structure is invalid"
extern const Error ErrKeyNotFound;             // "key not found"
extern const Error ErrNotALeafNode;            // "file does not contain a leaf node"
extern const Error ErrNotAnInternalNode;       // "file does not contain an internal node"
extern const Error ErrNodeNotFullEnough;       // "node is not full enough to be split"
extern const Error ErrPointersNotKeysPlusOne;  // "internal nodes must have exactly one more pointers than keys"
extern const Error ErrInvalidBranchingFactor;  // "branching factor is invalid"
extern const Error ErrInvalidKey;              // "key is invalid"

// ErrInvalidKey, wrapped with why, for a key no tree takes: empty, or holding the byte 0x00.
Error CheckKey(std::string_view key);
extern const Error ErrTreeTooDeep;             // "tree is too deep"

// The deepest descent that a tree of at most 2^63 keys can need (t >= 2); a crafted tree whose
// pointers form a cycle is refused once a descent gets deeper.
inline constexpr int kMaxDepth = 64;

class Node : public filepointer::Identifier {
 public:
  crypto::SHA256 ID() const override { return id_; }
  const crypto::SHA256& Id() const { return id_; }
  Pointer Self() const { return filepointer::NewPointer(id_); }

  virtual bool IsLeaf() const = 0;
  virtual const std::vector<std::string>& Keys() const = 0;
  // One line for diagnosis.
  virtual std::string String() const = 0;
  // At least 2t - 1 keys; the same rule for leaves and internal nodes.
  bool IsFull(int64_t t) const { return static_cast<int64_t>(Keys().size()) >= 2 * t - 1; }
  // The complete node file.
  virtual Result<std::string> Marshal() const = 0;

  struct Halves {
    std::shared_ptr<Node> left;
    std::string separator;
    std::shared_ptr<Node> right;
  };
  // Two new nodes with new ids that replace this one, and the separator between them.
  virtual Result<Halves> Split() const = 0;
  // Fills the node from a validated node file of its kind.
  virtual Error Unmarshal(const crypto::SHA256& id, const nodefile::File& file) = 0;

 protected:
  crypto::SHA256 id_;
};

class LeafNode final : public Node {
 public:
  LeafNode() = default;
  LeafNode(crypto::SHA256 id, std::vector<std::string> keys, std::vector<VarData> data, Pointer left, Pointer right);

  bool IsLeaf() const override { return true; }
  const std::vector<std::string>& Keys() const override { return keys_; }
  const std::vector<VarData>& Data() const { return data_; }
  const Pointer& Left() const { return left_; }
  const Pointer& Right() const { return right_; }
  // The value stored for key, if any.
  std::optional<VarData> Lookup(std::string_view key) const;
  bool ContainsKey(std::string_view key) const;

  std::string String() const override;
  Result<std::string> Marshal() const override;
  Result<Halves> Split() const override;
  Error Unmarshal(const crypto::SHA256& id, const nodefile::File& file) override;

 private:
  friend class Tree;
  size_t LowerBound(std::string_view key) const;  // first key not less than key
  void Put(std::string_view key, VarData value);  // insert or update

  std::vector<std::string> keys_;
  std::vector<VarData> data_;
  Pointer left_;
  Pointer right_;
};

class InternalNode final : public Node {
 public:
  InternalNode() = default;
  InternalNode(crypto::SHA256 id, std::vector<Pointer> pointers, std::vector<std::string> keys);

  bool IsLeaf() const override { return false; }
  const std::vector<std::string>& Keys() const override { return keys_; }
  const std::vector<Pointer>& Pointers() const { return pointers_; }
  // The index of the child to follow for key: the number of separators less than it, so a key
  // equal to a separator goes left.
  size_t FindKeyIndex(std::string_view key) const;

  std::string String() const override;
  Result<std::string> Marshal() const override;
  Result<Halves> Split() const override;
  Error Unmarshal(const crypto::SHA256& id, const nodefile::File& file) override;

 private:
  friend class Tree;
  // Replaces the child at index by left and right with the separator between them.
  void InsertChildren(size_t index, const Node& left, std::string separator, const Node& right);

  std::vector<Pointer> pointers_;
  std::vector<std::string> keys_;
};

// Decoded nodes by the 64 hex digits of their id.
using NodeCache = caching::Cache<std::string, std::shared_ptr<Node>>;
using NodeCachePtr = std::shared_ptr<NodeCache>;

struct Pair {
  std::string Key;
  std::string Value;  // the stored value without its length prefix
  friend bool operator==(const Pair&, const Pair&) = default;
};
using PairResult = coreutils::result::Result<Pair>;
using PairStream = stream::Stream<PairResult>;

// "tree.kvlx" in the tree's directory.
std::string GetTreeFilePath(std::string_view directory);
// The pointer's 64 hex digits and ".kvlx".
std::string GetNodeFileName(const Pointer& pointer);

// Reads node files of one tree directory through its cache. Copies share the cache.
class NodeReader {
 public:
  NodeReader(std::string directory, NodeCachePtr cache) : directory_(std::move(directory)), cache_(std::move(cache)) {}
  Result<std::shared_ptr<Node>> GetNode(Transaction& tx, const Pointer& pointer) const;
  Error WriteNode(Transaction& tx, const std::shared_ptr<Node>& node) const;
  std::string NodeFilePath(const Pointer& pointer) const;
  const std::string& Directory() const { return directory_; }

 private:
  std::string directory_;
  NodeCachePtr cache_;
};

// Decodes a node file that has passed validation: a leaf or an internal node, by its type byte.
Result<std::shared_ptr<Node>> UnmarshalNode(const crypto::SHA256& id, const nodefile::File& file);

// A pull iterator over entries in key order. It borrows the transaction, which must outlive it.
class Iterator {
 public:
  // The next entry, nullopt at the end, or an error; after an error or the end it stays ended.
  // An ended context is reported as its error before the next entry.
  Result<std::optional<Pair>> Next(const Context& ctx);

 private:
  friend class Tree;
  Iterator(Transaction& tx, NodeReader reader, Pointer root, std::optional<std::string> from)
      : tx_(&tx), reader_(std::move(reader)), root_(root), from_(std::move(from)) {}
  Error Start();

  Transaction* tx_;
  NodeReader reader_;
  Pointer root_;
  std::optional<std::string> from_;  // none: from the smallest key
  bool started_ = false;
  bool done_ = false;
  std::shared_ptr<const LeafNode> leaf_;
  size_t index_ = 0;
  std::optional<std::string> last_;
};

class Tree {
 public:
  // A new tree with an empty root leaf; t must be at least 2.
  static Result<Tree> CreateTree(Transaction& tx, std::string directory, int64_t branchingFactor, NodeCachePtr cache);
  // The tree of an existing tree file. A missing file gives the platform's "does not exist" error.
  static Result<Tree> LoadTree(Transaction& tx, std::string directory, NodeCachePtr cache);

  // Inserts key or replaces its value. Keys must be non-empty and free of the byte 0x00.
  Error Insert(Transaction& tx, std::string_view key, std::string_view value);
  // The leaf whose key range holds key, whether key is present or not.
  Result<std::shared_ptr<const LeafNode>> Find(Transaction& tx, std::string_view key) const;

  // Pull forms of the iterations, for a caller that already runs on its stream's producer thread.
  Iterator Iterate(Transaction& tx) const { return Iterator(tx, reader_, root_, std::nullopt); }
  Iterator IterateFromKey(Transaction& tx, std::string key) const { return Iterator(tx, reader_, root_, std::move(key)); }

  // Every entry in key order, from a producer thread with room for one item. Stop reading early by
  // ending ctx or dropping the stream; the stream must not outlive tx.
  PairStream IterateAll(Transaction& tx, const Context& ctx) const;
  // The entries from key (which must exist: else the one item "key not found") on, in key order.
  PairStream IterateFrom(Transaction& tx, const Context& ctx, std::string key) const;

  // Diagnosis: the greatest level of any node (the root is 0), and a rendering level by level.
  Result<int64_t> Depth(Transaction& tx) const;
  Result<std::string> String(Transaction& tx, bool colour) const;

  int64_t BranchingFactor() const { return branchingFactor_; }
  const Pointer& RootPointer() const { return root_; }
  const std::string& Directory() const { return reader_.Directory(); }
  // The node reader of the tree, its cache shared.
  const NodeReader& Reader() const { return reader_; }

 private:
  Tree(int64_t t, std::string directory, NodeCachePtr cache) : branchingFactor_(t), reader_(std::move(directory), std::move(cache)) {}
  Error WriteTreeFile(Transaction& tx) const;

  int64_t branchingFactor_;
  Pointer root_;
  NodeReader reader_;
};

// Whether t can be a branching factor: at least 2, and small enough that 2t cannot overflow.
bool IsValidBranchingFactor(int64_t t);

// A fresh node id: a random version-4 UUID's text, hashed.
crypto::SHA256 NewID();

// For tests that need the same files from the same work: nodes are named by a counter from 0
// instead of the random source while on.
void UseCountedNodeNamesForTesting(bool on);

}  // namespace korvala::old::storage::datastructures::btree
