/*
 * Keeps a B-tree of text keys in node files, reached through a transaction and a shared cache of
 * decoded nodes. An insertion walks from the root to a leaf, splits each full node it meets before
 * going below it, and gives the halves new ids, so the replaced files are removed only after the
 * new nodes and the pointers to them are written. Lookups take the same path by separators, while
 * iteration finds one leaf and then follows the right-hand links between leaves. Insertion changes
 * cached nodes in place, so the writer must run alone. Descents and level walks are cut off at a
 * fixed depth, and the chain walk demands growing keys, so damaged pointers end in an error
 * instead of an endless loop.
 */
#include <atomic>
#include "old/storage/datastructures/btree/btree.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <unordered_set>

#include "old/fsutils/filepath.hpp"
#include "old/storage/datastructures/btree/treefile/treefile.hpp"
#include "utils/cryptoutils/sha256.hpp"

namespace korvala::old::storage::datastructures::btree {

// Several of these are wrapped with details through Wrapf before they are returned, so the message
// a caller sees can be longer than the text here.
const Error ErrNodeTypeUnknown = Error::New("node type is unknown");
const Error ErrTreeStructureInvalid = Error::New("tree structure is invalid");
const Error ErrKeyNotFound = Error::New("key not found");
const Error ErrNotALeafNode = Error::New("file does not contain a leaf node");
const Error ErrNotAnInternalNode = Error::New("file does not contain an internal node");
const Error ErrNodeNotFullEnough = Error::New("node is not full enough to be split");
const Error ErrPointersNotKeysPlusOne = Error::New("internal nodes must have exactly one more pointers than keys");
const Error ErrInvalidBranchingFactor = Error::New("branching factor is invalid");
const Error ErrInvalidKey = Error::New("key is invalid");
const Error ErrTreeTooDeep = Error::New("tree is too deep");

namespace {

// Shortened ids serve only the diagnostic text; file names and cache keys use the full hex digits.
std::string ShortHex(const Pointer& p) { return p.NodeID().Short().String(); }

// One node on one line: ids and pointers bright green, keys blue when colour is on.
std::string Render(const Node& node, bool colour) {
  auto id = [colour](const Pointer& p) { return colour ? "\x1b[92m" + ShortHex(p) + "\x1b[0m" : ShortHex(p); };
  auto key = [colour](const std::string& k) { return colour ? "\x1b[34m" + k + "\x1b[0m" : k; };
  const auto& keys = node.Keys();
  if (node.IsLeaf()) {
    const auto& leaf = static_cast<const LeafNode&>(node);
    std::string joined;
    for (size_t i = 0; i < keys.size(); ++i) joined += (i > 0 ? ", " : "") + key(keys[i]);
    // A leaf reads as "self: left <- keys -> right", so the chain can be checked by eye against
    // the neighbouring lines.
    return fmt::format("{}: {} <- {} -> {}", id(leaf.Self()), id(leaf.Left()), joined, id(leaf.Right()));
  }
  const auto& pointers = static_cast<const InternalNode&>(node).Pointers();
  std::string out = id(node.Self()) + ": ";
  // Pointers and keys alternate: two keys and three pointers give "p0 k0 p1 k1 p2". The loop stops
  // at the shorter list, so a node whose counts do not match can still be printed.
  for (size_t i = 0; i < keys.size() && i < pointers.size(); ++i) out += id(pointers[i]) + " " + key(keys[i]) + " ";
  if (!pointers.empty()) out += id(pointers.back());
  return out;
}

// Shared by the descents and the level walks, so a suspected cycle is reported with the same text
// wherever it is met.
Error TooDeep() {
  return Wrapf(ErrTreeTooDeep, "{} (more than {} levels): its pointers may form a cycle", ErrTreeTooDeep, kMaxDepth);
}

// The leaf whose key range holds key.
Result<std::shared_ptr<const LeafNode>> FindLeaf(Transaction& tx, const NodeReader& reader, const Pointer& root,
                                                 std::string_view key) {
  // The loop leaves through a return at a leaf or when node holds an error, which is why the line
  // after it can read node.error() without a check.
  auto node = reader.GetNode(tx, root);
  for (int depth = 0; node; ++depth) {
    if ((*node)->IsLeaf()) return std::static_pointer_cast<const LeafNode>(*node);
    // Tested after the leaf check: a leaf 64 steps below the root is accepted, an internal node
    // there is refused.
    if (depth >= kMaxDepth) return Unexpected(TooDeep());
    const auto& internal = static_cast<const InternalNode&>(**node);
    // The index can equal the number of keys, which selects the last pointer, so this relies on
    // one more pointer than keys.
    node = reader.GetNode(tx, internal.Pointers()[internal.FindKeyIndex(key)]);
  }
  return Unexpected(node.error());
}

// The first key of the leftmost leaf, or none in an empty tree.
Result<std::optional<std::string>> SmallestKey(Transaction& tx, const NodeReader& reader, const Pointer& root) {
  // Follows the first pointer at each level, with no key comparison.
  auto node = reader.GetNode(tx, root);
  for (int depth = 0; node; ++depth) {
    if ((*node)->IsLeaf()) {
      const auto& keys = (*node)->Keys();
      // No value means that the tree has no entries; a read failure comes back as an error, so the
      // caller can tell the two apart.
      if (keys.empty()) return std::optional<std::string>();
      return std::optional<std::string>(keys.front());
    }
    if (depth >= kMaxDepth) return Unexpected(TooDeep());
    node = reader.GetNode(tx, static_cast<const InternalNode&>(**node).Pointers().front());
  }
  return Unexpected(node.error());
}

}  // namespace

// Insert calls this before it reads a node, so a refused key leaves the tree as it was.
Error CheckKey(std::string_view key) {
  if (key.empty()) return Wrapf(ErrInvalidKey, "{}: keys must not be empty", ErrInvalidKey);
  if (key.find('\0') != std::string_view::npos) {
    return Wrapf(ErrInvalidKey, "{}: keys must not contain the byte 0x00", ErrInvalidKey);
  }
  return Error();
}

// The upper bound serves the 2 * t - 1 in Node::IsFull: at t = 4611686018427387903, 2t is
// 9223372036854775806, still within int64_t.
bool IsValidBranchingFactor(int64_t t) { return t >= 2 && t <= std::numeric_limits<int64_t>::max() / 2; }

static std::atomic<bool> countedNames{false};
static std::atomic<uint64_t> nameCounter{0};

// Builds 16 bytes, sets the UUID version and variant bits, formats them as text and hashes that
// text. The order of calls matters when names are counted: it decides which node gets which file
// name.
crypto::SHA256 NewID() {
  unsigned char b[16] = {};
  if (countedNames.load(std::memory_order_relaxed)) {
    uint64_t n = nameCounter.fetch_add(1, std::memory_order_relaxed);
    // The counter goes big-endian into bytes 8 to 15, and the variant bits then overwrite the top
    // two bits of byte 8. A count of 258 gives the text 00000000-0000-4000-8000-000000000102.
    for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<unsigned char>(n >> (8 * i));
  } else if (RAND_bytes(b, sizeof b) != 1) {
    // Ids must never repeat; without randomness no node can be named safely.
    std::fprintf(stderr, "korvala: random source failed while naming a B-tree node\n");
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 hex digits and 4 hyphens, plus the terminating zero that snprintf writes; the hash below
  // covers only the 36 visible characters.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return crypto::NewSHA256FromString(std::string_view(text, 36));
}

// Each call restarts the counter, whichever way it switches, so a second run in the same process
// gets the same names as the first.
void UseCountedNodeNamesForTesting(bool on) {
  nameCounter.store(0);
  countedNames.store(on);
}

std::string GetTreeFilePath(std::string_view directory) { return fsutils::Join({directory, "tree.kvlx"}); }

// NodeReader uses the same hex digits as its cache key, so a node's file and its cache entry are
// both found from the pointer alone.
std::string GetNodeFileName(const Pointer& pointer) { return pointer.Hex() + ".kvlx"; }

// ---- leaves ----

LeafNode::LeafNode(crypto::SHA256 id, std::vector<std::string> keys, std::vector<VarData> data, Pointer left,
                   Pointer right)
    : keys_(std::move(keys)), data_(std::move(data)), left_(left), right_(right) {
  // id_ belongs to the base class, so it cannot be set in the member initializer list.
  id_ = std::move(id);
}

// Relies on keys_ being sorted. The result is keys_.size() when each key is less than the one
// sought, so callers test the bound before they compare.
size_t LeafNode::LowerBound(std::string_view key) const {
  return static_cast<size_t>(std::lower_bound(keys_.begin(), keys_.end(), key) - keys_.begin());
}

std::optional<VarData> LeafNode::Lookup(std::string_view key) const {
  size_t i = LowerBound(key);
  if (i < keys_.size() && keys_[i] == key) return data_[i];
  return std::nullopt;
}

bool LeafNode::ContainsKey(std::string_view key) const {
  size_t i = LowerBound(key);
  return i < keys_.size() && keys_[i] == key;
}

// keys_ and data_ are parallel: entry i of one belongs to entry i of the other, so both are
// changed at the same index. Putting "b" into {"a", "c"} finds index 1 and gives {"a", "b", "c"}.
// Nothing here limits the size; Insert splits a full leaf before it calls this.
void LeafNode::Put(std::string_view key, VarData value) {
  size_t i = LowerBound(key);
  if (i < keys_.size() && keys_[i] == key) {
    data_[i] = std::move(value);
    return;
  }
  keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(i), std::string(key));
  data_.insert(data_.begin() + static_cast<std::ptrdiff_t>(i), std::move(value));
}

std::string LeafNode::String() const { return Render(*this, false); }

Result<std::string> LeafNode::Marshal() const {
  nodefile::File file = nodefile::NewLeafNodeFile();
  file.SetLeafNodeBody(keys_, data_, left_, right_);
  return std::move(file).Bytes();
}

// Copies the entries into two new leaves already linked to each other and to the old outer
// neighbours. This leaf stays unchanged, and the neighbours still point to its old id until Insert
// relinks them.
Result<Node::Halves> LeafNode::Split() const {
  size_t n = keys_.size();
  if (n < 3) return Unexpected(ErrNodeNotFullEnough);
  // With 3 keys m is 1: the left leaf takes keys 0 and 1, the right one takes key 2, and key 1 is
  // the separator.
  size_t m = (n - 1) / 2;
  auto m1 = static_cast<std::ptrdiff_t>(m + 1);
  // The right half is named first, as the halves' order of creation is part of the file history.
  crypto::SHA256 rightID = NewID();
  crypto::SHA256 leftID = NewID();
  auto right = std::make_shared<LeafNode>(rightID, std::vector<std::string>(keys_.begin() + m1, keys_.end()),
                                          std::vector<VarData>(data_.begin() + m1, data_.end()),
                                          filepointer::NewPointer(leftID), right_);
  auto left = std::make_shared<LeafNode>(leftID, std::vector<std::string>(keys_.begin(), keys_.begin() + m1),
                                         std::vector<VarData>(data_.begin(), data_.begin() + m1), left_,
                                         filepointer::NewPointer(rightID));
  // The separator is a copy of the left leaf's last key, which stays in the leaf with its value.
  // That matches the descent, where a key equal to a separator goes left.
  return Halves{std::move(left), keys_[m], std::move(right)};
}

// The id comes from the pointer that led to the file. The type and the body are checked before a
// member is assigned, so a failure leaves the node as it was.
Error LeafNode::Unmarshal(const crypto::SHA256& id, const nodefile::File& file) {
  if (file.FileType() != nodefile::kLeafNode) return ErrNotALeafNode;
  auto body = nodefile::DecodeLeafNodeBody(file.Body());
  if (!body) return body.error();
  id_ = id;
  keys_ = std::move(body->keys);
  data_.clear();
  data_.reserve(body->data.size());
  // The items are views into the file's bytes, which the caller drops.
  for (const VarData& v : body->data) data_.push_back(v.Copy());
  left_ = body->left;
  right_ = body->right;
  return Error();
}

// ---- internal nodes ----

InternalNode::InternalNode(crypto::SHA256 id, std::vector<Pointer> pointers, std::vector<std::string> keys)
    : pointers_(std::move(pointers)), keys_(std::move(keys)) {
  id_ = std::move(id);
}

// For separators {"d", "m"}, "d" gives 0, "e" gives 1 and "z" gives 2, the last child.
size_t InternalNode::FindKeyIndex(std::string_view key) const {
  return static_cast<size_t>(std::lower_bound(keys_.begin(), keys_.end(), key) - keys_.begin());
}

// Replacing B by B1 and B2 at index 1 of pointers {A, B, C}: B1 is inserted in front of B, giving
// {A, B1, B, C}, and then the slot at index 2, still B, is overwritten with B2. One key and one
// pointer are added, so there is still one more pointer than keys.
void InternalNode::InsertChildren(size_t index, const Node& left, std::string separator, const Node& right) {
  keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(index), std::move(separator));
  pointers_.insert(pointers_.begin() + static_cast<std::ptrdiff_t>(index), left.Self());
  pointers_[index + 1] = right.Self();
}

