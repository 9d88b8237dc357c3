/*
 * Judges a B-tree directory in three passes over shared scratch state. The tree file comes first,
 * since its branching factor limits the size of every node and its root pointer starts the queue.
 * Each node taken from the queue is entered in a set of seen names, then validated, decoded and
 * held against the separators its parent gave it; a leaf also goes into a linked list as a
 * LeafNodeVisitor, whose byte form is the JSON and base64 code here. The list is then read back to
 * compare neighbouring leaves, and last the size of the set is compared with the directory
 * listing.
 */
#include "old/storage/datastructures/btree/verify.hpp"

#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>

#include "base/json.hpp"
#include "old/storage/datastructures/btree/btree.hpp"
#include "old/storage/datastructures/btree/nodefile/nodefile.hpp"
#include "old/storage/datastructures/btree/set.hpp"
#include "old/storage/datastructures/btree/treefile/treefile.hpp"
#include "old/storage/datastructures/linkedlist/linkedlist.hpp"
#include "old/transactions/utils/utils.hpp"

namespace korvala::old::storage::datastructures::btree {

namespace {

using filepointer::Pointer;

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(std::string_view in) {
  std::string out;
  // Each started group of three bytes gives four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: 0xff would widen to -1 and set every higher bit. The
    // bytes 00 01 ff make 0x0001ff, whose four 6-bit digits 0, 0, 7, 63 give "AAH/".
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64Alphabet[(v >> s) & 63]);
  }
  // One or two bytes are left over. One byte fills two digits and takes "==", so "a" becomes
  // "YQ=="; two bytes fill three digits and take a single "=".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view in) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t;
    // -1 marks every byte outside the alphabet, '=' included, so padding in any place not
    // recognised below is refused like any other bad character.
    t.fill(-1);
    for (size_t i = 0; i < kBase64Alphabet.size(); ++i) t[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  // Empty input passes this test and decodes to an empty string, which is distinct from the
  // nullopt of a failure.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    size_t pad = 0;
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      // Padded places count as zero digits, so v holds 24 bits for every group and the shifts
      // below need no special case; pad then decides how many of the three bytes are real.
      int8_t d = j >= 4 - pad ? 0 : table[static_cast<uint8_t>(in[i + j])];
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

Pointer PointerAt(std::string_view bytes) {
  Pointer::Bytes raw{};
  // Takes the leading bytes and leaves the rest zero when there are too few, so an empty view
  // gives the nil pointer. Callers that must tell a short value from a nil one check the size
  // themselves.
  std::memcpy(raw.data(), bytes.data(), std::min(bytes.size(), raw.size()));
  return Pointer(raw);
}

verification::Findings Fail(Error err) { return {{}, std::move(err)}; }

// Keys strictly ascending and within the parent's separators: a key equal to the left separator
// belongs to the left sibling, one equal to the right separator belongs here.
Error CheckKeys(const std::vector<std::string>& keys, const NodeVisitor& visitor, const std::string& path) {
  // Written as i + 1 < size because size() - 1 would wrap around for an empty list.
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    if (!(keys[i] < keys[i + 1])) return Errorf("keys in node {} are not in order", Quote(path));
  }
  // The loop has proved the order, so the first and last key stand for all the others. front() and
  // back() need at least one key, which both callers make sure of; an empty separator means no
  // bound on that side.
  if ((!visitor.LeftKey.empty() && !(visitor.LeftKey < keys.front())) ||
      (!visitor.RightKey.empty() && visitor.RightKey < keys.back())) {
    return Errorf("keys in node {} are not separated by parent keys {},{}", Quote(path), Quote(visitor.LeftKey),
                  Quote(visitor.RightKey));
  }
  return Error();
}

}  // namespace

Result<std::string> LeafNodeVisitor::MarshalBinary() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Member("Pointer", EncodeBase64(Node.Pointer.Binary()))
      .Key("Depth")
      .Int(Node.Depth)
      .Member("LeftKey", Node.LeftKey)
      .Member("RightKey", Node.RightKey)
      .Member("Body", EncodeBase64(Body))
      .EndObject();
  if (w.error()) return Unexpected(w.error());
  return out;
}

