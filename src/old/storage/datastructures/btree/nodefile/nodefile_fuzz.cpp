// Node files as they might be found on disk: whole files, and bodies given a right checksum so that
// decoding is reached. Decoding must never crash, and what decodes must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <string>

#include "old/storage/datastructures/btree/btree.hpp"
#include "old/storage/datastructures/btree/nodefile/nodefile.hpp"

namespace nf = korvala::old::storage::datastructures::btree::nodefile;
namespace bt = korvala::old::storage::datastructures::btree;
namespace fh = korvala::old::storage::datastructures::fileheader;

namespace {

// A trap stops the run in every build, where an assert would vanish under NDEBUG.
void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Decode(const nf::File& file) {
  // Being refused is a fine outcome for arbitrary bytes; only input that passes here and decodes
  // is held to the round trip.
  if (file.Validate(nf::kCurrentVersion)) return;
  auto node = bt::UnmarshalNode(korvala::old::crypto::SHA256(), file);
  if (!node) return;
  auto bytes = (*node)->Marshal();
  Check(bytes.has_value());
  nf::File again(std::move(*bytes));
  Check(!again.Validate(nf::kCurrentVersion));
  auto back = bt::UnmarshalNode(korvala::old::crypto::SHA256(), again);
  Check(back.has_value());
  Check((*back)->Keys() == (*node)->Keys());
  if ((*node)->IsLeaf()) {
    const auto& a = static_cast<const bt::LeafNode&>(**node);
    const auto& b = static_cast<const bt::LeafNode&>(**back);
    Check(a.Data() == b.Data() && a.Left() == b.Left() && a.Right() == b.Right());
    // The results are dropped: this lookup and the split below are run only to show that they do
    // not crash.
    for (const auto& key : a.Keys()) (void)a.Lookup(key);
  } else {
    Check(static_cast<const bt::InternalNode&>(**node).Pointers() == static_cast<const bt::InternalNode&>(**back).Pointers());
  }
  if ((*node)->Keys().size() >= 3) (void)(*node)->Split();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  Decode(nf::File(input));
  if (size > 0) {
    // The first byte picks the type: 0 is a leaf, 1 an internal node and 2 an unknown type that
    // validation must refuse. A first byte of 7 gives 1.
    auto crafted = fh::NodeFileHeader::WithType(static_cast<uint8_t>(data[0] % 3));
    // The rest becomes the body, empty when the input is a single byte.
    crafted.SetBody(std::string_view(input).substr(1));
    Decode(nf::File(std::move(crafted).Bytes()));
  }
  return 0;
}