std::string InternalNode::String() const { return Render(*this, false); }

Result<std::string> InternalNode::Marshal() const {
  nodefile::File file = nodefile::NewInternalNodeFile();
  if (Error err = file.SetInternalNodeBody(keys_, pointers_)) return Unexpected(err);
  return std::move(file).Bytes();
}

Result<Node::Halves> InternalNode::Split() const {
  size_t n = keys_.size();
  if (n < 3) return Unexpected(ErrNodeNotFullEnough);
  // The ranges below take pointers by key positions, so the counts must agree before anything is
  // copied.
  if (pointers_.size() != n + 1) return Unexpected(ErrPointersNotKeysPlusOne);
  // With 3 keys and 4 pointers m is 1: the left node gets key 0 and pointers 0 and 1, the right
  // one key 2 and pointers 2 and 3.
  size_t m = (n - 1) / 2;
  auto at = [](size_t i) { return static_cast<std::ptrdiff_t>(i); };
  crypto::SHA256 rightID = NewID();
  crypto::SHA256 leftID = NewID();
  auto right = std::make_shared<InternalNode>(rightID, std::vector<Pointer>(pointers_.begin() + at(m + 1), pointers_.end()),
                                              std::vector<std::string>(keys_.begin() + at(m + 1), keys_.end()));
  auto left = std::make_shared<InternalNode>(leftID, std::vector<Pointer>(pointers_.begin(), pointers_.begin() + at(m + 1)),
                                             std::vector<std::string>(keys_.begin(), keys_.begin() + at(m)));
  // Unlike in a leaf, key m moves up to the parent and stays in neither half; it only guides the
  // search and has no value to lose.
  return Halves{std::move(left), keys_[m], std::move(right)};
}

