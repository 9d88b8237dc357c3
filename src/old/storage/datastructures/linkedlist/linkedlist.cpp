/*
 * Builds, checks and walks the node files of a list. A node is one byte string and its items are
 * views into it, so whoever holds items must keep the node alive. Changes to a node renew its
 * checksum, which Validate checks. LoadNode lets a file in only after that check, and the iterator
 * goes from node to node through it until a next pointer is nil.
 */
#include "old/storage/datastructures/linkedlist/linkedlist.hpp"

#include <cstring>

#include "old/crypto/sha256.hpp"
#include "old/fsutils/filepath.hpp"
#include "old/storage/datastructures/encoding/little_endian.hpp"
#include "old/transactions/utils/utils.hpp"

namespace korvala::old::storage::datastructures::linkedlist {

const Error ErrNodeCycle = Error::New("list nodes form a cycle");

namespace {
// The previous pointer takes bytes 83 to 114 and the next one 115 to 146, so items begin at 147.
constexpr size_t kPreviousOffset = kHeaderSize;
constexpr size_t kNextOffset = kHeaderSize + filepointer::kPointerSize;
}  // namespace

Node::Node() {
  std::string pointers(2 * filepointer::kPointerSize, '\0');
  file_.SetBody(pointers);
}

Error Node::Validate(uint16_t major, uint16_t minor, uint16_t patch) const {
  return file_.Validate(version::Version{major, minor, patch});
}

// The length goes in front as 8 bytes, so "abc" adds 11 bytes and an empty value still adds 8.
void Node::AppendEntry(std::string_view data) {
  std::string item;
  item.reserve(vardata::kLengthPrefixSize + data.size());
  encoding::AppendInt64LE(item, static_cast<int64_t>(data.size()));
  item.append(data);
  file_.AppendToBody(item);
}

Result<std::vector<vardata::VarData>> Node::Entries() const {
  // Without this test substr would throw on a file shorter than 147 bytes.
  if (file_.Size() < kEmptyNodeSize) return std::vector<vardata::VarData>();
  return vardata::Split(std::string_view(file_.Bytes()).substr(kEmptyNodeSize));
}

Pointer Node::PointerAt(size_t offset) const {
  if (file_.Size() < offset + filepointer::kPointerSize) return filepointer::NilPointer;
  Pointer::Bytes raw;
  std::memcpy(raw.data(), file_.Bytes().data() + offset, raw.size());
  return Pointer(raw);
}

void Node::SetPointerAt(size_t offset, const Pointer& pointer) {
  std::string& bytes = file_.MutableBytes();
  // A shorter file is padded with zeros first, so that the copy stays inside the buffer.
  if (bytes.size() < kEmptyNodeSize) bytes.resize(kEmptyNodeSize, '\0');
  std::memcpy(bytes.data() + offset, pointer.Raw().data(), filepointer::kPointerSize);
  file_.UpdateChecksum();
}

Pointer Node::PreviousPointer() const { return PointerAt(kPreviousOffset); }
Pointer Node::NextPointer() const { return PointerAt(kNextOffset); }
void Node::SetPreviousPointer(const Pointer& pointer) { SetPointerAt(kPreviousOffset, pointer); }
void Node::SetNextPointer(const Pointer& pointer) { SetPointerAt(kNextOffset, pointer); }

std::string NodeFilePath(std::string_view directory, const Pointer& pointer) {
  return fsutils::Join({directory, pointer.Hex()});
}

Result<Pointer> NewNodeFilePointer(Transaction& tx, std::string_view directory) {
  while (true) {
    Pointer candidate = filepointer::NewPointer(crypto::NewSHA256FromString(transactions::utils::NewStringWithSize(32)));
    auto info = tx.Stat(NodeFilePath(directory, candidate));
    if (info) continue;  // taken: draw again
    // Only a missing file makes the name free; after another error nothing is known about it. The
    // name is not reserved here: the caller has to write the file.
    if (IsNotExist(info.error())) return candidate;
    return Unexpected(info.error());
  }
}

Result<Node> LoadNode(Transaction& tx, std::string_view directory, const Pointer& pointer) {
  auto bytes = tx.ReadFile(NodeFilePath(directory, pointer));
  if (!bytes) return Unexpected(bytes.error());
  Node node(std::move(*bytes));
  if (Error err = node.Validate(kCurrentVersion.major, kCurrentVersion.minor, kCurrentVersion.patch)) {
    return Unexpected(err);
  }
  return node;
}

Result<std::optional<std::string>> ItemIterator::Next(const Context& ctx) {
  auto fail = [this](Error err) -> Result<std::optional<std::string>> {
    done_ = true;
    items_.clear();
    node_.reset();
    return Unexpected(std::move(err));
  };
  while (!done_) {
    if (ctx.Done()) return fail(ctx.Err());
    if (node_ && index_ < items_.size()) return std::optional<std::string>(std::string(items_[index_++].Data()));
    // Before the first load node_ is null and next_ still holds the head.
    if (node_) next_ = node_->NextPointer();
    if (node_ && filepointer::IsNilPointer(next_)) break;
    // With A linked to B and B back to A, the items of both come out before A is met again and
    // refused unread.
    if (!seen_.insert(next_).second) return fail(ErrNodeCycle);
    auto node = LoadNode(*tx_, directory_, next_);
    if (!node) return fail(node.error());
    // This frees the node that the old items_ point into; they are replaced or cleared before
    // anything reads them.
    node_ = std::make_unique<Node>(std::move(*node));
    auto items = node_->Entries();
    if (!items) return fail(items.error());
    items_ = std::move(*items);
    index_ = 0;
  }
  done_ = true;
  items_.clear();
  node_.reset();
  return std::optional<std::string>();
}

}  // namespace korvala::old::storage::datastructures::linkedlist
