/*
 * Exercises a B+ tree that is stored as one file per node plus a tree file naming the root:
 * inserts, lookups, iteration, splits and damaged input. The fixture writes through to a real
 * directory, so its tests can compare the tree's answers with the files; the failure test uses an
 * in-memory transaction whose operations can be made to fail on demand. Sound trees are grown by
 * inserting, while malformed ones are written node by node. A hand-written tree also needs its
 * tree file before LoadTree, because that file supplies the branching factor and the root pointer.
 */
#include "old/storage/datastructures/btree/btree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>

#include "old/storage/datastructures/btree/test_trees.hpp"
#include "old/storage/datastructures/btree/verify.hpp"
#include "old/storage/datastructures/testutil/memory_transaction.hpp"
#include "old/transactions/write_through.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage::datastructures::btree {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::P;
using testing::WriteInternal;
using testing::WriteLeaf;
using testing::WriteTree;

// Loading with None() shows what the node files hold, while Eternal() exercises a tree that
// answers from nodes kept in memory. Comparing the two reveals a change that reached one side but
// not the other.
NodeCachePtr Eternal() { return caching::EternalCache<std::string, std::shared_ptr<Node>>(); }
NodeCachePtr None() { return caching::NoCache<std::string, std::shared_ptr<Node>>(); }

// Everything a stream delivers, and the error that ended it (null when it ended cleanly).
struct Drained {
  std::vector<Pair> pairs;
  Error err;
};
// Takes the stream by value, so the stream's life ends with this call. Reading goes on after an
// error, so that an item sent behind it trips an expectation instead of passing unnoticed.
Drained Drain(PairStream stream) {
  Drained out;
  Context ctx = Context::Background();
  PairResult item;
  while (stream.Receive(ctx, item) == ChannelStatus::kOk) {
    if (item.IsError()) {
      EXPECT_FALSE(out.err) << "an error must be the last item";
      out.err = item.Err();
    } else {
      EXPECT_FALSE(out.err) << "an error must be the last item";
      out.pairs.push_back(item.Data());
    }
  }
  return out;
}

std::vector<std::string> Keys(const std::vector<Pair>& pairs) {
  std::vector<std::string> keys;
  for (const auto& p : pairs) keys.push_back(p.Key);
  return keys;
}

// GoogleTest builds a new fixture for each test, so each starts with its own directory holding an
// empty "tree" subdirectory, into which both created and hand-written trees go.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.MakeDir("tree"); }

  Tree Create(int64_t t = 12, NodeCachePtr cache = Eternal()) {
    auto tree = Tree::CreateTree(tx_, "tree", t, std::move(cache));
    EXPECT_TRUE(tree) << tree.error().Message();
    return std::move(*tree);
  }
  // ASSERT_FALSE returns from this helper and not from the calling test, so after a failed insert
  // the test is marked as failed but runs on.
  void Insert(Tree& tree, std::string_view key, std::string_view value = "") {
    Error err = tree.Insert(tx_, key, value);
    ASSERT_FALSE(err) << err.Message();
  }
  std::vector<std::string> Files() { return dir_.Names("tree"); }
  // Uses a new reader without a cache on each call, so the node comes from its file and not from
  // what a Tree holds in memory. A node that cannot be read fails the test and yields null, which
  // callers check before using it where they go on to cast.
  std::shared_ptr<Node> Read(const Pointer& p) {
    auto node = NodeReader("tree", None()).GetNode(tx_, p);
    EXPECT_TRUE(node) << node.error().Message();
    return node ? *node : nullptr;
  }

  // Must be declared before tx_: members are initialised in declaration order, and the initialiser
  // of tx_ needs dir_.Path().
  utils::filesystemutils::TestDirectory dir_;
  transactions::WriteThrough tx_ = transactions::NewWriteThrough(fsutil::NewDirectory(dir_.Path()));
};

