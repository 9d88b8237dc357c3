// A set of names kept in a B-tree of its own directory (empty values, branching factor 12), the
// common ground of the event-types and subjects indexes.
//
// Inserts are staged: the tree changes its cached nodes in place, so the set hands it copies while
// it inserts and keeps the nodes that match the disk apart. A transaction that reached the disk is
// published with Commit; one that was discarded is undone with Rollback, which brings the tree's
// root and every cached node back to what the files hold. Nothing needs reading again.
//
// No lock: inserts run alone (under the store's write lock), reads may run side by side. A read
// through a snapshot's transaction never looks at the set's own tree or cache, which the writer
// changes meanwhile: it loads the tree as the snapshot's files have it, with a node cache of that
// snapshot's, shared by its readers and freed with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "old/storage/datastructures/btree/btree.hpp"
#include "old/transactions/transaction.hpp"

namespace korvala::old::storage::modules::indexes::nameset {

namespace btree = datastructures::btree;

inline constexpr int64_t kBranchingFactor = 12;

// An operation other than Initialize before Initialize succeeded.
extern const Error ErrNotInitialized;  // "index is not initialized"

class StagedNodeCache;

// Names in byte order from a lower bound on. It borrows the transaction, which must outlive it, and
// sees the set as it was when the cursor was made.
class Cursor {
 public:
  // The next name, nullopt at the end, or the error that ends the walk (also ctx's once it ended).
  Result<std::optional<std::string>> Next(const Context& ctx);

 private:
  friend class NameSet;
  Cursor(transactions::Transaction& tx, btree::Tree tree, btree::NodeReader reader, std::string from)
      : tx_(&tx), tree_(std::move(tree)), reader_(std::move(reader)), from_(std::move(from)) {}
  Result<std::optional<std::string>> Fail(Error err);

  transactions::Transaction* tx_;
  btree::Tree tree_;
  btree::NodeReader reader_;
  std::string from_;
  bool started_ = false;
  bool done_ = false;
  std::shared_ptr<const btree::LeafNode> leaf_;
  size_t index_ = 0;
  std::optional<std::string> last_;
};

class NameSet {
 public:
  explicit NameSet(std::string directory);
  NameSet(NameSet&&) noexcept;
  NameSet& operator=(NameSet&&) noexcept;
  ~NameSet();

  // Opens the tree of the directory, or creates an empty one when there is none. A directory that
  // holds no more than one node file belongs to a tree that never split; when such a tree cannot
  // be opened (a first creation cut short: a missing or torn tree file or root) it is made whole
  // again instead of failing every later opening. Calling it again drops every cached node and
  // reads the tree from the disk anew.
  Error Initialize(transactions::Transaction& tx);

  // Whether the name is in the set as tx sees it (staged inserts included).
  Result<bool> Contains(transactions::Transaction& tx, std::string_view name) const;
  // Inserts each absent name. A present name costs one descent through cached nodes and writes
  // nothing. The first failure ends it unchanged; Rollback then undoes what was staged.
  Error Insert(transactions::Transaction& tx, std::span<const std::string> names);

  // The transaction holding the inserts since the last Commit or Rollback reached the disk.
  void Commit();
  // That transaction was discarded: the set is again what the files hold.
  void Rollback();

  // The names not less than from, in byte order.
  Result<Cursor> Seek(transactions::Transaction& tx, std::string from) const;

  // The tree as the set sees it now, for verification; only after Initialize succeeded.
  const btree::Tree& Tree() const { return *tree_; }
  // The tree as tx reads it: a snapshot's own, else the one above.
  Result<btree::Tree> TreeAt(transactions::Transaction& tx) const;
  bool IsInitialized() const { return tree_.has_value(); }
  const std::string& Directory() const { return directory_; }

 private:
  Result<bool> Recover(transactions::Transaction& tx);
  Error Create(transactions::Transaction& tx);

  std::string directory_;
  std::shared_ptr<StagedNodeCache> cache_;
  std::optional<btree::Tree> tree_;       // with the staged inserts
  std::optional<btree::Tree> committed_;  // as the files have it
};

// The placement check's last step: the first name of the tree that is not in seen, as "<noun> %q
// is not present in the events"; a failed walk is "failed to iterate over <plural>: %w".
Error FindNameMissingFrom(const btree::Tree& tree, transactions::Transaction& tx,
                          const std::unordered_set<std::string>& seen, std::string_view noun,
                          std::string_view plural);

// Drains a pull iterator into a listing's channel: every delivery waits until the consumer takes it
// or ctx ends. An error is the last item; once ctx has ended the task stops, handing over ctx's
// error only when the consumer can take it at once. next(ctx) gives a value, nullopt at the end, or
// an error; item(value) and failure(error) build the channel's results.
template <class R, class Next, class Item, class Failure>
void Deliver(const Context& ctx, Channel<R>& out, Next next, Item item, Failure failure) {
  while (true) {
    auto got = next(ctx);
    if (!got) {
      if (ctx.Done() || out.Send(ctx, failure(got.error())) != ChannelStatus::kOk) {
        (void)out.TrySend(failure(ctx.Done() ? ctx.Err() : got.error()));
      }
      return;
    }
    if (!got->has_value()) return;
    if (out.Send(ctx, item(std::move(**got))) != ChannelStatus::kOk) {
      (void)out.TrySend(failure(ctx.Err()));
      return;
    }
  }
}

}  // namespace korvala::old::storage::modules::indexes::nameset