Error InternalNode::Unmarshal(const crypto::SHA256& id, const nodefile::File& file) {
  if (file.FileType() != nodefile::kInternalNode) return ErrNotAnInternalNode;
  auto body = nodefile::DecodeInternalNodeBody(file.Body());
  if (!body) return body.error();
  id_ = id;
  pointers_ = std::move(body->pointers);
  keys_ = std::move(body->keys);
  return Error();
}

// ---- reading and writing nodes ----

Result<std::shared_ptr<Node>> UnmarshalNode(const crypto::SHA256& id, const nodefile::File& file) {
  // The type byte picks the class, and the virtual Unmarshal then fills it; an unknown type is
  // refused before the body is decoded.
  std::shared_ptr<Node> node;
  switch (file.FileType()) {
    case nodefile::kLeafNode:
      node = std::make_shared<LeafNode>();
      break;
    case nodefile::kInternalNode:
      node = std::make_shared<InternalNode>();
      break;
    default:
      return Unexpected(ErrNodeTypeUnknown);
  }
  if (Error err = node->Unmarshal(id, file)) return Unexpected(err);
  return node;
}

std::string NodeReader::NodeFilePath(const Pointer& pointer) const {
  return fsutils::Join({directory_, GetNodeFileName(pointer)});
}

// Nodes come from the cache when they can, and otherwise from a file that is validated, decoded
// and then cached. Holders of a cached node share one object, so a change that Insert makes in
// place is seen by later readers of the cache.
Result<std::shared_ptr<Node>> NodeReader::GetNode(Transaction& tx, const Pointer& pointer) const {
  std::string key = pointer.Hex();
  // A hit returns without touching the transaction.
  if (auto [node, found] = cache_->Get(key); found) return node;
  auto bytes = tx.ReadFile(NodeFilePath(pointer));
  if (!bytes) return Unexpected(bytes.error());
  nodefile::File file(std::move(*bytes));
  // Validation has to come first, because decoding expects a file that has passed it.
  if (Error err = file.Validate(nodefile::kCurrentVersion)) return Unexpected(err);
  auto node = UnmarshalNode(pointer.NodeID(), file);
  if (!node) return node;
  cache_->Put(key, *node);
  return node;
}