TEST_F(TreeTest, ANewTreeIsATreeFileAndAnEmptyLeaf) {
  Tree tree = Create();
  auto files = Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_THAT(files, ::testing::Contains(GetNodeFileName(tree.RootPointer())));
  EXPECT_THAT(files, ::testing::Contains("tree.kvlx"));
  EXPECT_EQ(dir_.Get("tree/" + GetNodeFileName(tree.RootPointer())).size(), 163u);
  EXPECT_EQ(dir_.Get("tree/tree.kvlx").size(), 130u);

  Drained all = Drain(tree.IterateAll(tx_, Context::Background()));
  EXPECT_TRUE(all.pairs.empty());
  EXPECT_FALSE(all.err);

  auto loaded = Tree::LoadTree(tx_, "tree", None());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->BranchingFactor(), 12);
  EXPECT_EQ(loaded->RootPointer(), tree.RootPointer());
}

// With t = 12 a leaf holds at most 2t - 1 = 23 keys, so the 24th insert must split it first. The
// left half keeps the 12 smallest keys, k00 to k22, and the right half the other 11, k24 to k44.
// The separator k22 is copied up and stays in the left leaf. The new key then joins a half by
// comparison with k22: "k21" and "a" go left, "k23" and "z" go right.
TEST_F(TreeTest, TheTwentyFourthInsertSplitsTheRootLeaf) {
  // 23 keys k00, k02, ..., k44: the 12th smallest is k22.
  std::vector<std::string> keys;
  for (int i = 0; i < 23; ++i) keys.push_back(fmt::format("k{:02}", 2 * i));
  struct Case {
    const char* newKey;
    bool joinsLeft;
  } cases[] = {{"k21", true}, {"a", true}, {"k23", false}, {"z", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newKey);
    (void)tx_.RemoveAll("tree");
    // Each case starts again from an empty directory; files left by the case before would upset
    // the counts below.
    dir_.MakeDir("tree");
    Tree tree = Create();
    std::vector<std::string> shuffled = keys;
    // The fixed seed keeps the insertion order repeatable, and shuffling shows that the split
    // depends on the sorted keys and not on the order of arrival.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (const auto& k : shuffled) Insert(tree, k, "v" + k);
    Pointer oldRoot = tree.RootPointer();
    // Still the tree file and one leaf: 23 keys fill the root without splitting it.
    ASSERT_EQ(Files().size(), 2u);

    Insert(tree, c.newKey, "new");
    // The tree file, the new root and the two halves. The old root's file is gone, since both
    // halves are written under new ids.
    EXPECT_EQ(Files().size(), 4u);
    EXPECT_FALSE(dir_.Exists("tree/" + GetNodeFileName(oldRoot)));

    auto loaded = Tree::LoadTree(tx_, "tree", None());
    ASSERT_TRUE(loaded);
    auto root = Read(loaded->RootPointer());
    ASSERT_TRUE(root && !root->IsLeaf());
    const auto& internal = static_cast<const InternalNode&>(*root);
    EXPECT_THAT(internal.Keys(), ElementsAre("k22"));
    ASSERT_EQ(internal.Pointers().size(), 2u);
    auto left = std::static_pointer_cast<LeafNode>(Read(internal.Pointers()[0]));
    auto right = std::static_pointer_cast<LeafNode>(Read(internal.Pointers()[1]));
    ASSERT_TRUE(left && right && left->IsLeaf() && right->IsLeaf());

    std::vector<std::string> expectLeft(keys.begin(), keys.begin() + 12);
    std::vector<std::string> expectRight(keys.begin() + 12, keys.end());
    (c.joinsLeft ? expectLeft : expectRight).push_back(c.newKey);
    // The new key was appended to its half, so the expectation needs sorting before it can match
    // the ordered keys of the leaf.
    std::sort(expectLeft.begin(), expectLeft.end());
    std::sort(expectRight.begin(), expectRight.end());
    EXPECT_THAT(left->Keys(), ElementsAreArray(expectLeft));
    EXPECT_THAT(right->Keys(), ElementsAreArray(expectRight));
    // The halves must point at each other and have nil outer ends; iteration follows these links
    // from leaf to leaf and would otherwise lose entries or run on.
    EXPECT_EQ(left->Right(), right->Self());
    EXPECT_EQ(right->Left(), left->Self());
    EXPECT_TRUE(filepointer::IsNilPointer(left->Left()));
    EXPECT_TRUE(filepointer::IsNilPointer(right->Right()));
    EXPECT_EQ(left->Lookup("k00")->Data(), "vk00");
  }
}

