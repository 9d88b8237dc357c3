#include "old/storage/modules/indexes/nameset/nameset.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "old/storage/datastructures/btree/nodefile/nodefile.hpp"
#include "old/storage/datastructures/btree/treefile/treefile.hpp"
#include "old/transactions/utils/utils.hpp"

namespace korvala::old::storage::modules::indexes::nameset {

using transactions::Transaction;
namespace filepointer = datastructures::filepointer;
namespace nodefile = datastructures::btree::nodefile;
namespace treefile = datastructures::btree::treefile;

const Error ErrNotInitialized = Error::New("index is not initialized");

// The committed nodes are what the files hold and are never changed in place. While a transaction
// is open, the tree sees the staged layer first; inside an insert every committed node it asks for
// is copied into that layer before the tree gets it, because the tree may change whatever it gets.
class StagedNodeCache final : public btree::NodeCache {
 public:
  using NodePtr = std::shared_ptr<btree::Node>;

  std::pair<NodePtr, bool> Get(const std::string& key) override {
    {
      std::shared_lock lock(mu_);
      if (auto it = staged_.find(key); it != staged_.end()) return {it->second, true};
      auto it = committed_.find(key);
      if (it == committed_.end()) return {nullptr, false};
      if (!inInsert_) return {it->second, true};
    }
    std::unique_lock lock(mu_);
    if (auto it = staged_.find(key); it != staged_.end()) return {it->second, true};
    auto it = committed_.find(key);
    if (it == committed_.end()) return {nullptr, false};
    NodePtr copy = Copy(*it->second);
    staged_.emplace(key, copy);
    return {copy, true};
  }

  void Put(const std::string& key, NodePtr node) override {
    std::unique_lock lock(mu_);
    (open_ ? staged_ : committed_).insert_or_assign(key, std::move(node));
  }

  // Brackets one Tree::Insert; the transaction stays open until Commit or Rollback.
  void BeginInsert() {
    std::unique_lock lock(mu_);
    open_ = true;
    inInsert_ = true;
  }
  void EndInsert() {
    std::unique_lock lock(mu_);
    inInsert_ = false;
  }

  void Commit() {
    std::unique_lock lock(mu_);
    for (auto& [key, node] : staged_) committed_.insert_or_assign(key, std::move(node));
    staged_.clear();
    open_ = false;
  }
  void Rollback() {
    std::unique_lock lock(mu_);
    staged_.clear();
    open_ = false;
  }

 private:
  static NodePtr Copy(const btree::Node& node) {
    if (node.IsLeaf()) return std::make_shared<btree::LeafNode>(static_cast<const btree::LeafNode&>(node));
    return std::make_shared<btree::InternalNode>(static_cast<const btree::InternalNode&>(node));
  }

