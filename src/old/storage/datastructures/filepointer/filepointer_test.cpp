/*
 * Checks node pointers both ways: one made from a node's SHA-256 ID gives that ID back as bytes
 * and hex, and its bytes parse to an equal pointer.
 */
#include "old/storage/datastructures/filepointer/filepointer.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace korvala::old::storage::datastructures::filepointer {
namespace {

struct Named final : Identifier {
  crypto::SHA256 id;
  crypto::SHA256 ID() const override { return id; }
};

TEST(Pointer, NilIsThirtyTwoZeroBytes) {
  EXPECT_TRUE(IsNilPointer(NilPointer));
  EXPECT_TRUE(IsNilPointer(Pointer()));
  EXPECT_EQ(NilPointer.Binary(), std::string(32, '\0'));
  EXPECT_EQ(NilPointer.NodeID(), crypto::GetSHA256AllZeros());
  EXPECT_TRUE(IsNilPointer(NewPointer(crypto::GetSHA256AllZeros())));
  // One set byte at the start, middle or end is enough to make a pointer non-nil.
  for (size_t i : {0u, 17u, 31u}) {
    Pointer::Bytes raw{};
    raw[i] = 1;
    EXPECT_FALSE(IsNilPointer(Pointer(raw))) << i;
  }
}

TEST(Pointer, NamesTheNodeByItsId) {
  Named node;
  node.id = crypto::NewSHA256FromString("abc");
  Pointer p = PointerTo(node);
  EXPECT_EQ(p.Hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(p.NodeID(), node.id);
  EXPECT_EQ(p.NodeID().Hex(), p.Hex());
  EXPECT_EQ(p.Binary(), node.id.RawView());

  auto parsed = ParsePointer(p.Binary());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, p);
  // 31 and 33 lie on either side of the one accepted length, 32.
  for (size_t n : {0u, 31u, 33u}) {
    auto bad = ParsePointer(std::string(n, 'p'));
    ASSERT_FALSE(bad) << n;
    EXPECT_TRUE(bad.error().SameAs(ErrInvalidPointerLength));
  }
  // p goes in twice, so two elements remain only if equal pointers also hash alike.
  std::unordered_set<Pointer> set{p, NilPointer, p};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace korvala::old::storage::datastructures::filepointer
