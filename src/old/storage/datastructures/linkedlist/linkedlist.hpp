// An append-only list of values kept on disk: a chain of node files in one directory, each about a
// mebibyte at most, read back in order holding one node in memory at a time. The list's head, tail
// and length live only in memory: one task makes a list, fills it and reads it, and nobody reopens
// it later (the structural check of B-trees spills its leaf records here).
//
// Node file: the list kind's 83-byte header, then the previous and next node pointers (32 bytes
// each, nil when none), then one length-prefixed item per value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "old/coreutils/result/result.hpp"
#include "old/storage/datastructures/fileheader/kinds.hpp"
#include "old/storage/datastructures/filepointer/filepointer.hpp"
#include "old/storage/datastructures/stream/binary.hpp"
#include "old/storage/datastructures/stream/stream.hpp"
#include "old/storage/datastructures/vardata/vardata.hpp"
#include "old/storage/datastructures/version/version.hpp"
#include "old/transactions/transaction.hpp"

namespace korvala::old::storage::datastructures::linkedlist {

using filepointer::Pointer;
using transactions::Transaction;

inline constexpr version::Version kCurrentVersion = fileheader::ListNodeFileKind::kCurrentVersion;
inline constexpr size_t kHeaderSize = fileheader::ListNodeFileHeader::kHeaderSize;  // 83
inline constexpr size_t kEmptyNodeSize = kHeaderSize + 2 * filepointer::kPointerSize;  // 147
// A node that already holds values takes no value that would make it longer than this.
inline constexpr size_t kMaxNodeSize = 1 << 20;

extern const Error ErrNodeCycle;  // "list nodes form a cycle"

// The bytes of one list-node file.
class Node {
 public:
  Node();  // a fresh node: both pointers nil, no values
  explicit Node(std::string bytes) : file_(std::move(bytes)) {}

  const std::string& Bytes() const& { return file_.Bytes(); }
  std::string Bytes() && { return std::move(file_).Bytes(); }
  size_t Size() const { return file_.Size(); }

  // "invalid file signature", "invalid file version", "invalid body checksum", in this order,
  // after refusing a file shorter than a fresh node.
  Error Validate(uint16_t major, uint16_t minor, uint16_t patch) const;

  // Appends one item (length and bytes) and renews the checksum.
  void AppendEntry(std::string_view data);
  // The items after the two pointers, as views into this node; a body that does not split fails.
  Result<std::vector<vardata::VarData>> Entries() const;

  // Read from a validated node (nil when the file is too short).
  Pointer PreviousPointer() const;
  Pointer NextPointer() const;
  void SetPreviousPointer(const Pointer& pointer);
  void SetNextPointer(const Pointer& pointer);

 private:
  Pointer PointerAt(size_t offset) const;
  void SetPointerAt(size_t offset, const Pointer& pointer);
  fileheader::ListNodeFileHeader file_;
};

inline Node NewNode() { return Node(); }

// The file of a node in a list directory: its 64 hex digits, without extension.
std::string NodeFilePath(std::string_view directory, const Pointer& pointer);
// A fresh node name whose file does not exist yet.
Result<Pointer> NewNodeFilePointer(Transaction& tx, std::string_view directory);
// Reads and validates a node file.
Result<Node> LoadNode(Transaction& tx, std::string_view directory, const Pointer& pointer);

// Walks the nodes of a list from its head, item by item. Borrows the transaction.
class ItemIterator {
 public:
  ItemIterator(Transaction& tx, std::string directory, Pointer head)
      : tx_(&tx), directory_(std::move(directory)), next_(head) {}
  // The next item's bytes, nullopt at the end, or an error; an ended context is reported as its
  // error before the next item. After an error or the end it stays ended.
  Result<std::optional<std::string>> Next(const Context& ctx);

 private:
  Transaction* tx_;
  std::string directory_;
  Pointer next_;
  bool done_ = false;
  std::unique_ptr<Node> node_;  // the items are views into it
  std::vector<vardata::VarData> items_;
  size_t index_ = 0;
  std::unordered_set<Pointer> seen_;  // one pointer per node: a damaged chain must not loop
};

template <stream::BinaryValue T>
class LinkedList {
 public:
  using Item = coreutils::result::Result<T>;

  // A new empty list (one fresh node file) in an existing directory.
  static Result<LinkedList> NewLinkedList(Transaction& tx, std::string directory) {
    auto name = NewNodeFilePointer(tx, directory);
    if (!name) return Unexpected(name.error());
    if (Error err = tx.WriteFile(NodeFilePath(directory, *name), NewNode().Bytes())) return Unexpected(err);
    return LinkedList(std::move(directory), *name);
  }

  // Adds a value at the end. The tail node is read, extended and written whole.
  Error Append(Transaction& tx, const T& value) {
    auto bytes = value.MarshalBinary();
    if (!bytes) return bytes.error();
    auto tail = LoadNode(tx, directory_, tail_);
    if (!tail) return tail.error();
    Pointer tailName = tail_;
    // The value's bytes without their length prefix count, once per append.
    if (tail->Size() + bytes->size() > kMaxNodeSize) {
      auto name = NewNodeFilePointer(tx, directory_);
      if (!name) return name.error();
      Node fresh;
      fresh.SetPreviousPointer(tail_);
      tail->SetNextPointer(*name);
      if (Error err = tx.WriteFile(NodeFilePath(directory_, tail_), std::move(*tail).Bytes())) return err;
      *tail = std::move(fresh);
      tailName = *name;
    }
    tail->AppendEntry(*bytes);
    if (Error err = tx.WriteFile(NodeFilePath(directory_, tailName), std::move(*tail).Bytes())) return err;
    tail_ = tailName;
    ++len_;
    return Error();
  }

  // Every value in the order of appending, read as needed (pull form, no thread).
  class Iterator {
   public:
    Result<std::optional<T>> Next(const Context& ctx) {
      if (failed_) return std::optional<T>();
      auto item = items_.Next(ctx);
      if (!item) return Unexpected(item.error());
      if (!*item) return std::optional<T>();
      T value;
      if (Error err = value.UnmarshalBinary(**item)) {
        failed_ = true;
        return Unexpected(err);
      }
      return std::optional<T>(std::move(value));
    }

   private:
    friend class LinkedList;
    explicit Iterator(ItemIterator items) : items_(std::move(items)) {}
    ItemIterator items_;
    bool failed_ = false;
  };
  Iterator Iterate(Transaction& tx) const { return Iterator(ItemIterator(tx, directory_, head_)); }

  // Every value in the order of appending, from a producer thread; every delivery waits for the
  // consumer. Stop early by ending ctx or dropping the stream, which must not outlive tx.
  stream::Stream<Item> Entries(const Context& ctx, Transaction& tx) const {
    return stream::Stream<Item>(ctx, 0, [it = Iterate(tx)](const Context& c, Channel<Item>& out) mutable {
      stream::Pump<T>(c, out, [&](const Context& cc) { return it.Next(cc); });
    });
  }

  int64_t Len() const { return len_; }
  const std::string& Directory() const { return directory_; }

 private:
  LinkedList(std::string directory, Pointer head) : directory_(std::move(directory)), head_(head), tail_(head) {}

  std::string directory_;
  Pointer head_;
  Pointer tail_;
  int64_t len_ = 0;
};

}  // namespace korvala::old::storage::datastructures::linkedlist