TEST_F(TreeTest, ReplacingAValueKeepsTheKeysAndStillSplitsAFullLeaf) {
  Tree tree = Create();
  for (int i = 0; i < 23; ++i) Insert(tree, fmt::format("k{:02}", i), "old");
  Insert(tree, "k05", "new");  // the leaf is full: it is split although no key is added
  EXPECT_EQ(Files().size(), 4u);
  Drained all = Drain(tree.IterateAll(tx_, Context::Background()));
  ASSERT_FALSE(all.err);
  // Still 23 entries, so the replacement found its key in the proper half after the split and did
  // not add a second k05.
  ASSERT_EQ(all.pairs.size(), 23u);
  EXPECT_EQ(all.pairs[5], (Pair{"k05", "new"}));
  EXPECT_EQ(all.pairs[6], (Pair{"k06", "old"}));
}

TEST_F(TreeTest, KeysIterateInByteOrder) {
  Tree tree = Create();
  // Bytes compare as unsigned values: 0x01, 'A' (0x41), 'B' (0x42), 'a' (0x61), then 0xff.
  // Comparing them as signed chars would put "\xff" first. "a" precedes "ab" because a prefix
  // sorts before its extensions.
  for (const char* k : {"a", "B", "ab", "\xff", "\x01", "A"}) Insert(tree, k, k);
  Drained all = Drain(tree.IterateAll(tx_, Context::Background()));
  ASSERT_FALSE(all.err);
  EXPECT_THAT(Keys(all.pairs), ElementsAre("\x01", "A", "B", "a", "ab", "\xff"));
}

TEST_F(TreeTest, AKeyEqualToASeparatorLiesLeftOfIt) {
  Tree tree = Create();
  // 24 keys are one more than a leaf holds, so the root becomes an internal node. The split
  // happens when k00 to k22 are present, which makes the separator the 12th of them, k11.
  for (int i = 0; i < 24; ++i) Insert(tree, fmt::format("k{:02}", i));
  auto root = Read(tree.RootPointer());
  ASSERT_FALSE(root->IsLeaf());
  const auto& internal = static_cast<const InternalNode&>(*root);
  const std::string separator = internal.Keys()[0];
  auto leaf = tree.Find(tx_, separator);
  ASSERT_TRUE(leaf);
  EXPECT_EQ((*leaf)->Self(), internal.Pointers()[0]);
  // The descent goes left when the key is less than or equal to the separator, so k11 is the last
  // key of the left leaf. "k11x" is greater and goes right, although no leaf contains it.
  EXPECT_EQ((*leaf)->Keys().back(), separator);
  // Absent keys find the leaf that would hold them.
  auto after = tree.Find(tx_, separator + "x");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->Self(), internal.Pointers()[1]);
  EXPECT_FALSE((*after)->Lookup(separator + "x"));
}

