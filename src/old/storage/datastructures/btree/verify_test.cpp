/*
 * Runs the structural check on trees in a temporary directory and compares its findings with the
 * expected messages. Verify in the fixture wraps the call and also asserts that only the tree
 * directory is left, so each case tests the cleanup on its own way out. Sound trees are grown
 * through Tree, while damaged ones are written node by node with helpers that accept any keys and
 * pointers. A separate test takes a leaf record through its byte form and back.
 */
#include "old/storage/datastructures/btree/verify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "old/storage/datastructures/btree/btree.hpp"
#include "old/storage/datastructures/btree/test_trees.hpp"
#include "old/transactions/write_through.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage::datastructures::btree {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::P;
using testing::WriteInternal;
using testing::WriteLeaf;
using testing::WriteTree;
using filepointer::NilPointer;

// Messages name a node in two ways: by the quoted path of its file, built here, or by the bare hex
// of its pointer, built by Name. Which one a case expects depends on the check that fails.
std::string Path(const std::string& name) { return Quote("tree/" + P(name).Hex() + ".kvlx"); }
std::string Name(const std::string& name) { return Quote(P(name).Hex()); }

std::vector<std::string> Keys(int n) {
  std::vector<std::string> keys;
  // The two digits keep string order equal to number order: "k09" sorts before "k10", whereas "k9"
  // would sort after it and trip the order check. This holds for n up to 100.
  for (int i = 0; i < n; ++i) keys.push_back(fmt::format("k{:02}", i));
  return keys;
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.MakeDir("tree"); }
  verification::Findings Verify(const Context& ctx = Context::Background()) {
    verification::Findings findings = VerifyStructuralIntegrity(ctx, tx_, "tree");
    // Whatever the outcome, the scratch directories are gone and the tree is untouched.
    EXPECT_THAT(dir_.Names(), ElementsAre("tree"));
    return findings;
  }

  utils::filesystemutils::TestDirectory dir_;
  // Declared after dir_ because members are initialised in order of declaration and this one needs
  // the directory's path.
  transactions::WriteThrough tx_ = transactions::NewWriteThrough(fsutil::NewDirectory(dir_.Path()));
};

TEST_F(VerifyTest, SoundTreesPass) {
  auto tree = Tree::CreateTree(tx_, "tree", 12, caching::NoCache<std::string, std::shared_ptr<Node>>());
  ASSERT_TRUE(tree);
  verification::Findings fresh = Verify();
  EXPECT_FALSE(fresh.error) << fresh.error.Message();
  EXPECT_TRUE(fresh.warnings.empty());

  // 7 and 300 share no factor, so i * 7 % 300 takes each value from 0 to 299 once, in scattered
  // order. At 24 keys to a leaf, 300 keys need at least 13 leaves, so the tree has to grow
  // internal nodes.
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(tree->Insert(tx_, fmt::format("key {}", i * 7 % 300), "v"));
  verification::Findings grown = Verify();
  EXPECT_FALSE(grown.error) << grown.error.Message();
  EXPECT_TRUE(grown.warnings.empty());

  // No node points to this file, so its lack of a valid header goes unnoticed and it shows up only
  // in the count.
  dir_.Put("tree/stray.kvlx", "");
  verification::Findings extra = Verify();
  EXPECT_FALSE(extra.error);
  EXPECT_THAT(extra.warnings, ElementsAre("there are 1 additional files in directory \"tree\""));
}