  std::shared_mutex mu_;
  std::unordered_map<std::string, NodePtr> committed_;
  std::unordered_map<std::string, NodePtr> staged_;
  bool open_ = false;
  bool inInsert_ = false;
};

namespace {

constexpr std::string_view kNodeFileSuffix = ".kvlx";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The node a file name "<64 hex digits>.kvlx" names, if it is one.
std::optional<filepointer::Pointer> NodePointerOfFileName(std::string_view name) {
  if (name.size() != 64 + kNodeFileSuffix.size() || !name.ends_with(kNodeFileSuffix)) return std::nullopt;
  filepointer::Pointer::Bytes raw{};
  for (size_t i = 0; i < raw.size(); ++i) {
    int hi = HexDigit(name[2 * i]);
    int lo = HexDigit(name[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    raw[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return filepointer::Pointer(raw);
}

// The node file's content as a node, or the reason it is none.
Result<std::shared_ptr<btree::Node>> DecodeNodeFile(const filepointer::Pointer& pointer, std::string bytes) {
  nodefile::File file(std::move(bytes));
  if (Error err = file.Validate(nodefile::kCurrentVersion)) return Unexpected(err);
  return btree::UnmarshalNode(pointer.NodeID(), file);
}

// Copies committed nodes for the tree for the length of one Tree::Insert.
class InsertScope {
 public:
  explicit InsertScope(StagedNodeCache& cache) : cache_(cache) { cache_.BeginInsert(); }
  ~InsertScope() { cache_.EndInsert(); }
  InsertScope(const InsertScope&) = delete;
  InsertScope& operator=(const InsertScope&) = delete;

 private:
  StagedNodeCache& cache_;
};

}  // namespace

NameSet::NameSet(std::string directory) : directory_(std::move(directory)) {}
NameSet::NameSet(NameSet&&) noexcept = default;
NameSet& NameSet::operator=(NameSet&&) noexcept = default;
NameSet::~NameSet() = default;

Error NameSet::Initialize(Transaction& tx) {
  tree_.reset();
  committed_.reset();
  if (Error err = transactions::utils::EnsureDirectoryExists(tx, directory_)) {
    return Wrapf(err, "failed to create index directory {}: {}", Quote(directory_), err);
  }
  cache_ = std::make_shared<StagedNodeCache>();
  auto loaded = btree::Tree::LoadTree(tx, directory_, cache_);
  Error failure;
  if (loaded) {
    // Every operation starts at the root: reading it now turns a torn first creation into
    // something Recover can mend, rather than a failure of the first write.
    auto root = btree::NodeReader(directory_, cache_).GetNode(tx, loaded->RootPointer());
    if (root) {
      tree_ = *loaded;
      committed_ = std::move(*loaded);
      return Error();
    }
    failure = root.error();
  } else {
    failure = loaded.error();
  }
  bool treeFileMissing = !loaded && IsNotExist(loaded.error());
  auto mended = Recover(tx);
  if (!mended) return mended.error();
  if (*mended) return Error();
  if (treeFileMissing) return Create(tx);
  return Wrapf(failure, "failed to check for existing btree in directory {}: {}", Quote(directory_), failure);
}

// A tree that never split has one node file. Its root and tree file are written one after the other
// when the index is created, so a crash can leave either of them missing or torn; both can be
// rebuilt: a valid lone leaf is the whole tree, anything less is an empty one. False when the
// directory holds more than such a tree, or a node file that cannot be read: that is not for
// this to decide.
Result<bool> NameSet::Recover(Transaction& tx) {
  auto entries = tx.ReadDir(directory_);
  if (!entries) return false;
  std::vector<std::pair<std::string, filepointer::Pointer>> nodeFiles;
  for (const auto& entry : *entries) {
    if (entry.isDir) continue;
    if (auto pointer = NodePointerOfFileName(entry.name)) nodeFiles.emplace_back(entry.name, *pointer);
  }
  if (nodeFiles.size() > 1) return false;
  if (nodeFiles.empty()) {
    if (Error err = Create(tx)) return Unexpected(err);
    return true;
  }

  const auto& [name, pointer] = nodeFiles.front();
  std::string path = directory_ + "/" + name;
  auto bytes = tx.ReadFile(path);
  if (!bytes) return false;
  auto node = DecodeNodeFile(pointer, std::move(*bytes));
  if (!node) {
    if (Error err = tx.Remove(path)) return Unexpected(err);
    if (Error err = Create(tx)) return Unexpected(err);
    return true;
  }
  const auto* leaf = dynamic_cast<const btree::LeafNode*>(node->get());
  if (leaf == nullptr || !filepointer::IsNilPointer(leaf->Left()) || !filepointer::IsNilPointer(leaf->Right())) {
    return false;
  }
  treefile::File file;
  file.SetBranchingFactor(kBranchingFactor);
  file.SetRootNodePointer(pointer);
  if (Error err = tx.WriteFile(btree::GetTreeFilePath(directory_), std::move(file).Bytes())) return Unexpected(err);
  auto loaded = btree::Tree::LoadTree(tx, directory_, cache_);
  if (!loaded) return Unexpected(loaded.error());
  tree_ = *loaded;
  committed_ = std::move(*loaded);
  return true;
}

// The root leaf first, the tree file last: the tree file's presence marks a finished creation.
Error NameSet::Create(Transaction& tx) {
  auto created = btree::Tree::CreateTree(tx, directory_, kBranchingFactor, cache_);
  if (!created) return created.error();
  tree_ = *created;
  committed_ = std::move(*created);
  return Error();
}

Result<btree::Tree> NameSet::TreeAt(Transaction& tx) const {
  transactions::SnapshotMemo* snapshot = tx.Snapshot();
  if (snapshot == nullptr) {
    if (!tree_) return Unexpected(ErrNotInitialized);
    return *tree_;
  }
  struct Loaded {
    Result<btree::Tree> tree;
  };
  auto loaded = std::static_pointer_cast<Loaded>(snapshot->Memo("nameset:" + directory_, [&]() -> std::shared_ptr<void> {
    auto cache = std::make_shared<datastructures::caching::detail::EternalCache<std::string, std::shared_ptr<btree::Node>>>();
    return std::make_shared<Loaded>(Loaded{btree::Tree::LoadTree(tx, directory_, std::move(cache))});
  }));
  return loaded->tree;
}

Result<bool> NameSet::Contains(Transaction& tx, std::string_view name) const {
  if (tx.Snapshot() != nullptr) {
    auto tree = TreeAt(tx);
    if (!tree) return Unexpected(tree.error());
    auto leaf = tree->Find(tx, name);
    if (!leaf) return Unexpected(leaf.error());
    return (*leaf)->ContainsKey(name);
  }
  if (!tree_) return Unexpected(ErrNotInitialized);
  auto leaf = tree_->Find(tx, name);
  if (!leaf) return Unexpected(leaf.error());
  return (*leaf)->ContainsKey(name);
}

Error NameSet::Insert(Transaction& tx, std::span<const std::string> names) {
  if (!tree_) return ErrNotInitialized;
  for (const std::string& name : names) {
    auto present = Contains(tx, name);
    if (!present) return present.error();
    if (*present) continue;
    InsertScope scope(*cache_);
    if (Error err = tree_->Insert(tx, name, "")) return err;
  }
  return Error();
}

void NameSet::Commit() {
  if (!tree_) return;
  cache_->Commit();
  committed_ = tree_;
}

void NameSet::Rollback() {
  if (!tree_) return;
  cache_->Rollback();
  tree_ = committed_;
}

Result<Cursor> NameSet::Seek(Transaction& tx, std::string from) const {
  if (tx.Snapshot() != nullptr) {
    auto tree = TreeAt(tx);
    if (!tree) return Unexpected(tree.error());
    btree::NodeReader reader = tree->Reader();
    return Cursor(tx, std::move(*tree), std::move(reader), std::move(from));
  }
  if (!tree_) return Unexpected(ErrNotInitialized);
  return Cursor(tx, *tree_, btree::NodeReader(directory_, cache_), std::move(from));
}

Result<std::optional<std::string>> Cursor::Fail(Error err) {
  done_ = true;
  leaf_.reset();
  return Unexpected(std::move(err));
}

Result<std::optional<std::string>> Cursor::Next(const Context& ctx) {
  if (done_) return std::nullopt;
  if (!started_) {
    started_ = true;
    auto leaf = tree_.Find(*tx_, from_);
    if (!leaf) return Fail(leaf.error());
    leaf_ = std::move(*leaf);
    const auto& keys = leaf_->Keys();
    index_ = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), from_) - keys.begin());
  }
  while (true) {
    if (ctx.Done()) return Fail(ctx.Err());
    const auto& keys = leaf_->Keys();
    if (index_ < keys.size()) {
      const std::string& key = keys[index_++];
      // Keys only grow along the leaf chain; anything else is damage (perhaps a cycle).
      if (last_ && !(*last_ < key)) return Fail(btree::ErrTreeStructureInvalid);
      last_ = key;
      return std::optional<std::string>(key);
    }
    if (filepointer::IsNilPointer(leaf_->Right())) {
      done_ = true;
      leaf_.reset();
      return std::nullopt;
    }
    auto next = reader_.GetNode(*tx_, leaf_->Right());
    if (!next) return Fail(next.error());
    // Only an empty tree's root is an empty leaf.
    if (!(*next)->IsLeaf() || (*next)->Keys().empty()) return Fail(btree::ErrTreeStructureInvalid);
    leaf_ = std::static_pointer_cast<const btree::LeafNode>(*next);
    index_ = 0;
  }
}

Error FindNameMissingFrom(const btree::Tree& tree, transactions::Transaction& tx,
                          const std::unordered_set<std::string>& seen, std::string_view noun,
                          std::string_view plural) {
  auto names = tree.Iterate(tx);
  while (true) {
    auto next = names.Next(Context::Background());
    if (!next) return Wrapf(next.error(), "failed to iterate over {}: {}", plural, next.error());
    if (!*next) return Error();
    if (!seen.contains((*next)->Key)) return Errorf("{} {} is not present in the events", noun, Quote((*next)->Key));
  }
}

}  // namespace korvala::old::storage::modules::indexes::nameset