Error NodeReader::WriteNode(Transaction& tx, const std::shared_ptr<Node>& node) const {
  auto bytes = node->Marshal();
  if (!bytes) return bytes.error();
  Pointer self = node->Self();
  if (Error err = tx.WriteFile(NodeFilePath(self), std::move(*bytes))) return err;
  // The node enters the cache only after the transaction has accepted the write, so a new node
  // whose write failed is not added.
  cache_->Put(self.Hex(), node);
  return Error();
}

// ---- the tree ----

Result<Tree> Tree::CreateTree(Transaction& tx, std::string directory, int64_t branchingFactor, NodeCachePtr cache) {
  if (!IsValidBranchingFactor(branchingFactor)) {
    return Unexpected(Wrapf(ErrInvalidBranchingFactor, "{}: {}", ErrInvalidBranchingFactor, branchingFactor));
  }
  Tree tree(branchingFactor, std::move(directory), std::move(cache));
  // The first root is a leaf without neighbours, and the only kind of leaf that may be empty.
  auto root = std::make_shared<LeafNode>(NewID(), std::vector<std::string>{}, std::vector<VarData>{},
                                         filepointer::NilPointer, filepointer::NilPointer);
  tree.root_ = root->Self();
  // The root's file is written before the tree file that names it.
  if (Error err = tree.reader_.WriteNode(tx, root)) return Unexpected(err);
  if (Error err = tree.WriteTreeFile(tx)) return Unexpected(err);
  return tree;
}

