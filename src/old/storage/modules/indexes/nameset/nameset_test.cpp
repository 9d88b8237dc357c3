/*
 * Runs a NameSet over an in-memory transaction whose files and directories the tests can alter
 * directly, covering creation, reopening, recovery from damaged files, repeated inserts and cursor
 * walks. A set works from its own tree and cached nodes, so a test that damages files builds
 * another NameSet on the same transaction, which has to go by what the files hold. The log of
 * writes and the failure hook of the transaction show which files an operation touched and let one
 * write fail. Names are read back through Seek and Next, in the order the cursor gives them.
 */
#include "old/storage/modules/indexes/nameset/nameset.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "old/storage/datastructures/btree/verify.hpp"
#include "old/storage/datastructures/testutil/memory_transaction.hpp"

namespace korvala::old::storage::modules::indexes::nameset {
namespace {

using datastructures::testutil::MemoryTransaction;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kDir = "indexes/names";

// The slash is part of the prefix, so a neighbour such as "indexes/names2/x" does not count as a
// file of "indexes/names". Cutting off the prefix and the slash leaves names relative to dir.
std::vector<std::string> FilesIn(const MemoryTransaction& tx, const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& [path, content] : tx.files) {
    if (path.starts_with(dir + "/")) names.push_back(path.substr(dir.size() + 1));
  }
  return names;
}

// Takes the first file that is not the tree file. That is the root only while the tree has a
// single node, so call it before any split.
std::string NodeFileOf(const MemoryTransaction& tx) {
  for (const std::string& name : FilesIn(tx, kDir)) {
    if (name != "tree.kvlx") return std::string(kDir) + "/" + name;
  }
  return "";
}

// An error from Next is recorded as a failure and also ends the loop, so a broken walk returns the
// names gathered so far instead of spinning.
std::vector<std::string> All(NameSet& set, transactions::Transaction& tx, std::string from = "") {
  std::vector<std::string> out;
  auto cursor = set.Seek(tx, std::move(from));
  EXPECT_TRUE(cursor.has_value());
  while (true) {
    auto next = cursor->Next(Context::Background());
    EXPECT_TRUE(next.has_value()) << next.error().Message();
    if (!next || !*next) return out;
    out.push_back(**next);
  }
}

// Insert takes a span, which owns nothing; the vector returned here is a temporary that lives
// until the end of the calling expression, long enough for the insert.
std::vector<std::string> Names(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

class NameSetTest : public ::testing::Test {
 protected:
  // Only the parent directory exists at first; the files of "indexes/names" come from Initialize.
  void SetUp() override { tx.dirs.insert("indexes"); }
  MemoryTransaction tx;
};

TEST_F(NameSetTest, NewSetIsTwoFilesAndReopensWithoutWriting) {
  NameSet set(kDir);
  ASSERT_FALSE(set.Initialize(tx));
  EXPECT_EQ(FilesIn(tx, kDir).size(), 2u);
  EXPECT_THAT(All(set, tx), IsEmpty());
  ASSERT_FALSE(set.Insert(tx, Names({"b", "a"})));
  set.Commit();

  // Emptied after the insert, so that the check below sees only what reopening writes.
  tx.writes.clear();
  NameSet reopened(kDir);
  ASSERT_FALSE(reopened.Initialize(tx));
  EXPECT_THAT(tx.writes, IsEmpty());
  EXPECT_THAT(All(reopened, tx), ElementsAre("a", "b"));
}

// A first creation writes the root leaf, then the tree file, without atomicity across the two;
// every state a crash can leave behind must open again, as an empty set.
TEST_F(NameSetTest, OpensWhatAnInterruptedFirstCreationLeftBehind) {
  // The damage is applied to a completely created set and imitates one state between the two
  // writes.
  struct Case {
    const char* name;
    std::function<void(MemoryTransaction&)> damage;
  };
  // Keeps the first half of the bytes, as a write cut short would: the file exists but cannot be
  // read as a whole one.
  auto tornFile = [](MemoryTransaction& t, const std::string& path) { t.files[path].resize(t.files[path].size() / 2); };
  std::vector<Case> cases = {
      {"tree file missing", [](MemoryTransaction& t) { t.files.erase(std::string(kDir) + "/tree.kvlx"); }},
      {"tree file torn", [&](MemoryTransaction& t) { tornFile(t, std::string(kDir) + "/tree.kvlx"); }},
      {"tree file empty", [](MemoryTransaction& t) { t.files[std::string(kDir) + "/tree.kvlx"] = ""; }},
      {"root missing", [](MemoryTransaction& t) { t.files.erase(NodeFileOf(t)); }},
      {"root torn", [&](MemoryTransaction& t) { tornFile(t, NodeFileOf(t)); }},
      {"both torn",
       [&](MemoryTransaction& t) {
         tornFile(t, NodeFileOf(t));
         tornFile(t, std::string(kDir) + "/tree.kvlx");
       }},
      {"nothing but the directory", [](MemoryTransaction& t) {
         t.files.erase(NodeFileOf(t));
         t.files.erase(std::string(kDir) + "/tree.kvlx");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own transaction, so one case's damage cannot reach the next; the fixture's
    // tx plays no part here.
    MemoryTransaction t;
    t.dirs.insert("indexes");
    NameSet created(kDir);
    ASSERT_FALSE(created.Initialize(t));
    c.damage(t);

    // A second object, because the first still holds the intact tree in memory and would not
    // notice the damage without reading again.
    NameSet set(kDir);
    Error err = set.Initialize(t);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(FilesIn(t, kDir).size(), 2u);  // no torn leftover beside the new tree
    // Opening alone would not prove the repair: the set must also take a name, return it and pass
    // the structural check with no warnings.
    ASSERT_FALSE(set.Insert(t, Names({"x"})));
    set.Commit();
    EXPECT_THAT(All(set, t), ElementsAre("x"));
    auto findings = datastructures::btree::VerifyStructuralIntegrity(Context::Background(), t, kDir);
    EXPECT_FALSE(findings.error) << findings.error.Message();
    EXPECT_THAT(findings.warnings, IsEmpty());
  }
}

TEST_F(NameSetTest, CreationWhoseTreeFileWriteFailedOpensOnTheNextTry) {
  // The hook is asked before an operation takes effect, and an empty Error lets it go on. Only the
  // tree file is refused, so the root leaf written before it stays behind.
  tx.fail = [](std::string_view op, const std::string& path) {
    return op == "WriteFile" && path.ends_with("tree.kvlx") ? Error::New("disk full") : Error();
  };
  NameSet set(kDir);
  EXPECT_THAT(set.Initialize(tx).Message(), HasSubstr("disk full"));
  tx.fail = nullptr;
  ASSERT_FALSE(set.Initialize(tx));
  // Still two files: the leaf left by the failed attempt was either used or removed, not joined by
  // another one.
  EXPECT_EQ(FilesIn(tx, kDir).size(), 2u);
}

// A lone leaf is a whole tree: names written to it survive the loss of the tree file.
TEST_F(NameSetTest, LoneLeafWithNamesKeepsThemWhenTheTreeFileIsTorn) {
  NameSet set(kDir);
  ASSERT_FALSE(set.Initialize(tx));
  ASSERT_FALSE(set.Insert(tx, Names({"a", "b", "c"})));
  set.Commit();
  // Three names fit into the root leaf, so cutting the tree file to ten bytes damages no name.
  tx.files[std::string(kDir) + "/tree.kvlx"].resize(10);

  NameSet reopened(kDir);
  ASSERT_FALSE(reopened.Initialize(tx));
  EXPECT_THAT(All(reopened, tx), ElementsAre("a", "b", "c"));
}

// Once the tree has split, a broken tree file is damage, not an interrupted creation: refuse it
// rather than start afresh and lose the names.
TEST_F(NameSetTest, SplitTreeWithTornTreeFileIsRefused) {
  NameSet set(kDir);
  ASSERT_FALSE(set.Initialize(tx));
  std::vector<std::string> names;
  // A leaf holds at most 2 * 12 - 1 = 23 names, so 30 force a split and leave more than one node
  // file, which rules out the repair used for a lone leaf.
  for (int i = 0; i < 30; ++i) names.push_back(fmt::format("name{:02}", i));
  ASSERT_FALSE(set.Insert(tx, names));
  set.Commit();
  tx.files[std::string(kDir) + "/tree.kvlx"].resize(10);

  NameSet reopened(kDir);
  Error err = reopened.Initialize(tx);
  EXPECT_THAT(err.Message(), HasSubstr("failed to check for existing btree in directory \"indexes/names\": "));
  EXPECT_FALSE(reopened.IsInitialized());
  // A failed Initialize leaves the set without a tree, and a later call has to say so rather than
  // show an empty set.
  auto next = reopened.Seek(tx, "");
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(Is(next.error(), ErrNotInitialized));
}

TEST_F(NameSetTest, PresentNamesWriteNothingEvenInAFullLeaf) {
  NameSet set(kDir);
  ASSERT_FALSE(set.Initialize(tx));
  std::vector<std::string> names;
  for (int i = 0; i < 23; ++i) names.push_back(fmt::format("name{:02}", i));  // 2t - 1: a full root leaf
  ASSERT_FALSE(set.Insert(tx, names));
  set.Commit();
  auto filesBefore = FilesIn(tx, kDir);

  tx.writes.clear();
  // A full leaf is the telling case: an insert that split full nodes on its way down, before
  // finding the name present, would write files here.
  ASSERT_FALSE(set.Insert(tx, names));
  set.Commit();
  EXPECT_THAT(tx.writes, IsEmpty());
  EXPECT_EQ(FilesIn(tx, kDir), filesBefore);
}

TEST_F(NameSetTest, SeekStartsAtTheFirstNameNotLessThanItAcrossLeaves) {
  NameSet set(kDir);
  ASSERT_FALSE(set.Initialize(tx));
  std::set<std::string> reference;
  std::vector<std::string> names;
  // 200 names at no more than 23 a leaf need at least nine leaves, so the walks cross leaf
  // borders. The zero padding makes byte order equal numeric order.
  for (int i = 0; i < 400; i += 2) names.push_back(fmt::format("k{:03}", i));  // even numbers only
  reference.insert(names.begin(), names.end());
  ASSERT_FALSE(set.Insert(tx, names));
  set.Commit();
  // The bounds cover names present and absent: "k099" must start at "k100", "k397" gives "k398"
  // alone, and "k399" and "z" lie past the last name and give nothing.
  for (const char* from : {"", "k000", "k001", "k099", "k100", "k397", "k398", "k399", "z"}) {
    SCOPED_TRACE(from);
    std::vector<std::string> expected(reference.lower_bound(from), reference.end());
    EXPECT_EQ(All(set, tx, from), expected);
  }
}

TEST_F(NameSetTest, CursorReportsAnEndedContext) {
  NameSet set(kDir);
  ASSERT_FALSE(set.Initialize(tx));
  ASSERT_FALSE(set.Insert(tx, Names({"a"})));
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  // Seek takes no context and so succeeds; the cancellation surfaces in Next, although a name is
  // there to be returned. The insert is not committed, yet the same transaction may read it.
  auto cursor = set.Seek(tx, "");
  ASSERT_TRUE(cursor.has_value());
  auto next = cursor->Next(ctx);
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(Is(next.error(), ErrCanceled));
}

}  // namespace
}  // namespace korvala::old::storage::modules::indexes::nameset