TEST_F(TreeTest, IterateFromAKeyCrossesLeaves) {
  // With t = 2 a leaf holds at most 3 keys, so the 40 entries are spread over many leaves and the
  // walk has to follow their links.
  Tree tree = Create(2);  // small nodes: many leaves
  for (int i = 0; i < 40; ++i) Insert(tree, fmt::format("k{:02}", i), fmt::format("v{}", i));
  Drained from = Drain(tree.IterateFrom(tx_, Context::Background(), "k17"));
  ASSERT_FALSE(from.err) << from.err.Message();
  // k17 to k39 inclusive are 39 - 17 + 1 = 23 entries.
  ASSERT_EQ(from.pairs.size(), 23u);
  EXPECT_EQ(from.pairs.front(), (Pair{"k17", "v17"}));
  EXPECT_EQ(from.pairs.back(), (Pair{"k39", "v39"}));

  // The start key must exist: iteration from an absent key reports an error and does not move on
  // to the next greater key, here k18.
  Drained absent = Drain(tree.IterateFrom(tx_, Context::Background(), "k17x"));
  EXPECT_TRUE(absent.pairs.empty());
  EXPECT_TRUE(Is(absent.err, ErrKeyNotFound));
  EXPECT_EQ(absent.err.Message(), "key not found");
}

TEST_F(TreeTest, AnEndedContextYieldsNoEntry) {
  Tree tree = Create();
  Insert(tree, "a");
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  PairStream stream = tree.IterateAll(tx_, ctx);
  PairResult item;
  // Reading uses a separate live context. With the cancelled one, Receive itself could stop, and
  // the test would not show what the producer had sent. A stream that closes without any item
  // passes as well.
  Context reader = Context::Background();
  while (stream.Receive(reader, item) == ChannelStatus::kOk) {
    ASSERT_TRUE(item.IsError()) << "delivered " << item.Data().Key;
    EXPECT_TRUE(Is(item.Err(), ErrCanceled));
  }
}

// The inner loop reads with a live context, so it ends when the producer closes the stream. If
// cancelling ctx did not stop the producer, up to 199 more entries would arrive and break the
// bound of 2.
TEST_F(TreeTest, AConsumerThatStopsEarlyLeavesNoProducerBehind) {
  Tree tree = Create(2);
  for (int i = 0; i < 200; ++i) Insert(tree, fmt::format("k{:03}", i));
  Context ctx = Context::WithCancel(Context::Background());
  {
    PairStream stream = tree.IterateAll(tx_, ctx);
    auto first = stream.Receive(ctx);
    ASSERT_TRUE(first && first->IsData());
    EXPECT_EQ(first->Data().Key, "k000");
    ctx.Cancel();
    // Whatever is left is at most the buffered item and the context's error.
    int left = 0;
    PairResult item;
    while (stream.Receive(Context::Background(), item) == ChannelStatus::kOk) ++left;
    EXPECT_LE(left, 2);
  }
  // Dropping a stream that nobody reads stops and joins its producer too.
  { PairStream unread = tree.IterateAll(tx_, Context::Background()); }
}

TEST_F(TreeTest, RefusesKeysThatALeafCannotHold) {
  Tree tree = Create();
  Insert(tree, "kept");
  // The explicit lengths matter: built from the literal alone, a std::string would stop at the
  // first zero byte, giving "a" and an empty key instead of the keys meant here.
  for (std::string key : {std::string(), std::string("a\0b", 3), std::string("\0", 1)}) {
    Error err = tree.Insert(tx_, key, "v");
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrInvalidKey)) << err.Message();
  }
  Drained all = Drain(tree.IterateAll(tx_, Context::Background()));
  EXPECT_THAT(Keys(all.pairs), ElementsAre("kept"));
}

TEST_F(TreeTest, BranchingFactorMustBeUsable) {
  // Creating and loading must both refuse a factor below 2 and one whose double overflows int64_t:
  // max / 2 + 1 is 2^62, and twice that is 2^63, one more than the maximum. Creation fails in each
  // round, so the tree file is then written by hand to reach the check made on loading.
  for (int64_t t : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0}, int64_t{1},
                    std::numeric_limits<int64_t>::max() / 2 + 1, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(t);
    auto created = Tree::CreateTree(tx_, "tree", t, None());
    ASSERT_FALSE(created);
    EXPECT_TRUE(Is(created.error(), ErrInvalidBranchingFactor));
    WriteTree(tx_, "tree", t, P("root"));
    auto loaded = Tree::LoadTree(tx_, "tree", None());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(Is(loaded.error(), ErrInvalidBranchingFactor)) << loaded.error().Message();
  }
  // The smallest valid factor. No node was written under P("root"), so this also shows that
  // loading does not need the root node to be there; a missing root would surface on first use.
  WriteTree(tx_, "tree", 2, P("root"));
  EXPECT_TRUE(Tree::LoadTree(tx_, "tree", None()));
}