// Reads only the tree file. The root node is fetched at first use, so a missing or damaged root
// shows up there and not here.
Result<Tree> Tree::LoadTree(Transaction& tx, std::string directory, NodeCachePtr cache) {
  auto bytes = tx.ReadFile(GetTreeFilePath(directory));
  if (!bytes) return Unexpected(bytes.error());
  treefile::File file(std::move(*bytes));
  if (Error err = file.Validate(treefile::kCurrentVersion)) return Unexpected(err);
  // A stored t below 2 would never split (or split into nothing); refuse it before any use.
  int64_t t = file.BranchingFactor();
  if (!IsValidBranchingFactor(t)) {
    return Unexpected(Wrapf(ErrInvalidBranchingFactor, "{}: {}", ErrInvalidBranchingFactor, t));
  }
  Tree tree(t, std::move(directory), std::move(cache));
  tree.root_ = file.RootNodePointer();
  return tree;
}

Error Tree::WriteTreeFile(Transaction& tx) const {
  treefile::File file;
  file.SetBranchingFactor(branchingFactor_);
  file.SetRootNodePointer(root_);
  return tx.WriteFile(GetTreeFilePath(Directory()), std::move(file).Bytes());
}

// One pass from the root to a leaf, where each turn of the loop splits a node, goes down a level
// or stores the entry. With t = 2, adding "d" to a root leaf {"a", "b", "c"} splits it into {"a",
// "b"} and {"c"} under a new root with separator "b"; "d" goes right and gives {"c", "d"}.
Error Tree::Insert(Transaction& tx, std::string_view key, std::string_view value) {
  if (Error err = CheckKey(key)) return err;
  auto got = reader_.GetNode(tx, root_);
  if (!got) return got.error();
  std::shared_ptr<Node> node = *got;
  std::shared_ptr<InternalNode> parent;  // null: the tree itself is the parent
  size_t childIndex = 0;                 // node's index among parent's pointers
  // Ids of the nodes that were split. Their files stay until the end, when no written node refers
  // to them any more.
  std::vector<Pointer> replaced;

  for (int depth = 0;;) {
    // Splitting before the descent means that a parent already has room when its child splits, so
    // the separator never forces a step back up.
    if (node->IsFull(branchingFactor_)) {
      auto halves = node->Split();
      if (!halves) return halves.error();
      replaced.push_back(node->Self());
      auto& [left, separator, right] = *halves;
      // Strictly greater, to agree with FindKeyIndex: a key equal to the separator belongs in the
      // left half.
      bool goRight = key > std::string_view(separator);
      // Kept in a variable because parent is set just below, while the choice of what to write at
      // the end of the split still depends on it.
      bool rootSplit = !parent;
      if (rootSplit) {
        auto newRoot = std::make_shared<InternalNode>(NewID(), std::vector<Pointer>{left->Self(), right->Self()},
                                                      std::vector<std::string>{separator});
        // Only the tree in memory changes here; the tree file follows once both halves are
        // written.
        root_ = newRoot->Self();
        if (Error err = reader_.WriteNode(tx, newRoot)) return err;
        // Further splits at this level (only a damaged, overfull node needs them) hook into it.
        parent = std::move(newRoot);
        childIndex = 0;
      } else {
        // The index from the descent rather than a new search: it is the split node's slot even
        // when a damaged parent's separators do not bracket the child's keys.
        parent->InsertChildren(childIndex, *left, separator, *right);
      }
      // Only leaves are chained. The outer neighbours still name the split leaf, so each one is
      // pointed at the half now next to it; a nil pointer marks an end of the chain.
      if (node->IsLeaf()) {
        const auto& l = static_cast<const LeafNode&>(*left);
        const auto& r = static_cast<const LeafNode&>(*right);
        if (!filepointer::IsNilPointer(l.Left())) {
          auto neighbour = reader_.GetNode(tx, l.Left());
          if (!neighbour) return neighbour.error();
          // Checked before the cast below, which would be undefined for an internal node.
          if (!(*neighbour)->IsLeaf()) return ErrTreeStructureInvalid;
          static_cast<LeafNode&>(**neighbour).right_ = l.Self();
          if (Error err = reader_.WriteNode(tx, *neighbour)) return err;
        }
        if (!filepointer::IsNilPointer(r.Right())) {
          auto neighbour = reader_.GetNode(tx, r.Right());
          if (!neighbour) return neighbour.error();
          if (!(*neighbour)->IsLeaf()) return ErrTreeStructureInvalid;
          static_cast<LeafNode&>(**neighbour).left_ = r.Self();
          if (Error err = reader_.WriteNode(tx, *neighbour)) return err;
        }
      }
      if (Error err = reader_.WriteNode(tx, left)) return err;
      if (Error err = reader_.WriteNode(tx, right)) return err;
      // Written after the halves, so the parent or tree file never names a child that has not been
      // written yet.
      if (Error err = rootSplit ? WriteTreeFile(tx) : reader_.WriteNode(tx, parent)) return err;
      if (goRight) {
        node = right;
        // The right half sits one slot after the left, and childIndex must follow it in case this
        // half is split too.
        childIndex += 1;
      } else {
        node = left;
      }
      // The chosen half goes through the fullness test again before the search moves on.
      continue;
    }
    if (!node->IsLeaf()) {
      // Counts only steps down, so splits do not use up the depth limit.
      if (++depth > kMaxDepth) return TooDeep();
      auto internal = std::static_pointer_cast<InternalNode>(node);
      childIndex = internal->FindKeyIndex(key);
      auto child = reader_.GetNode(tx, internal->Pointers()[childIndex]);
      if (!child) return child.error();
      parent = internal;
      node = *child;
      continue;
    }
    auto& leaf = static_cast<LeafNode&>(*node);
    // Encode adds the length prefix that the stored form carries; iteration gives the value back
    // without it.
    leaf.Put(key, vardata::Encode(value));
    if (Error err = reader_.WriteNode(tx, node)) return err;
    // Last on purpose: the parents, neighbours and tree file written above no longer name these
    // nodes.
    for (const Pointer& p : replaced) {
      if (Error err = tx.Remove(reader_.NodeFilePath(p))) return err;
    }
    return Error();
  }
}

