#include "old/ostrel/parser/tree_arena.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace korvala::old::ostrel::parser {
namespace {

bool Aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

TEST(TreeArena, HandsOutDistinctAlignedMemoryAcrossBlocks) {
  TreeArena arena;
  std::vector<char*> taken;
  // Odd sizes, and one larger than a block, so that the run spills over into several blocks.
  for (size_t size : {1, 7, 16, 17, 100, 40000, 3, 250}) {
    for (int i = 0; i < 100; ++i) {
      auto* p = static_cast<char*>(arena.Allocate(size));
      ASSERT_TRUE(Aligned(p)) << size;
      std::memset(p, static_cast<int>(taken.size() & 0xff), size);
      taken.push_back(p);
    }
  }
  EXPECT_EQ(arena.Live(), taken.size());
  EXPECT_GT(arena.Blocks(), 2u);
  EXPECT_EQ(std::set<char*>(taken.begin(), taken.end()).size(), taken.size());
  // Each allocation still holds what was written into it: none overlaps the next.
  size_t i = 0;
  for (size_t size : {1, 7, 16, 17, 100, 40000, 3, 250}) {
    for (int k = 0; k < 100; ++k, ++i) {
      for (size_t b = 0; b < size; ++b) ASSERT_EQ(static_cast<unsigned char>(taken[i][b]), i & 0xff);
    }
  }
  for (size_t n = 0; n < taken.size(); ++n) arena.Free();
}

TEST(TreeArena, RewindsOnlyWhenNothingLivesAndKeepsOneBlock) {
  TreeArena arena;
  EXPECT_TRUE(arena.Rewind());  // empty
  std::vector<void*> taken;
  for (int i = 0; i < 1000; ++i) taken.push_back(arena.Allocate(64));
  ASSERT_GT(arena.Blocks(), 1u);
  void* first = taken.front();
  for (size_t n = 0; n + 1 < taken.size(); ++n) arena.Free();
  EXPECT_FALSE(arena.Rewind());  // one still lives
  EXPECT_GT(arena.Blocks(), 1u);
  arena.Free();
  EXPECT_TRUE(arena.Rewind());
  EXPECT_EQ(arena.Blocks(), 1u);
  EXPECT_EQ(arena.Live(), 0u);
  // The memory is used again from the start.
  EXPECT_EQ(arena.Allocate(64), first);
  arena.Free();
}

struct Probe {
  static void* operator new(size_t size) { return AllocateNode(size); }
  static void operator delete(void* p, size_t size) noexcept { FreeNode(p, size); }
  char bytes[40];
};

TEST(TreeArena, NodesComeFromTheScopesArenaAndFromTheHeapOutsideOne) {
  TreeArena outer;
  TreeArena inner;
  auto heapNode = std::make_unique<Probe>();  // no scope: the heap
  std::unique_ptr<Probe> one;
  std::unique_ptr<Probe> three;
  {
    TreeArenaScope a(outer);
    one = std::make_unique<Probe>();
    EXPECT_EQ(outer.Live(), 1u);
    {
      TreeArenaScope b(inner);
      auto two = std::make_unique<Probe>();
      EXPECT_EQ(inner.Live(), 1u);
      EXPECT_EQ(outer.Live(), 1u);
    }
    EXPECT_EQ(inner.Live(), 0u);
    three = std::make_unique<Probe>();  // the outer arena again
    EXPECT_EQ(outer.Live(), 2u);
    EXPECT_TRUE(Aligned(three.get()));
  }
  auto later = std::make_unique<Probe>();  // no scope again: the heap
  EXPECT_EQ(outer.Live(), 2u);
  EXPECT_FALSE(outer.Rewind());
  // Nodes deleted after their scope ended still go back to their own arena.
  one.reset();
  three.reset();
  EXPECT_EQ(outer.Live(), 0u);
  EXPECT_TRUE(outer.Rewind());
  EXPECT_EQ(inner.Live(), 0u);
  later.reset();
  heapNode.reset();  // the heap's: the sanitizer build reports a free of memory it did not hand out
}

}  // namespace
}  // namespace korvala::old::ostrel::parser