TEST_F(TreeTest, LoadingFailuresComeBackUnchanged) {
  auto missing = Tree::LoadTree(tx_, "tree", None());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  dir_.Put("tree/tree.kvlx", "kvla");
  auto bad = Tree::LoadTree(tx_, "tree", None());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "file header is incomplete");
}

TEST_F(TreeTest, CrossingAFreshTreeWithoutCacheReadsTheSameEntries) {
  Tree tree = Create(3, Eternal());
  // 101 is prime, so i * 37 % 101 gives 100 different numbers for i from 0 to 99, in a scattered
  // order. No key repeats, which is why exactly 100 entries are expected below.
  for (int i = 0; i < 100; ++i) Insert(tree, fmt::format("{}", i * 37 % 101), fmt::format("{}", i));
  Drained cached = Drain(tree.IterateAll(tx_, Context::Background()));
  auto loaded = Tree::LoadTree(tx_, "tree", None());
  ASSERT_TRUE(loaded);
  Drained fromDisk = Drain(loaded->IterateAll(tx_, Context::Background()));
  ASSERT_FALSE(fromDisk.err);
  EXPECT_EQ(fromDisk.pairs, cached.pairs);
  EXPECT_EQ(fromDisk.pairs.size(), 100u);
  auto depth = loaded->Depth(tx_);
  ASSERT_TRUE(depth);
  // With t = 3 a leaf holds at most 5 keys, so 100 keys cannot fit in a single root leaf.
  EXPECT_GE(*depth, 2);
  auto text = loaded->String(tx_, false);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("root " + loaded->RootPointer().NodeID().Short().String() + "\n"));
  EXPECT_THAT(*text, HasSubstr("level 1\n"));
}

// Random keys over the whole byte range but 0x00, with many repeats: the tree must agree with a
// map at the end, on disk as in its cache, and pass its own structural check.
TEST_F(TreeTest, RandomInsertionsAgreeWithAMap) {
  // t = 12 as the store uses it; t = 2 for a deep tree with many internal splits.
  for (auto [t, inserts] : {std::pair<int64_t, int>{12, 5000}, std::pair<int64_t, int>{2, 1500}}) {
    SCOPED_TRACE(t);
    (void)tx_.RemoveAll("tree");
    dir_.MakeDir("tree");
    Tree tree = Create(t);
    // Seeded from t alone, so a failing run can be repeated with the same keys and values.
    std::mt19937 rng(static_cast<uint32_t>(20240 + t));
    std::vector<std::string> pool;
    for (int i = 0; i < 1500; ++i) {
      std::string key(1 + rng() % 6, '?');
      // Yields 1 to 255: a zero byte would make the key invalid and Insert would refuse it.
      for (char& c : key) c = static_cast<char>(1 + rng() % 255);
      pool.push_back(key);
    }
    std::map<std::string, std::string> want;
    for (int i = 0; i < inserts; ++i) {
      const std::string& key = pool[rng() % pool.size()];
      std::string value = fmt::format("value {}", i);
      Insert(tree, key, value);
      want[key] = value;
    }
    // Guards the test's own premise, that values get replaced often. At most 1500 different keys
    // exist, far below the limit of 4500 for 5000 inserts; for 1500 inserts the limit is 1350,
    // which holds because random draws hit many pool entries more than once.
    ASSERT_LT(want.size(), static_cast<size_t>(inserts) * 9 / 10);  // many repeats

    // std::map orders std::string keys by unsigned bytes, the order the tree must deliver, so the
    // two sequences can be compared directly.
    std::vector<Pair> expected;
    for (const auto& [k, v] : want) expected.push_back({k, v});
    Drained all = Drain(tree.IterateAll(tx_, Context::Background()));
    ASSERT_FALSE(all.err) << all.err.Message();
    EXPECT_EQ(all.pairs, expected);

    auto loaded = Tree::LoadTree(tx_, "tree", None());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(Drain(loaded->IterateAll(tx_, Context::Background())).pairs, expected);
    for (const auto& [k, v] : want) {
      auto leaf = loaded->Find(tx_, k);
      ASSERT_TRUE(leaf);
      auto value = (*leaf)->Lookup(k);
      ASSERT_TRUE(value);
      EXPECT_EQ(value->Data(), v);
    }

    verification::Findings findings = VerifyStructuralIntegrity(Context::Background(), tx_, "tree");
    EXPECT_FALSE(findings.error) << findings.error.Message();
    EXPECT_TRUE(findings.warnings.empty());
  }
}