Result<std::shared_ptr<const LeafNode>> Tree::Find(Transaction& tx, std::string_view key) const {
  return FindLeaf(tx, reader_, root_, key);
}

// The iterator moves into the producer's function, which is mutable because each Next advances it.
// It keeps the root pointer from the time of this call, and borrows tx.
PairStream Tree::IterateAll(Transaction& tx, const Context& ctx) const {
  Iterator it = Iterate(tx);
  return PairStream(ctx, 1, [it = std::move(it)](const Context& c, Channel<PairResult>& out) mutable {
    stream::Pump<Pair>(c, out, [&](const Context& cc) { return it.Next(cc); });
  });
}

PairStream Tree::IterateFrom(Transaction& tx, const Context& ctx, std::string key) const {
  // The key is not looked up here; a missing one is reported by the first Next, as an item of the
  // stream.
  Iterator it = IterateFromKey(tx, std::move(key));
  return PairStream(ctx, 1, [it = std::move(it)](const Context& c, Channel<PairResult>& out) mutable {
    stream::Pump<Pair>(c, out, [&](const Context& cc) { return it.Next(cc); });
  });
}

// ---- iteration ----

Error Iterator::Start() {
  if (!from_) {
    auto smallest = SmallestKey(*tx_, reader_, root_);
    if (!smallest) return smallest.error();
    if (!*smallest) {
      done_ = true;  // an empty tree
      return Error();
    }
    from_ = std::move(*smallest);
  }
  auto leaf = FindLeaf(*tx_, reader_, root_, *from_);
  if (!leaf) return leaf.error();
  const auto& keys = (*leaf)->Keys();
  // An exact match is required: a start key that is absent gives an error, not the next greater
  // entry.
  auto at = std::find(keys.begin(), keys.end(), *from_);
  if (at == keys.end()) return ErrKeyNotFound;
  leaf_ = std::move(*leaf);
  index_ = static_cast<size_t>(at - keys.begin());
  return Error();
}

