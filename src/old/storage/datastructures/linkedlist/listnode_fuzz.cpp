// List-node files as they might be found on disk, whole and with a right checksum; their items are
// also read as the leaf records of the B-tree check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "old/storage/datastructures/btree/verify.hpp"
#include "old/storage/datastructures/linkedlist/linkedlist.hpp"

namespace ll = korvala::old::storage::datastructures::linkedlist;
namespace bt = korvala::old::storage::datastructures::btree;
namespace fh = korvala::old::storage::datastructures::fileheader;

namespace {

void Read(std::string bytes) {
  ll::Node node(std::move(bytes));
  (void)node.NextPointer();
  (void)node.PreviousPointer();
  if (node.Validate(0, 0, 0)) return;
  auto items = node.Entries();
  if (!items) return;
  for (const auto& item : *items) {
    bt::LeafNodeVisitor record;
    if (record.UnmarshalBinary(item.Data())) continue;
    auto again = record.MarshalBinary();
    bt::LeafNodeVisitor back;
    if (!again || back.UnmarshalBinary(*again) || back.Body != record.Body || back.Node.Pointer != record.Node.Pointer) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  Read(input);
  fh::ListNodeFileHeader crafted;
  crafted.SetBody(input);
  Read(std::move(crafted).Bytes());
  return 0;
}