// Damaged trees that pass every checksum must end in an error, not hang or crash.
TEST_F(TreeTest, APointerCycleEndsTheDescent) {
  // "a" is below "m", which leads to child, and below "f", which leads back to root, so the
  // descent never meets a leaf. A limit on the depth has to end it for lookup, insertion and
  // iteration alike.
  WriteInternal(tx_, "tree", P("root"), {"m"}, {P("child"), P("leaf")});
  WriteInternal(tx_, "tree", P("child"), {"f"}, {P("root"), P("leaf")});
  WriteLeaf(tx_, "tree", P("leaf"), {"x"});
  WriteTree(tx_, "tree", 12, P("root"));
  auto tree = Tree::LoadTree(tx_, "tree", Eternal());
  ASSERT_TRUE(tree);
  auto found = tree->Find(tx_, "a");
  ASSERT_FALSE(found);
  EXPECT_TRUE(Is(found.error(), ErrTreeTooDeep));
  Error inserted = tree->Insert(tx_, "a", "v");
  EXPECT_TRUE(Is(inserted, ErrTreeTooDeep)) << inserted.Message();
  Drained all = Drain(tree->IterateAll(tx_, Context::Background()));
  EXPECT_TRUE(Is(all.err, ErrTreeTooDeep)) << all.err.Message();
  // Depth reports the same cycle with a different error, so a caller cannot recognise a damaged
  // tree by ErrTreeTooDeep alone.
  EXPECT_TRUE(Is(tree->Depth(tx_).error(), ErrTreeStructureInvalid));
}

