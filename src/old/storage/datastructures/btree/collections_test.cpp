/*
 * Checks the set and the map built on the B-tree, for membership, counting, replacement, ordered
 * iteration and values that fail to decode. Temporary collections come inside a holder that owns a
 * scratch directory, so the tests also follow the life of that directory. Small ones answer from
 * memory and larger ones from the tree; running the same inserts with several budgets shows that
 * callers see no difference. The named map shares its directory with a separately loaded tree,
 * which lets a test plant bytes that the map itself would not write.
 */
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "old/storage/datastructures/btree/map.hpp"
#include "old/storage/datastructures/btree/set.hpp"
#include "old/transactions/write_through.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage::datastructures::btree {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// A number whose byte form is its decimal text; anything else refuses to decode.
struct Number {
  int value = 0;
  Result<std::string> MarshalBinary() const { return std::to_string(value); }
  Error UnmarshalBinary(std::string_view bytes) {
    // The check precedes std::stoi because that function throws when it finds no digits, and would
    // read "3x" as 3 instead of refusing it.
    if (bytes.empty() || bytes.find_first_not_of("0123456789") != std::string_view::npos) {
      return Error::New("not a number");
    }
    value = std::stoi(std::string(bytes));
    return Error();
  }
};

class CollectionsTest : public ::testing::Test {
 protected:
  // Declared before tx_, whose initialiser uses the path of this directory.
  utils::filesystemutils::TestDirectory dir_;
  transactions::WriteThrough tx_ = transactions::NewWriteThrough(fsutil::NewDirectory(dir_.Path()));
};

TEST_F(CollectionsTest, ATemporarySetLivesInItsOwnScratchDirectory) {
  std::string name;
  {
    auto set = Set::NewTemporarySet(tx_);
    ASSERT_TRUE(set) << set.error().Message();
    name = set->Directory();
    // The 8 characters of the prefix plus 32 capital letters.
    ASSERT_EQ(name.size(), 40u);
    EXPECT_EQ(name.substr(0, 8), "korvala-");
    EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 8), std::string::npos) << name;
    EXPECT_THAT(dir_.Names(), ElementsAre(name));
    EXPECT_THAT(dir_.Names(name), SizeIs(2));
    // set is a Result around the holder: set-> reaches the holder, (*set)-> reaches the Set inside
    // it, and the outer * unwraps the Result of the call.
    EXPECT_EQ(*(*set)->Len(tx_), 0);

    EXPECT_FALSE(*(*set)->Find(tx_, "a"));
    ASSERT_FALSE((*set)->Add(tx_, "a"));
    // Adding a member again succeeds without effect, so the length below is 2 after three calls.
    ASSERT_FALSE((*set)->Add(tx_, "a"));
    ASSERT_FALSE((*set)->Add(tx_, "b"));
    EXPECT_EQ(*(*set)->Len(tx_), 2);
    EXPECT_TRUE(*(*set)->Find(tx_, "a"));
    EXPECT_FALSE(*(*set)->Find(tx_, "ab"));
    // The holder still goes out of scope after this explicit cleanup, so dropping it must cope
    // with a directory that is already gone.
    set->Cleanup();
    EXPECT_FALSE(dir_.Exists(name));
  }
  // Dropping the holder removes the directory as well.
  {
    auto set = Set::NewTemporarySet(tx_);
    ASSERT_TRUE(set);
    name = set->Directory();
    ASSERT_FALSE((*set)->Add(tx_, "x"));
  }
  EXPECT_FALSE(dir_.Exists(name));
  EXPECT_THAT(dir_.Names(), SizeIs(0));
}

TEST_F(CollectionsTest, ASetCountsManyMembers) {
  auto set = Set::NewTemporarySet(tx_);
  ASSERT_TRUE(set);
  // i % 120 runs through 0 to 119 two and a half times, so 300 calls leave 120 members and "120"
  // is never added.
  for (int i = 0; i < 300; ++i) ASSERT_FALSE((*set)->Add(tx_, std::to_string(i % 120)));
  EXPECT_EQ(*(*set)->Len(tx_), 120);
  for (int i = 0; i < 120; ++i) EXPECT_TRUE(*(*set)->Find(tx_, std::to_string(i))) << i;
  EXPECT_FALSE(*(*set)->Find(tx_, "120"));
  EXPECT_TRUE(Is((*set)->Add(tx_, ""), ErrInvalidKey));
}