// One damaged tree per message; each passes every checksum unless the case is about the file.
TEST_F(VerifyTest, DamagedTreesGiveTheirMessages) {
  using Build = std::function<void(transactions::Transaction&)>;
  struct Case {
    const char* name;
    Build build;
    // A message that ends in a space is compared as a prefix, because the text after it comes from
    // the failed read.
    std::string message;  // "" when the tree passes
  };
  auto leafRoot = [](std::vector<std::string> keys) {
    // Captures by value, since the returned function runs long after the parameter is gone.
    return [keys](transactions::Transaction& tx) {
      WriteLeaf(tx, "tree", P("leaf"), keys);
      WriteTree(tx, "tree", 12, P("leaf"));
    };
  };
  // root "m" over two leaves; the keys of each leaf are given.
  auto twoLeaves = [](std::vector<std::string> left, std::vector<std::string> right) {
    return [left, right](transactions::Transaction& tx) {
      // The separator "m" is the right bound of the left leaf and the left bound of the right one,
      // so "m" itself may stand only in the left leaf.
      WriteInternal(tx, "tree", P("root"), {"m"}, {P("l"), P("r")});
      WriteLeaf(tx, "tree", P("l"), left, NilPointer, P("r"));
      WriteLeaf(tx, "tree", P("r"), right, P("l"), NilPointer);
      WriteTree(tx, "tree", 12, P("root"));
    };
  };
  const Case cases[] = {
      {"24 keys in a leaf", leafRoot(Keys(24)), ""},
      {"25 keys in a leaf", leafRoot(Keys(25)), "node " + Path("leaf") + " is overfilled"},
      {"equal keys", leafRoot({"a", "a"}), "keys in node " + Path("leaf") + " are not in order"},
      {"descending keys", leafRoot({"b", "a"}), "keys in node " + Path("leaf") + " are not in order"},
      {"key equal to the right separator", twoLeaves({"a", "m"}, {"n"}), ""},
      {"key equal to the left separator", twoLeaves({"a"}, {"m", "n"}),
       "keys in node " + Path("r") + " are not separated by parent keys \"m\",\"\""},
      {"key above the right separator", twoLeaves({"a", "z"}, {"zz"}),
       "keys in node " + Path("l") + " are not separated by parent keys \"\",\"m\""},
      {"deeper leaf after a leaf",
       [](transactions::Transaction& tx) {
         // The walk visits root, inner, right, a, d. The leaf "right" sets the depth to 1, so "a"
         // at depth 2 is the one reported, although it comes first in key order.
         WriteInternal(tx, "tree", P("root"), {"m"}, {P("inner"), P("right")});
         WriteInternal(tx, "tree", P("inner"), {"c"}, {P("a"), P("d")});
         WriteLeaf(tx, "tree", P("a"), {"a"});
         WriteLeaf(tx, "tree", P("d"), {"d"});
         WriteLeaf(tx, "tree", P("right"), {"n"});
         WriteTree(tx, "tree", 12, P("root"));
       },
       "leaf node " + Path("a") + " is at the wrong depth"},
      {"internal node after a leaf",
       [](transactions::Transaction& tx) {
         // "left" sets the leaf depth to 1 and "inner" is met at that same depth, before its own
         // children are read.
         WriteInternal(tx, "tree", P("root"), {"m"}, {P("left"), P("inner")});
         WriteLeaf(tx, "tree", P("left"), {"a"});
         WriteInternal(tx, "tree", P("inner"), {"p"}, {P("n"), P("q")});
         WriteLeaf(tx, "tree", P("n"), {"n"});
         WriteLeaf(tx, "tree", P("q"), {"q"});
         WriteTree(tx, "tree", 12, P("root"));
       },
       "internal node " + Path("inner") + " is at leaf node depth"},
      {"a child reached twice",
       [](transactions::Transaction& tx) {
         // Both pointers are queued; the second is refused when it is taken out, before its path
         // is built, so the message has the bare name.
         WriteInternal(tx, "tree", P("root"), {"m"}, {P("l"), P("l")});
         WriteLeaf(tx, "tree", P("l"), {"a"});
         WriteTree(tx, "tree", 12, P("root"));
       },
       "node " + Name("l") + " is a duplicate"},
      {"a pointer back to the root",
       [](transactions::Transaction& tx) {
         // The root was entered in the set at the start of the walk, so meeting it again ends the
         // check instead of looping.
         WriteInternal(tx, "tree", P("root"), {"m"}, {P("l"), P("root")});
         WriteLeaf(tx, "tree", P("l"), {"a"});
         WriteTree(tx, "tree", 12, P("root"));
       },
       "node " + Name("root") + " is a duplicate"},
      {"fewer pointers than keys + 1",
       [](transactions::Transaction& tx) {
         // Two keys divide the range into three parts, but there are two children. The fault is
         // found in the root, so the leaves are not read.
         WriteInternal(tx, "tree", P("root"), {"f", "m"}, {P("l"), P("r")});
         WriteLeaf(tx, "tree", P("l"), {"a"}, NilPointer, P("r"));
         WriteLeaf(tx, "tree", P("r"), {"g"}, P("l"), NilPointer);
         WriteTree(tx, "tree", 12, P("root"));
       },
       "internal node " + Path("root") + " has 2 pointers for 2 keys"},
      {"more pointers than keys + 1",
       [](transactions::Transaction& tx) {
         // None of the three children is written: the count is tested before any of them is
         // queued.
         WriteInternal(tx, "tree", P("root"), {"m"}, {P("l"), P("r"), P("x")});
         WriteTree(tx, "tree", 12, P("root"));
       },
       "internal node " + Path("root") + " has 3 pointers for 1 keys"},
      {"an internal node without keys",
       [](transactions::Transaction& tx) {
         // One pointer for zero keys satisfies the rule of one pointer more than keys, so the
         // separate test for missing keys has to catch this.
         WriteInternal(tx, "tree", P("root"), {}, {P("l")});
         WriteLeaf(tx, "tree", P("l"), {"a"});
         WriteTree(tx, "tree", 12, P("root"));
       },
       "internal node " + Path("root") + " has no keys"},
      {"25 pointers",
       [](transactions::Transaction& tx) {
         // 25 pointers for 24 keys is a matching count, which leaves the limit of 2 * 12 = 24 as
         // the rule broken. That they are all the same does not matter, as none is queued.
         std::vector<Pointer> pointers(25, P("l"));
         WriteInternal(tx, "tree", P("root"), Keys(24), pointers);
         WriteTree(tx, "tree", 12, P("root"));
       },
       "node " + Path("root") + " is overfilled"},
      {"a lone leaf with a left pointer",
       [](transactions::Transaction& tx) {
         // "other" needs no file: the pointers of a lone leaf are compared with nil and not
         // followed.
         WriteLeaf(tx, "tree", P("leaf"), {"a"}, P("other"), NilPointer);
         WriteTree(tx, "tree", 12, P("leaf"));
       },
       "singular leaf node " + Name("leaf") + " has a left pointer"},
      {"a lone leaf with a right pointer",
       [](transactions::Transaction& tx) {
         // Without keys on purpose: an empty leaf skips the key checks but must still have its
         // neighbour pointers tested.
         WriteLeaf(tx, "tree", P("leaf"), {}, NilPointer, P("other"));
         WriteTree(tx, "tree", 12, P("leaf"));
       },
       "singular leaf node " + Name("leaf") + " has a right pointer"},
      {"a right pointer to another leaf",
       [](transactions::Transaction& tx) {
         WriteInternal(tx, "tree", P("root"), {"m"}, {P("l"), P("r")});
         // The right pointer is compared first, so the message names "l" and then "r".
         WriteLeaf(tx, "tree", P("l"), {"a"}, NilPointer, P("elsewhere"));
         WriteLeaf(tx, "tree", P("r"), {"n"}, P("l"), NilPointer);
         WriteTree(tx, "tree", 12, P("root"));
       },
       "leaf node " + Name("l") + " is not connected to leaf node " + Name("r")},
      {"a left pointer to nowhere",
       [](transactions::Transaction& tx) {
         WriteInternal(tx, "tree", P("root"), {"m"}, {P("l"), P("r")});
         WriteLeaf(tx, "tree", P("l"), {"a"}, NilPointer, P("r"));
         // The link from "l" to "r" holds and only the way back is missing, so the names come in
         // the opposite order.
         WriteLeaf(tx, "tree", P("r"), {"n"}, NilPointer, NilPointer);
         WriteTree(tx, "tree", 12, P("root"));
       },
       "leaf node " + Name("r") + " is not connected to leaf node " + Name("l")},
      {"a missing child",
       [](transactions::Transaction& tx) {
         WriteInternal(tx, "tree", P("root"), {"m"}, {P("l"), P("gone")});
         WriteLeaf(tx, "tree", P("l"), {"a"});
         WriteTree(tx, "tree", 12, P("root"));
       },
       "failed to read node file " + Path("gone") + ": "},
      {"a corrupted child",
       [](transactions::Transaction& tx) {
         WriteLeaf(tx, "tree", P("leaf"), {"a"});
         auto bytes = *tx.ReadFile(testing::NodePath("tree", P("leaf")));
         // Flips one bit in the last byte and writes the result back as raw bytes, so the checksum
         // in the header stays that of the old body.
         bytes.back() ^= 1;
         testing::Write(tx, testing::NodePath("tree", P("leaf")), bytes);
         WriteTree(tx, "tree", 12, P("leaf"));
       },
       "failed to validate node file " + Path("leaf") + ": file checksum does not match"},
      {"an undecodable leaf",
       [](transactions::Transaction& tx) {
         auto file = fileheader::NodeFileHeader::WithType(nodefile::kLeafNode);
         // The 64 zero bytes are two nil pointers; the byte after them is where decoding fails.
         // SetBody gives the file a matching checksum, so validation lets it through to the
         // decoder.
         file.SetBody(std::string(64, '\0') + "\x05");
         testing::Write(tx, testing::NodePath("tree", P("leaf")), std::move(file).Bytes());
         WriteTree(tx, "tree", 12, P("leaf"));
       },
       "failed to decode node file " + Path("leaf") + ": node body is malformed: invalid length"},
      {"a tree file with a short body",
       [](transactions::Transaction& tx) {
         fileheader::TreeFileHeader file;
         file.SetBody(std::string(39, '\0'));
         testing::Write(tx, GetTreeFilePath("tree"), std::move(file).Bytes());
       },
       "failed to validate tree file \"tree/tree.kvlx\": file Body is incomplete"},
      {"a tree file with t = 1",
       [](transactions::Transaction& tx) {
         WriteLeaf(tx, "tree", P("leaf"), {"a"});
         // WriteTree stores the 1 as given and the file itself is valid; the check refuses the
         // value before it reads the leaf.
         WriteTree(tx, "tree", 1, P("leaf"));
       },
       "failed to validate tree file \"tree/tree.kvlx\": branching factor is invalid: 1"},
      {"no tree file", [](transactions::Transaction&) {}, "failed to read tree file \"tree/tree.kvlx\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Node files left from the case before would be counted as additional files and give warnings,
    // so each case starts from an empty directory.
    ASSERT_FALSE(tx_.RemoveAll("tree"));
    dir_.MakeDir("tree");
    c.build(tx_);
    verification::Findings findings = Verify();
    EXPECT_TRUE(findings.warnings.empty());
    if (c.message.empty()) {
      EXPECT_FALSE(findings.error) << findings.error.Message();
    } else if (c.message.back() == ' ') {
      EXPECT_THAT(findings.error.Message(), ::testing::StartsWith(c.message));
    } else {
      EXPECT_EQ(findings.error.Message(), c.message);
    }
  }
}

TEST_F(VerifyTest, AnEndedContextStopsBeforeAnyNodeIsRead) {
  WriteTree(tx_, "tree", 12, P("missing"));  // reading the root would fail differently
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  verification::Findings findings = Verify(ctx);
  // Tested by identity with Is, as the context's own error is passed on without a node's name
  // around it.
  EXPECT_TRUE(Is(findings.error, ErrCanceled)) << findings.error.Message();
}

TEST(LeafNodeVisitorTest, RoundTripsThroughItsByteForm) {
  // The length 8 is given because the body starts with a zero byte. Together with 0x01 and 0xff it
  // shows that bytes which are not text survive the JSON form.
  LeafNodeVisitor record{{P("x"), 3, "left", "right"}, std::string("\0\x01\xff body", 8)};
  auto bytes = record.MarshalBinary();
  ASSERT_TRUE(bytes);
  EXPECT_THAT(*bytes, ::testing::StartsWith("{\"Pointer\":\"" ));
  EXPECT_THAT(*bytes, HasSubstr("\"Depth\":3,\"LeftKey\":\"left\",\"RightKey\":\"right\",\"Body\":\"AAH/IGJvZHk=\"}"));
  LeafNodeVisitor back;
  ASSERT_FALSE(back.UnmarshalBinary(*bytes));
  EXPECT_EQ(back.Node.Pointer, record.Node.Pointer);
  EXPECT_EQ(back.Node.Depth, 3);
  EXPECT_EQ(back.Node.LeftKey, "left");
  EXPECT_EQ(back.Node.RightKey, "right");
  EXPECT_EQ(back.Body, record.Body);
  // Lengths 0 to 3 cover each way a group can end: nothing, "YQ==", "YWI=" and "YWJj".
  for (std::string body : {"", "a", "ab", "abc"}) {
    LeafNodeVisitor r{{P("y"), 0, "", ""}, body};
    LeafNodeVisitor b;
    ASSERT_FALSE(b.UnmarshalBinary(*r.MarshalBinary()));
    EXPECT_EQ(b.Body, body);
  }
  // "!!" already fails on its length, which is not a multiple of four.
  EXPECT_TRUE(back.UnmarshalBinary("{\"Pointer\":\"!!\",\"Depth\":0,\"LeftKey\":\"\",\"RightKey\":\"\",\"Body\":\"\"}"));
  // Valid JSON, but without any of the fields, so the record is refused as incomplete.
  EXPECT_TRUE(back.UnmarshalBinary("[]"));
}

}  // namespace
}  // namespace korvala::old::storage::datastructures::btree