// Use the record only when no error is returned: the pointer is assigned before the depth is
// tested, so a failure can leave it partly changed.
Error LeafNodeVisitor::UnmarshalBinary(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed) return parsed.error();
  const json::Value* pointer = parsed->Find("Pointer");
  const json::Value* depth = parsed->Find("Depth");
  const json::Value* left = parsed->Find("LeftKey");
  const json::Value* right = parsed->Find("RightKey");
  const json::Value* body = parsed->Find("Body");
  if (!pointer || !pointer->IsString() || !depth || !depth->IsNumber() || !left || !left->IsString() || !right ||
      !right->IsString() || !body || !body->IsString()) {
    return Error::New("leaf record is incomplete");
  }
  auto rawPointer = DecodeBase64(pointer->AsString());
  auto rawBody = DecodeBase64(body->AsString());
  // The exact size is required here because PointerAt would quietly fill a shorter pointer with
  // zeros.
  if (!rawPointer || rawPointer->size() != filepointer::kPointerSize || !rawBody) {
    return Error::New("leaf record holds invalid base64");
  }
  Node.Pointer = PointerAt(*rawPointer);
  double d = depth->AsNumber();
  // Checked before the conversion: a double outside the range of int64 does not convert.
  if (!(d >= 0 && d <= 9007199254740992.0) || d != static_cast<double>(static_cast<int64_t>(d))) {
    return Error::New("leaf record holds an invalid depth");
  }
  Node.Depth = static_cast<int64_t>(d);
  Node.LeftKey = left->AsString();
  Node.RightKey = right->AsString();
  Body = std::move(*rawBody);
  return Error();
}