// Members are held in memory until the front budget is passed, then move into the tree: the
// answers are the same on either side of that point, and the tree holds every member after it.
TEST_F(CollectionsTest, ASetAndAMapAnswerAlikeBeforeAndAfterTheirMembersMoveIntoTheTree) {
  struct Case {
    int64_t budget;
    bool inTree;  // after the inserts below
  };
  for (Case c : {Case{kTemporaryFrontBudget, false}, Case{0, true}, Case{2048, true}}) {
    SCOPED_TRACE(c.budget);
    auto set = Set::NewTemporarySet(tx_, c.budget);
    ASSERT_TRUE(set) << set.error().Message();
    // Three rounds over the same 300 members. Repeats must be recognised wherever the first copy
    // lies, in memory or in the tree, or the length would exceed 300.
    for (int i = 0; i < 900; ++i) ASSERT_FALSE((*set)->Add(tx_, std::to_string(i % 300)));
    EXPECT_EQ((*set)->InTree(), c.inTree);
    EXPECT_EQ(*(*set)->Len(tx_), 300);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(*(*set)->Find(tx_, std::to_string(i))) << i;
    EXPECT_FALSE(*(*set)->Find(tx_, "300"));
    EXPECT_TRUE(Is((*set)->Add(tx_, ""), ErrInvalidKey));
    EXPECT_TRUE(Is((*set)->Add(tx_, std::string("a\0b", 3)), ErrInvalidKey));
    if (c.inTree) {
      // The tree itself holds them all, not only what came after the move.
      auto keys = (*set)->GetTree().Iterate(tx_);
      int count = 0;
      // Next gives a Result around an optional entry: an error ends the loop here, and an empty
      // entry ends it in the body. A walk cut short by an error shows up as a count below 300.
      while (auto next = keys.Next(Context::Background())) {
        if (!*next) break;
        ++count;
      }
      EXPECT_EQ(count, 300);
    }

    auto map = Map<Number>::NewTemporaryMap(tx_, c.budget);
    ASSERT_TRUE(map) << map.error().Message();
    // Key k7 receives 7, 307 and then 607, so each key ends with a value from the third round.
    for (int i = 0; i < 900; ++i) ASSERT_FALSE((*map)->Insert(tx_, "k" + std::to_string(i % 300), Number{i}));
    EXPECT_EQ((*map)->InTree(), c.inTree);
    EXPECT_TRUE(Is((*map)->Insert(tx_, "", Number{1}), ErrInvalidKey));
    std::vector<std::string> keys;
    auto pairs = (*map)->Iterate(tx_);
    while (true) {
      auto next = pairs.Next(Context::Background());
      ASSERT_TRUE(next) << next.error().Message();
      if (!*next) break;
      // Each key holds its last value: 600 + its number.
      EXPECT_EQ((*next)->Value.value, 600 + std::stoi((*next)->Key.substr(1))) << (*next)->Key;
      keys.push_back((*next)->Key);
    }
    EXPECT_EQ(keys.size(), 300u);
    // Order is by bytes and not by number, so k10 comes before k2; it must hold in memory as well
    // as in the tree.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    auto found = (*map)->Lookup(tx_, "k7");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->value, 607);
  }
}

TEST_F(CollectionsTest, AMapKeepsTheLastValueOfEachKeyInByteOrder) {
  auto map = Map<Number>::NewTemporaryMap(tx_);
  ASSERT_TRUE(map) << map.error().Message();
  // "b" comes twice, and its later value 4 must replace 1 without adding a second entry. "B" sorts
  // first because capitals have smaller byte values than small letters.
  for (auto [k, v] : {std::pair{"b", 1}, {"a", 2}, {"B", 3}, {"b", 4}, {"ab", 5}}) {
    ASSERT_FALSE((*map)->Insert(tx_, k, Number{v}));
  }
  std::vector<std::pair<std::string, int>> got;
  auto stream = (*map)->IterateAll(Context::Background(), tx_);
  while (auto item = stream.Next()) {
    ASSERT_TRUE(item->IsData()) << item->Err().Message();
    got.emplace_back(item->Data().Key, item->Data().Value.value);
  }
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, int>{"B", 3}, std::pair<std::string, int>{"a", 2},
                               std::pair<std::string, int>{"ab", 5}, std::pair<std::string, int>{"b", 4}));

  auto present = (*map)->Lookup(tx_, "b");
  ASSERT_TRUE(present);
  ASSERT_TRUE(*present);
  EXPECT_EQ((*present)->value, 4);
  // An absent key is a successful lookup with an empty result, kept apart from a lookup that
  // fails.
  auto absent = (*map)->Lookup(tx_, "c");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(CollectionsTest, AValueThatDoesNotDecodeEndsTheMapStream) {
  dir_.MakeDir("map");
  // The map and the tree loaded below are two handles on one directory. Without a cache the map
  // reads the leaf from its file and so sees what the tree inserted.
  auto none = caching::NoCache<std::string, std::shared_ptr<Node>>();
  auto map = Map<Number>::NewMap(tx_, "map", none);
  ASSERT_TRUE(map);
  ASSERT_FALSE(map->Insert(tx_, "a", Number{1}));
  // Bytes the value type refuses, stored through the tree underneath (no split: same root).
  auto tree = Tree::LoadTree(tx_, "map", none);
  ASSERT_TRUE(tree);
  ASSERT_FALSE(tree->Insert(tx_, "b", "x1"));
  // This value decodes, so its absence from the result shows that the stream stops at "b" and does
  // not skip the bad entry.
  ASSERT_FALSE(tree->Insert(tx_, "c", "3"));

  std::vector<std::string> keys;
  Error last;
  auto stream = map->IterateAll(Context::Background(), tx_);
  while (auto item = stream.Next()) {
    EXPECT_FALSE(last) << "an error must be the last item";
    if (item->IsError()) {
      last = item->Err();
    } else {
      keys.push_back(item->Data().Key);
    }
  }
  EXPECT_THAT(keys, ElementsAre("a"));
  EXPECT_EQ(last.Message(), "not a number");

  auto lookup = map->Lookup(tx_, "b");
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().Message(), "not a number");
  // A map cannot be made in a directory that does not exist.
  EXPECT_TRUE(IsNotExist(Map<Number>::NewMap(tx_, "missing", none).error()));
}

}  // namespace
}  // namespace korvala::old::storage::datastructures::btree