Result<std::optional<Pair>> Iterator::Next(const Context& ctx) {
  // Marks the iterator as ended and lets go of its leaf, so later calls return nullopt instead of
  // repeating the error.
  auto fail = [this](Error err) -> Result<std::optional<Pair>> {
    done_ = true;
    leaf_.reset();
    return Unexpected(std::move(err));
  };
  if (done_) return std::nullopt;
  if (!started_) {
    // Set before Start runs, so a failed start is not tried again.
    started_ = true;
    if (Error err = Start()) return fail(err);
    if (done_) return std::nullopt;
  }
  while (true) {
    // Checked before each entry and each step to another leaf, so a long walk stops soon after the
    // context ends.
    if (ctx.Done()) return fail(ctx.Err());
    if (index_ < leaf_->Keys().size()) {
      const std::string& key = leaf_->Keys()[index_];
      // Keys only ever grow along the chain; anything else is a damaged chain (perhaps a cycle)
      // that must not be walked for ever.
      if (last_ && !(*last_ < key)) return fail(ErrTreeStructureInvalid);
      // Kept across leaves, so the order check also covers the step from one leaf's last key to
      // the next leaf's first.
      last_ = key;
      // Key and value are copied, so the pair stays valid after the iterator moves to another
      // leaf.
      Pair pair{key, std::string(leaf_->Data()[index_].Data())};
      ++index_;
      return std::optional<Pair>(std::move(pair));
    }
    if (filepointer::IsNilPointer(leaf_->Right())) {
      done_ = true;
      leaf_.reset();
      return std::nullopt;
    }
    auto next = reader_.GetNode(*tx_, leaf_->Right());
    if (!next) return fail(next.error());
    // Only the root of an empty tree is an empty leaf; an empty one in the chain could be a cycle.
    if (!(*next)->IsLeaf() || (*next)->Keys().empty()) return fail(ErrTreeStructureInvalid);
    // Holding the shared pointer keeps this leaf alive while its entries are read.
    leaf_ = std::static_pointer_cast<const LeafNode>(*next);
    index_ = 0;
  }
}

