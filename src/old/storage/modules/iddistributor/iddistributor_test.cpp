/*
 * Checks the life of an ID transaction: it is opened on the distributor, draws consecutive IDs,
 * and ends with a commit that keeps them or an abort that gives them back. An open transaction
 * holds the distributor, so a test ends one before it opens the next on the same thread. A
 * finished transaction answers further draws and commits with an error, while a late abort changes
 * nothing.
 */
#include "old/storage/modules/iddistributor/iddistributor.hpp"

#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace korvala::old::storage::modules::iddistributor {
namespace {

using namespace std::chrono_literals;

// Returns -1 on failure, an ID no test here expects, so the caller's comparison fails as well and
// no missing value is read.
int64_t Next(Transaction& t) {
  auto id = t.GetNextID();
  EXPECT_TRUE(id.has_value()) << id.error().Message();
  return id ? id->Value() : -1;
}

TEST(IDDistributor, CommitKeepsTheIDsAbortGivesThemBack) {
  auto d = StartingFrom(5);
  {
    Transaction t = d->Transaction();
    EXPECT_EQ(Next(t), 5);
    EXPECT_EQ(Next(t), 6);
    EXPECT_EQ(Next(t), 7);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the commit
    // succeeded.
    ASSERT_FALSE(t.Commit());
  }
  {
    Transaction t = d->Transaction();
    EXPECT_EQ(Next(t), 8);
    EXPECT_EQ(Next(t), 9);
    t.Abort();
  }
  Transaction t = d->Transaction();
  // The abort gave back 8 and 9, while 5 to 7 stay used by the earlier commit.
  EXPECT_EQ(Next(t), 8);
}

TEST(IDDistributor, FinishedTransactionRefusesAndAbortAfterCommitDoesNothing) {
  auto d = StartingFrom(0);
  Transaction t = d->Transaction();
  EXPECT_EQ(Next(t), 0);
  ASSERT_FALSE(t.Commit());

  Error again = t.Commit();
  EXPECT_TRUE(Is(again, ErrTransactionHasAlreadyFinished));
  EXPECT_EQ(again.Message(), "transactions has already finished");
  auto id = t.GetNextID();
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(Is(id.error(), ErrTransactionHasAlreadyFinished));
  t.Abort();
  EXPECT_EQ(d->NextID(), 1);  // the commit stands

  Transaction aborted = d->Transaction();
  aborted.Abort();
  EXPECT_TRUE(Is(aborted.Commit(), ErrTransactionHasAlreadyFinished));
  // Aborting a transaction that drew no ID leaves the next ID where the commit put it.
  EXPECT_EQ(d->NextID(), 1);
}

TEST(IDDistributor, TheLargestIDIsHandedOutOnceAndThenNoMore) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto d = StartingFrom(kMax);
  {
    Transaction t = d->Transaction();
    EXPECT_EQ(Next(t), kMax);
    // No int64_t follows kMax, so this draw must fail instead of overflowing.
    auto none = t.GetNextID();
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(Is(none.error(), ErrMaximumNumberOfIDsReached));
    EXPECT_EQ(none.error().Message(), "maximum number of IDs reached");
    EXPECT_TRUE(t.HasFinished());  // aborted by GetNextID
    t.Abort();                     // the caller's abort does nothing
    EXPECT_TRUE(Is(t.Commit(), ErrTransactionHasAlreadyFinished));
  }
  {
    // The abort gave the largest ID back: a write of one event still fits.
    Transaction t = d->Transaction();
    EXPECT_EQ(Next(t), kMax);
    ASSERT_FALSE(t.Commit());
  }
  Transaction t = d->Transaction();
  auto none = t.GetNextID();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrMaximumNumberOfIDsReached));
}

TEST(IDDistributor, SecondTransactionWaitsUntilTheFirstEnds) {
  auto d = StartingFrom(0);
  Transaction first = d->Transaction();
  EXPECT_EQ(Next(first), 0);
  auto second = std::async(std::launch::async, [&] {
    Transaction t = d->Transaction();
    int64_t id = Next(t);
    EXPECT_FALSE(t.Commit());
    return id;
  });
  // The timeout is the expected result: the task cannot finish while first is still open.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  // Ended on another thread than the one that opened it.
  std::thread([&] { EXPECT_FALSE(first.Commit()); }).join();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  // first committed ID 0, so the waiting transaction gets 1, and its own commit moves the next ID
  // to 2.
  EXPECT_EQ(second.get(), 1);
  EXPECT_EQ(d->NextID(), 2);
}

TEST(IDDistributor, AnUnfinishedTransactionAbortsWhenItGoesOutOfScope) {
  auto d = StartingFrom(3);
  {
    Transaction t = d->Transaction();
    EXPECT_EQ(Next(t), 3);
    Transaction moved = std::move(t);  // the moved-from one must not free the distributor
    // The sequence goes on after the move; when moved ends without a commit, both 3 and 4 are
    // given back.
    EXPECT_EQ(Next(moved), 4);
  }
  auto next = std::async(std::launch::async, [&] {
    Transaction t = d->Transaction();
    return Next(t);
  });
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "the distributor stayed taken";
  EXPECT_EQ(next.get(), 3);
}

}  // namespace
}  // namespace korvala::old::storage::modules::iddistributor