verification::Findings VerifyStructuralIntegrity(const Context& ctx, transactions::Transaction& tx,
                                                 std::string_view directory) {
  std::string treePath = GetTreeFilePath(directory);
  auto treeBytes = tx.ReadFile(treePath);
  if (!treeBytes) {
    return Fail(Wrapf(treeBytes.error(), "failed to read tree file {}: {}", Quote(treePath), treeBytes.error()));
  }
  treefile::File treeFile(std::move(*treeBytes));
  if (Error err = treeFile.Validate(treefile::kCurrentVersion)) {
    return Fail(Wrapf(err, "failed to validate tree file {}: {}", Quote(treePath), err));
  }
  int64_t t = treeFile.BranchingFactor();
  if (!IsValidBranchingFactor(t)) {
    return Fail(Wrapf(ErrInvalidBranchingFactor, "failed to validate tree file {}: {}: {}", Quote(treePath),
                      ErrInvalidBranchingFactor, t));
  }

  auto listDir = transactions::utils::MkDirTemp(tx);
  if (!listDir) return Fail(listDir.error());
  // The leaf records are work data like a temporary set's: they stay in memory within its budget.
  ScratchTransaction listTx(tx, kTemporaryScratchBudget);
  // The scratch directories go on every way out.
  struct RemoveOnExit {
    // A reference, so the guard has to be declared after listTx: locals are destroyed in reverse
    // order, and listTx is then still alive when the destructor runs.
    ScratchTransaction& scratch;
    std::function<void()> cleanup;
    ~RemoveOnExit() {
      scratch.Discard();
      cleanup();
    }
  } listGuard{listTx, std::move(listDir->cleanup)};
  auto leaves = linkedlist::LinkedList<LeafNodeVisitor>::NewLinkedList(listTx, listDir->name);
  if (!leaves) return Fail(leaves.error());
  auto seen = Set::NewTemporarySet(tx);
  if (!seen) return Fail(seen.error());

  // The reader is used just to turn pointers into paths. The bytes are read through tx below, so
  // that each file is validated before it is decoded.
  NodeReader reader(std::string(directory), caching::NoCache<std::string, std::shared_ptr<Node>>());
  // The root has depth 0 and no separators, so its keys are unbounded on both sides.
  std::deque<NodeVisitor> queue{{treeFile.RootNodePointer(), 0, "", ""}};
  std::optional<int64_t> leafDepth;
  while (!queue.empty()) {
    if (ctx.Done()) return Fail(ctx.Err());
    NodeVisitor visitor = std::move(queue.front());
    queue.pop_front();
    std::string name = visitor.Pointer.Hex();
    auto known = (*seen)->Find(tx, name);
    if (!known) return Fail(known.error());
    if (*known) return Fail(Errorf("node {} is a duplicate", Quote(name)));
    // Entered before the file is read and tested as nodes leave the queue, which also ends cycles:
    // a child pointer back to the root is found here instead of being walked again.
    if (Error err = (*seen)->Add(tx, name)) return Fail(err);

    std::string path = reader.NodeFilePath(visitor.Pointer);
    auto bytes = tx.ReadFile(path);
    if (!bytes) return Fail(Wrapf(bytes.error(), "failed to read node file {}: {}", Quote(path), bytes.error()));
    nodefile::File file(std::move(*bytes));
    if (Error err = file.Validate(nodefile::kCurrentVersion)) {
      return Fail(Wrapf(err, "failed to validate node file {}: {}", Quote(path), err));
    }

    if (file.FileType() == nodefile::kLeafNode) {
      // Nodes leave the queue in order of depth, so the first leaf fixes the depth for all later
      // ones.
      if (leafDepth && *leafDepth != visitor.Depth) {
        return Fail(Errorf("leaf node {} is at the wrong depth", Quote(path)));
      }
      leafDepth = visitor.Depth;
      // Recorded before the test for empty keys, so that a leaf without keys still takes its place
      // in the chain.
      if (Error err = leaves->Append(listTx, LeafNodeVisitor{visitor, std::string(file.Body())})) return Fail(err);
      auto body = nodefile::DecodeLeafNodeBody(file.Body());
      if (!body) return Fail(Wrapf(body.error(), "failed to decode node file {}: {}", Quote(path), body.error()));
      if (body->keys.empty()) continue;
      // With t = 12 a leaf may hold 24 keys. For internal nodes the same limit applies to the
      // pointers, which means 23 keys.
      if (static_cast<int64_t>(body->keys.size()) > 2 * t) return Fail(Errorf("node {} is overfilled", Quote(path)));
      if (Error err = CheckKeys(body->keys, visitor, path)) return Fail(err);
      continue;
    }

    // A leaf already seen is no deeper than this node, so the children of this node would lie
    // below leaf level.
    if (leafDepth) return Fail(Errorf("internal node {} is at leaf node depth", Quote(path)));
    auto body = nodefile::DecodeInternalNodeLayout(file.Body());
    if (!body) return Fail(Wrapf(body.error(), "failed to decode node file {}: {}", Quote(path), body.error()));
    if (static_cast<int64_t>(body->pointers.size()) > 2 * t) return Fail(Errorf("node {} is overfilled", Quote(path)));
    // Needs its own test: no keys and one pointer would satisfy the count below, and CheckKeys
    // would then read the front of an empty list.
    if (body->keys.empty()) return Fail(Errorf("internal node {} has no keys", Quote(path)));
    // Fewer pointers leave a key range without a child; more leave children without a range.
    if (body->pointers.size() != body->keys.size() + 1) {
      return Fail(Errorf("internal node {} has {} pointers for {} keys", Quote(path), body->pointers.size(),
                         body->keys.size()));
    }
    if (Error err = CheckKeys(body->keys, visitor, path)) return Fail(err);
    for (size_t i = 0; i < body->pointers.size(); ++i) {
      // Child i lies between keys i - 1 and i. Keys "f" and "m" give three children the bounds
      // ("", "f"), ("f", "m") and ("m", "").
      queue.push_back(NodeVisitor{body->pointers[i], visitor.Depth + 1, i == 0 ? "" : body->keys[i - 1],
                                  i + 1 == body->pointers.size() ? "" : body->keys[i]});
    }
  }

  // The leaf chain, in the order of the walk, which is key order.
  auto records = leaves->Iterate(listTx);
  auto first = records.Next(ctx);
  if (!first) return Fail(first.error());
  if (leaves->Len() == 1 && *first) {
    const LeafNodeVisitor& only = **first;
    std::string name = only.Node.Pointer.Hex();
    if (!filepointer::IsNilPointer(PointerAt(only.Body))) {
      return Fail(Errorf("singular leaf node {} has a left pointer", Quote(name)));
    }
    // The size is tested first because substr(32) throws on a body shorter than 32 bytes.
    if (only.Body.size() < 64 || !filepointer::IsNilPointer(PointerAt(std::string_view(only.Body).substr(32)))) {
      return Fail(Errorf("singular leaf node {} has a right pointer", Quote(name)));
    }
  } else if (*first) {
    LeafNodeVisitor previous = std::move(**first);
    while (true) {
      auto next = records.Next(ctx);
      if (!next) return Fail(next.error());
      if (!*next) break;
      LeafNodeVisitor& current = **next;
      // A leaf body starts with the left pointer and has the right one at offset 32. The min keeps
      // substr within range; a short body then yields a nil pointer, which fails the comparison.
      Pointer previousRight = PointerAt(std::string_view(previous.Body).substr(std::min<size_t>(32, previous.Body.size())));
      Pointer currentLeft = PointerAt(current.Body);
      if (previousRight != current.Node.Pointer) {
        return Fail(Errorf("leaf node {} is not connected to leaf node {}", Quote(previous.Node.Pointer.Hex()),
                           Quote(current.Node.Pointer.Hex())));
      }
      if (currentLeft != previous.Node.Pointer) {
        return Fail(Errorf("leaf node {} is not connected to leaf node {}", Quote(current.Node.Pointer.Hex()),
                           Quote(previous.Node.Pointer.Hex())));
      }
      // Moved only after both links are compared, since current refers into next, which ends with
      // this iteration.
      previous = std::move(current);
    }
  }

  auto entries = tx.ReadDir(directory);
  if (!entries) {
    return Fail(Wrapf(entries.error(), "failed to read directory {}: {}", Quote(directory), entries.error()));
  }
  auto nodesSeen = (*seen)->Len(tx);
  if (!nodesSeen) return Fail(nodesSeen.error());
  // One entry is the tree file and each seen node accounts for another: a lone leaf gives 2 - 1 -
  // 1 = 0. The count is signed so that the subtraction cannot wrap.
  auto extra = static_cast<int64_t>(entries->size()) - 1 - *nodesSeen;
  if (extra != 0) {
    return {{fmt::format("there are {} additional files in directory {}", extra, Quote(directory))}, Error()};
  }
  return {};
}

}  // namespace korvala::old::storage::datastructures::btree