// ---- diagnosis ----

Result<int64_t> Tree::Depth(Transaction& tx) const {
  // Walks the tree breadth first from the root at level 0, so a tree of one leaf has depth 0.
  int64_t deepest = 0;
  std::deque<std::pair<Pointer, int64_t>> pending{{root_, 0}};
  std::unordered_set<Pointer> seen;
  while (!pending.empty()) {
    // Copied out, because pop_front destroys the element.
    auto [pointer, level] = pending.front();
    pending.pop_front();
    if (level > kMaxDepth) return Unexpected(TooDeep());
    // A node reached twice would make the walk grow without bound.
    if (!seen.insert(pointer).second) return Unexpected(ErrTreeStructureInvalid);
    auto node = reader_.GetNode(tx, pointer);
    if (!node) return Unexpected(node.error());
    deepest = std::max(deepest, level);
    if (!(*node)->IsLeaf()) {
      for (const Pointer& p : static_cast<const InternalNode&>(**node).Pointers()) pending.emplace_back(p, level + 1);
    }
  }
  return deepest;
}

Result<std::string> Tree::String(Transaction& tx, bool colour) const {
  std::string out = fmt::format("root {}\n", colour ? "\x1b[92m" + ShortHex(root_) + "\x1b[0m" : ShortHex(root_));
  std::deque<std::pair<Pointer, int64_t>> pending{{root_, 0}};
  int64_t level = 0;
  std::unordered_set<Pointer> seen;
  while (!pending.empty()) {
    auto [pointer, nodeLevel] = pending.front();
    pending.pop_front();
    if (nodeLevel > kMaxDepth) return Unexpected(TooDeep());
    // A node reached twice would make the walk grow without bound.
    if (!seen.insert(pointer).second) return Unexpected(ErrTreeStructureInvalid);
    auto node = reader_.GetNode(tx, pointer);
    if (!node) return Unexpected(node.error());
    // The queue is first in, first out, so levels never go down, and a heading is due only when
    // the first node of a deeper level arrives. The root's own line gets no "level 0" heading.
    if (nodeLevel > level) {
      level = nodeLevel;
      out += fmt::format("level {}\n", level);
    }
    out += "    " + Render(**node, colour) + "\n";
    if (!(*node)->IsLeaf()) {
      for (const Pointer& p : static_cast<const InternalNode&>(**node).Pointers()) pending.emplace_back(p, nodeLevel + 1);
    }
  }
  return out;
}

}  // namespace korvala::old::storage::datastructures::btree
