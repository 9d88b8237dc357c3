#include "old/storage/datastructures/btree/scratch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "old/storage/datastructures/btree/btree.hpp"
#include "old/storage/datastructures/btree/set.hpp"
#include "old/storage/datastructures/testutil/memory_transaction.hpp"

namespace korvala::old::storage::datastructures::btree {
namespace {

using ::testing::ElementsAre;
using testutil::MemoryTransaction;

TEST(ScratchTransaction, KeepsWritesInMemoryUntilTheBudgetIsPassed) {
  MemoryTransaction disk;
  ASSERT_FALSE(disk.Mkdir("d"));
  ScratchTransaction scratch(disk, 10);
  ASSERT_FALSE(scratch.WriteFile("d/a", "aaaa"));
  ASSERT_FALSE(scratch.WriteFile("d/b", "bbbb"));
  EXPECT_TRUE(disk.writes.empty());
  EXPECT_EQ(*scratch.ReadFile("d/a"), "aaaa");  // a is now the most recent use
  ASSERT_FALSE(scratch.WriteFile("d/c", "cccc"));
  // b, the least recently used, went to the disk; a and c stayed.
  EXPECT_THAT(disk.writes, ElementsAre("d/b"));
  EXPECT_EQ(scratch.BufferedBytes(), 8);
  EXPECT_EQ(*scratch.ReadFile("d/b"), "bbbb");
  ASSERT_FALSE(scratch.WriteFile("d/a", "AAAA"));
  EXPECT_EQ(*scratch.ReadFile("d/a"), "AAAA");

  auto listed = scratch.ReadDir("d");
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& info : *listed) names.push_back(info.name);
  EXPECT_THAT(names, ElementsAre("a", "b", "c"));

  // Removing a file that is only in memory touches no disk; one on the disk goes from there.
  ASSERT_FALSE(scratch.Remove("d/c"));
  EXPECT_TRUE(IsNotExist(scratch.ReadFile("d/c").error()));
  ASSERT_FALSE(scratch.Remove("d/b"));
  EXPECT_FALSE(disk.files.contains("d/b"));
  EXPECT_TRUE(IsNotExist(scratch.Remove("d/b")));

  ASSERT_FALSE(scratch.Flush());
  EXPECT_EQ(disk.files.at("d/a"), "AAAA");
  scratch.Discard();
  EXPECT_EQ(*scratch.ReadFile("d/a"), "AAAA");
}

// A tree on a scratch transaction and a node cache far too small for it still finds what it holds,
// with its nodes moving to the disk and back.
TEST(ScratchTransaction, ATreeBeyondEveryBudgetStaysCorrect) {
  MemoryTransaction disk;
  ASSERT_FALSE(disk.Mkdir("t"));
  ScratchTransaction scratch(disk, 4096);
  auto tree = Tree::CreateTree(scratch, "t", kCollectionBranchingFactor, NewTemporaryNodeCache(8192));
  ASSERT_TRUE(tree) << tree.error().Message();
  for (int i = 0; i < 3000; ++i) {
    int key = (i * 7919) % 3000;
    ASSERT_FALSE(tree->Insert(scratch, std::to_string(key), std::to_string(i))) << i;
  }
  EXPECT_GT(disk.writes.size(), 100u);
  for (int key = 0; key < 3000; ++key) {
    auto leaf = tree->Find(scratch, std::to_string(key));
    ASSERT_TRUE(leaf) << leaf.error().Message();
    EXPECT_TRUE((*leaf)->ContainsKey(std::to_string(key))) << key;
  }
  auto iterator = tree->Iterate(scratch);
  int count = 0;
  while (auto next = iterator.Next(Context::Background())) {
    if (!*next) break;
    ++count;
  }
  EXPECT_EQ(count, 3000);
  // The nodes replaced by splits are gone from the disk as well.
  ASSERT_FALSE(scratch.Flush());
  auto depth = tree->Depth(scratch);
  ASSERT_TRUE(depth);
  size_t nodesOnDisk = 0;
  for (const auto& [path, content] : disk.files) nodesOnDisk += path.starts_with("t/") && path != "t/tree.kvlx";
  EXPECT_LT(nodesOnDisk, 3000u / 8);
}

}  // namespace
}  // namespace korvala::old::storage::datastructures::btree