TEST_F(TreeTest, ALeafChainCycleEndsTheIteration) {
  struct Case {
    const char* name;
    std::vector<std::string> secondKeys;
  } cases[] = {{"leaves with keys", {"c"}}, {"an empty leaf", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteInternal(tx_, "tree", P("root"), {"b"}, {P("one"), P("two")});
    WriteLeaf(tx_, "tree", P("one"), {"a", "b"}, filepointer::NilPointer, P("two"));
    // The right link leads back to the first leaf, so following it would deliver "a" and "b"
    // again. The second case gives this leaf no keys, so the cycle must be noticed even when one
    // of its leaves delivers nothing.
    WriteLeaf(tx_, "tree", P("two"), c.secondKeys, P("one"), P("one"));
    WriteTree(tx_, "tree", 12, P("root"));
    auto tree = Tree::LoadTree(tx_, "tree", None());
    ASSERT_TRUE(tree);
    Drained all = Drain(tree->IterateAll(tx_, Context::Background()));
    EXPECT_TRUE(Is(all.err, ErrTreeStructureInvalid)) << all.err.Message();
    // One pass over the first case delivers a, b and c; a larger count would mean that the walk
    // went round again before it noticed.
    EXPECT_LE(all.pairs.size(), 3u);
  }
}

TEST_F(TreeTest, UndecodableNodesAreErrors) {
  // A leaf body of exactly its two pointers passes validation but holds no keys item.
  auto file = fileheader::NodeFileHeader::WithType(nodefile::kLeafNode);
  file.SetBody(std::string(64, '\0'));
  testing::Write(tx_, testing::NodePath("tree", P("leaf")), std::move(file).Bytes());
  // An internal node with fewer pointers than keys + 1.
  WriteInternal(tx_, "tree", P("short"), {"a", "b"}, {P("leaf")});
  // Loading succeeds for both roots, as the damage lies in the node and not in the tree file. The
  // first operation that decodes the node reports it, whether it looks up or inserts.
  for (const char* root : {"leaf", "short"}) {
    SCOPED_TRACE(root);
    WriteTree(tx_, "tree", 12, P(root));
    auto tree = Tree::LoadTree(tx_, "tree", None());
    ASSERT_TRUE(tree);
    auto found = tree->Find(tx_, "a");
    ASSERT_FALSE(found);
    EXPECT_TRUE(Is(found.error(), nodefile::ErrBodyMalformed)) << found.error().Message();
    EXPECT_TRUE(Is(tree->Insert(tx_, "a", "v"), nodefile::ErrBodyMalformed));
  }
}

TEST_F(TreeTest, ANeighbourThatIsNoLeafFailsTheSplit) {
  std::vector<std::string> keys;
  for (int i = 0; i < 23; ++i) keys.push_back(fmt::format("k{:02}", i));
  WriteInternal(tx_, "tree", P("root"), {"k99"}, {P("full"), P("last")});
  // "k05x" is below "k99" and reaches this leaf, whose 23 keys force a split. The split has to
  // relink the left neighbour, but that pointer names the internal root, so the insertion must
  // fail instead of treating that node as a leaf.
  WriteLeaf(tx_, "tree", P("full"), keys, P("root"), P("last"));
  WriteLeaf(tx_, "tree", P("last"), {"z"}, P("full"));
  WriteTree(tx_, "tree", 12, P("root"));
  auto tree = Tree::LoadTree(tx_, "tree", None());
  ASSERT_TRUE(tree);
  Error err = tree->Insert(tx_, "k05x", "v");
  EXPECT_TRUE(Is(err, ErrTreeStructureInvalid)) << err.Message();
}

// The split node's file goes only after every new file is written: a failure at any step leaves a
// readable tree on disk, holding the old entries.
TEST(TreeFailureTest, AFailedSplitRemovesNothing) {
  // Steps 1 to 5 are the writes and step 6 is the removal. Up to step 4 the tree file on disk
  // still names the old root, so its 23 entries are found there. At step 5 it already names the
  // new root, whose halves hold the same 23 entries without the new key.
  for (int failAt = 1; failAt <= 6; ++failAt) {
    SCOPED_TRACE(failAt);
    testutil::MemoryTransaction tx;
    ASSERT_FALSE(tx.Mkdir("tree"));
    auto tree = Tree::CreateTree(tx, "tree", 12, Eternal());
    ASSERT_TRUE(tree);
    for (int i = 0; i < 23; ++i) ASSERT_FALSE(tree->Insert(tx, fmt::format("k{:02}", i), "v"));
    Pointer oldRoot = tree->RootPointer();
    const Error injected = Error::New("disk on fire");
    int calls = 0;
    // Writes of the split: new root, left half, right half, tree file, the leaf; then the removal.
    tx.fail = [&](std::string_view op, const std::string&) {
      // Other operations pass through uncounted, so failAt numbers just the steps that change
      // files.
      if (op != "WriteFile" && op != "Remove") return Error();
      return ++calls == failAt ? injected : Error();
    };
    Error err = tree->Insert(tx, "k05x", "new");
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, injected));
    tx.fail = nullptr;
    // The old leaf must survive each of the six failures, including the last, where its own
    // removal is what failed.
    EXPECT_TRUE(tx.files.contains(testing::NodePath("tree", oldRoot)));
    auto reloaded = Tree::LoadTree(tx, "tree", None());
    ASSERT_TRUE(reloaded);
    Drained all = Drain(reloaded->IterateAll(tx, Context::Background()));
    ASSERT_FALSE(all.err) << all.err.Message();
    // Only a failed removal comes after the new key's leaf was written.
    EXPECT_EQ(all.pairs.size(), failAt == 6 ? 24u : 23u);
  }
}

