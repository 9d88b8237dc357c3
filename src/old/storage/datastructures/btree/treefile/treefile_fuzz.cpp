// Tree files as they might be found on disk, whole and with a right checksum; loading must refuse
// what it cannot use without crashing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "old/storage/datastructures/btree/btree.hpp"
#include "old/storage/datastructures/btree/test_trees.hpp"
#include "old/storage/datastructures/testutil/memory_transaction.hpp"
#include "old/storage/datastructures/btree/treefile/treefile.hpp"

namespace tf = korvala::old::storage::datastructures::btree::treefile;
namespace bt = korvala::old::storage::datastructures::btree;
namespace fh = korvala::old::storage::datastructures::fileheader;

namespace {

void Load(std::string bytes) {
  tf::File file(bytes);
  (void)file.BranchingFactor();
  (void)file.RootNodePointer();
  bool valid = !file.Validate(tf::kCurrentVersion);
  korvala::old::storage::datastructures::testutil::MemoryTransaction tx;
  (void)tx.Mkdir("t");
  (void)tx.WriteFile("t/tree.kvlx", std::move(bytes));
  auto tree = bt::Tree::LoadTree(tx, "t", korvala::old::storage::datastructures::caching::NoCache<std::string, std::shared_ptr<bt::Node>>());
  if (!valid && tree) __builtin_trap();
  if (tree && !bt::IsValidBranchingFactor(tree->BranchingFactor())) __builtin_trap();
  if (tree) (void)tree->Find(tx, "k");  // the root is missing: an error, not a crash
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  Load(input);
  fh::TreeFileHeader crafted;
  crafted.SetBody(input);
  Load(std::move(crafted).Bytes());
  return 0;
}
