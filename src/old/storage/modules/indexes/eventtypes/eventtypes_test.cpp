/*
 * Tests the event-types index against an in-memory transaction: what a listing returns after
 * updates, commits, rollbacks and a reload, and how it ends on a bad key or a cancelled context.
 * The fixture opens one index on an empty store. Tests that need the state of the files rather
 * than of the cached tree open a second index or initialize the same one again.
 */
#include "old/storage/modules/indexes/eventtypes/eventtypes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "old/storage/datastructures/btree/btree.hpp"
#include "old/storage/datastructures/testutil/memory_transaction.hpp"
#include "old/storage/modules/repositories/eventsrepository/test_items.hpp"

namespace korvala::old::storage::modules::indexes::eventtypes {
namespace {

using datastructures::testutil::MemoryTransaction;
using repositories::eventsrepository::testing::FakeResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Gives the events consecutive IDs from firstID, all under one subject: three types with firstID 2
// become events 2, 3 and 4.
std::vector<WriteEventsResult> Results(std::initializer_list<std::string_view> types, int64_t firstID = 0) {
  std::vector<WriteEventsResult> results;
  for (std::string_view t : types) results.push_back(FakeResult(firstID++, "/s", t));
  return results;
}

// Errors are turned into text with a prefix, so one matcher can check the types and the error that
// ends them.
std::vector<std::string> List(const Index& index, transactions::Transaction& tx,
                              const Context& ctx = Context::Background()) {
  std::vector<std::string> out;
  auto stream = index.IterateEventTypes(tx, ctx);
  while (auto result = stream.Next()) {
    out.push_back(result->Err ? "error: " + result->Err.Message() : result->EventType.String());
  }
  return out;
}

class EventTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tx.dirs.insert("indexes");
    ASSERT_FALSE(index.Initialize(tx));
  }
  MemoryTransaction tx;
  Index index;
};

TEST_F(EventTypesTest, ListsEachTypeOnceInByteOrder) {
  EXPECT_THAT(List(index, tx), IsEmpty());
  // Covers both duplicates and order: "B" sorts before "a" in bytes, and "io.k.a" before the
  // longer "io.k.ab".
  ASSERT_FALSE(index.Update(tx, Results({"io.k.ab", "io.k.a", "io.k.B", "io.k.a", "io.k.ab"})));
  index.Commit();
  EXPECT_THAT(List(index, tx), ElementsAre("io.k.B", "io.k.a", "io.k.ab"));

  // A second index has no cached tree, so its listing shows what reached the files.
  Index reopened;
  ASSERT_FALSE(reopened.Initialize(tx));
  EXPECT_THAT(List(reopened, tx), ElementsAre("io.k.B", "io.k.a", "io.k.ab"));
}

TEST_F(EventTypesTest, KnownTypesWriteNothing) {
  ASSERT_FALSE(index.Update(tx, Results({"io.k.a", "io.k.b"})));
  index.Commit();
  // Forgets the writes of the first batch, so whatever is recorded afterwards comes from the
  // second.
  tx.writes.clear();
  ASSERT_FALSE(index.Update(tx, Results({"io.k.b", "io.k.a", "io.k.a"}, 2)));
  index.Commit();
  EXPECT_THAT(tx.writes, IsEmpty());
}

TEST_F(EventTypesTest, RollbackForgetsTypesOfADiscardedWrite) {
  ASSERT_FALSE(index.Update(tx, Results({"io.k.kept"})));
  index.Commit();
  // The transaction layer drops the writes of a discarded transaction; this one keeps them, so
  // only the in-memory tree can tell whether the rollback happened.
  MemoryTransaction scratch = tx;
  ASSERT_FALSE(index.Update(scratch, Results({"io.k.lost"}, 1)));
  index.Rollback();
  EXPECT_THAT(List(index, tx), ElementsAre("io.k.kept"));
  // The insert after the rollback must build on the restored tree; a leftover of the lost type
  // would show up in this listing.
  ASSERT_FALSE(index.Update(tx, Results({"io.k.later"}, 1)));
  index.Commit();
  EXPECT_THAT(List(index, tx), ElementsAre("io.k.kept", "io.k.later"));
}

TEST_F(EventTypesTest, StoredKeyThatIsNoTypeEndsTheListingWithOneError) {
  ASSERT_FALSE(index.Update(tx, Results({"io.k.a", "io.k.c"})));
  index.Commit();
  {
    // Update takes parsed types and so can't store a malformed key. The tree is therefore opened
    // directly on the index directory.
    auto noCache = datastructures::caching::NoCache<std::string, std::shared_ptr<datastructures::btree::Node>>();
    auto tree = datastructures::btree::Tree::LoadTree(tx, std::string(kDirectory), noCache);
    ASSERT_TRUE(tree.has_value());
    ASSERT_FALSE(tree->Insert(tx, "io.k.b..", ""));
  }
  // Reloads the tree, as the key was inserted behind the back of the index.
  ASSERT_FALSE(index.Initialize(tx));
  auto listed = List(index, tx);
  // The bad key sorts between the two good ones, so "io.k.a" is delivered, the error follows and
  // "io.k.c" is never reached.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], "io.k.a");
  EXPECT_THAT(listed[1], HasSubstr("error: "));
}

TEST_F(EventTypesTest, ConsumerThatEndsItsContextStopsTheListing) {
  std::vector<WriteEventsResult> results;
  // The two-digit padding makes byte order match number order, so t00 is the first element.
  for (int i = 0; i < 50; ++i) results.push_back(FakeResult(i, "/s", fmt::format("io.k.t{:02}", i)));
  ASSERT_FALSE(index.Update(tx, results));
  index.Commit();

  Context ctx = Context::WithCancel(Context::Background());
  auto stream = index.IterateEventTypes(tx, ctx);
  // Receives with a context of its own, so that cancelling ctx stops the producer and not this
  // side.
  auto first = stream.Receive(Context::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->EventType.String(), "io.k.t00");
  ctx.Cancel();
  // Room for one element: at most the one already waiting and the context's error follow.
  std::vector<IterateResult> rest;
  while (auto result = stream.Receive(Context::Background())) rest.push_back(*result);
  EXPECT_LE(rest.size(), 2u);
  // Whether the context's error still gets through depends on timing, so it is checked only when
  // one arrived.
  if (!rest.empty() && rest.back().Err) {
    EXPECT_TRUE(Is(rest.back().Err, ErrCanceled));
  }
}

TEST(EventTypesIndex, OperationsBeforeInitializeFail) {
  MemoryTransaction tx;
  Index index;
  EXPECT_TRUE(Is(index.Update(tx, Results({"io.k.a"})), nameset::ErrNotInitialized));
  EXPECT_THAT(List(index, tx), ElementsAre("error: index is not initialized"));
}

}  // namespace
}  // namespace korvala::old::storage::modules::indexes::eventtypes