TEST(NodeTest, SplitRefusesSmallOrInconsistentNodes) {
  LeafNode small(NewID(), {"a", "b"}, {vardata::Encode(""), vardata::Encode("")}, filepointer::NilPointer,
                 filepointer::NilPointer);
  EXPECT_TRUE(Is(small.Split().error(), ErrNodeNotFullEnough));
  // Three keys need four pointers, so two cannot be divided consistently and Split must refuse
  // before building any half.
  InternalNode inconsistent(NewID(), {P("1"), P("2")}, {"a", "b", "c"});
  EXPECT_TRUE(Is(inconsistent.Split().error(), ErrPointersNotKeysPlusOne));

  std::vector<Pointer> pointers;
  std::vector<std::string> keys;
  for (int i = 0; i < 24; ++i) pointers.push_back(P(std::to_string(i)));
  for (int i = 0; i < 23; ++i) keys.push_back(fmt::format("k{:02}", i));
  InternalNode full(NewID(), pointers, keys);
  auto halves = full.Split();
  ASSERT_TRUE(halves);
  // Unlike a leaf, an internal node gives its separator away: of 23 keys, k11 moves up and 11 stay
  // on each side. The 24 pointers divide evenly, with pointer 11, left of k11, ending the left
  // half and pointer 12 starting the right one.
  EXPECT_EQ(halves->separator, "k11");
  const auto& left = static_cast<const InternalNode&>(*halves->left);
  const auto& right = static_cast<const InternalNode&>(*halves->right);
  EXPECT_EQ(left.Keys().size(), 11u);
  EXPECT_EQ(right.Keys().size(), 11u);
  EXPECT_EQ(left.Pointers().back(), P("11"));
  EXPECT_EQ(right.Pointers().front(), P("12"));
  EXPECT_NE(left.Id(), right.Id());
  // Neither half may reuse the old id, or writing it would overwrite the node that a tree on disk
  // still refers to.
  EXPECT_NE(left.Id(), full.Id());
}

TEST(NodeTest, UnmarshalChecksTheKind) {
  nodefile::File internal = nodefile::NewInternalNodeFile();
  ASSERT_FALSE(internal.SetInternalNodeBody(std::vector<std::string>{"m"}, std::vector<Pointer>{P("a"), P("b")}));
  nodefile::File leaf = nodefile::NewLeafNodeFile();
  leaf.SetLeafNodeBody({}, {}, filepointer::NilPointer, filepointer::NilPointer);
  // Each file is well formed but of the other kind, so the refusal comes from the kind check and
  // not from a malformed body.
  EXPECT_TRUE(Is(LeafNode().Unmarshal(NewID(), internal), ErrNotALeafNode));
  EXPECT_TRUE(Is(InternalNode().Unmarshal(NewID(), leaf), ErrNotAnInternalNode));
  EXPECT_EQ(ErrNotALeafNode.Message(), "file does not contain a leaf node");
}

TEST(NodeTest, IdsAreHashedVersionFourUUIDs) {
  crypto::SHA256 a = NewID();
  crypto::SHA256 b = NewID();
  EXPECT_NE(a, b);
  // A SHA-256 value has 32 bytes, hence 64 hex digits; the node's file name is built from that
  // text.
  EXPECT_EQ(a.Hex().size(), 64u);
  EXPECT_EQ(GetNodeFileName(filepointer::NewPointer(a)), a.Hex() + ".kvlx");
  EXPECT_EQ(GetTreeFilePath("indexes/subjects"), "indexes/subjects/tree.kvlx");
}

}  // namespace
}  // namespace korvala::old::storage::datastructures::btree
