// Whole damaged trees: the input describes nodes whose pointers name other nodes of the input (or
// none, or themselves), with any counts of keys and pointers. Every operation on such a tree must
// end, with a result or an error, and never crash.
//
// Input: t (1 byte), root index (1 byte), then per node: kind, key count, keys (length byte and
// bytes), then for a leaf its left and right index, for an internal node a pointer count and
// indexes. Index 255 is the nil pointer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "old/storage/datastructures/btree/btree.hpp"
#include "old/storage/datastructures/btree/test_trees.hpp"
#include "old/storage/datastructures/testutil/memory_transaction.hpp"
#include "old/storage/datastructures/btree/verify.hpp"

namespace bt = korvala::old::storage::datastructures::btree;
namespace caching = korvala::old::storage::datastructures::caching;
using korvala::Context;

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(size_t n) {
    std::string out;
    while (n-- > 0 && at_ < size_) out.push_back(static_cast<char>(data_[at_++]));
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

bt::Pointer Index(uint8_t i) {
  return i == 255 ? korvala::old::storage::datastructures::filepointer::NilPointer : bt::testing::P(std::to_string(i));
}

void Drain(bt::Iterator it) {
  Context ctx = Context::Background();
  for (int i = 0; i < 100000; ++i) {
    auto next = it.Next(ctx);
    if (!next || !*next) return;
  }
  __builtin_trap();  // more entries than the input can hold: the walk loops
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  int64_t t = 1 + in.Byte() % 4;  // 1 is refused at loading
  uint8_t root = in.Byte();
  korvala::old::storage::datastructures::testutil::MemoryTransaction tx;
  (void)tx.Mkdir("t");
  std::vector<std::string> allKeys{"a", "m", "zz"};
  for (uint8_t node = 0; in.More() && node < 40; ++node) {
    bool leaf = in.Byte() % 2 == 0;
    std::vector<std::string> keys(in.Byte() % 8);
    for (auto& k : keys) {
      k = in.Bytes(in.Byte() % 4);
      if (!k.empty() && k.find('\0') == std::string::npos) allKeys.push_back(k);
    }
    if (leaf) {
      bt::Pointer left = Index(in.Byte());
      bt::Pointer right = Index(in.Byte());
      bt::testing::WriteLeaf(tx, "t", Index(node), keys, left, right);
    } else {
      std::vector<bt::Pointer> pointers(in.Byte() % 8);
      for (auto& p : pointers) p = Index(in.Byte());
      bt::testing::WriteInternal(tx, "t", Index(node), keys, pointers);
    }
  }
  bt::testing::WriteTree(tx, "t", t, Index(root));

  (void)bt::VerifyStructuralIntegrity(Context::Background(), tx, "t");
  for (auto cache : {caching::NoCache<std::string, std::shared_ptr<bt::Node>>(),
                     caching::EternalCache<std::string, std::shared_ptr<bt::Node>>()}) {
    auto tree = bt::Tree::LoadTree(tx, "t", cache);
    if (!tree) return 0;
    for (const auto& k : allKeys) (void)tree->Find(tx, k);
    Drain(tree->Iterate(tx));
    (void)tree->Depth(tx);
    (void)tree->String(tx, false);
    for (const auto& k : allKeys) {
      if (tree->Insert(tx, k, "v")) break;  // a failed insertion leaves the tree as it is
    }
    Drain(tree->Iterate(tx));
  }
  return 0;
}
