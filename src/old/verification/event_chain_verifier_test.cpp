/*
 * Runs an EventChainVerifier over small hash-linked chains built in memory and checks what it
 * accepts, what it refuses and with which error. Chain builds a valid chain, a test changes one
 * item, and Rehash restores the stored hash where the hash is not the point of the test. The items
 * then go to VerifyNextStoreItem in order, since the verifier compares each with the ID,
 * predecessor hash and time left by those before it. A returned Error that converts to true means
 * the item was refused. The last test covers the texts for index entry locations.
 */
#include "old/verification/event_chain_verifier.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "old/verification/verifiers.hpp"

namespace korvala::old::verification {
namespace {

using event::ID;

// A valid chain of n events, one second apart from 2024-01-01.
std::vector<shared::StoreItem> Chain(int n) {
  std::vector<shared::StoreItem> items;
  // The first event has no predecessor, so it links to the all-zeros hash; each later one links to
  // the hash of the event made just before it.
  event::Hash previous = event::AllZerosHash();
  for (int i = 0; i < n; ++i) {
    auto made = event::NewEvent(ID(i), previous, event::Timestamp::FromUnix(1704067200 + i), *event::ParseSource("urn:x"),
                                *event::NewSubject("/books/" + std::to_string(i)), *event::NewType("io.example.book.added"),
                                event::Data(json::Object({{"n", i}})), std::nullopt, std::nullopt);
    EXPECT_TRUE(made.has_value());
    previous = made->first;
    items.push_back({made->second, made->first});
  }
  return items;
}

// Re-hashes an item after a change, so that only the intended check can fail.
void Rehash(shared::StoreItem& item) { item.hash = *item.event.GetHash(); }

TEST(EventChainVerifier, AcceptsAValidChainAndAdvances) {
  auto items = Chain(3);
  EventChainVerifier v = NewEventChainVerifier();
  // Before any item, the verifier expects a chain's start: ID 0, the all-zeros predecessor and the
  // default time.
  EXPECT_EQ(v.ExpectedPredecessorHash(), event::AllZerosHash());
  EXPECT_EQ(v.ExpectedNextID(), ID(0));
  EXPECT_EQ(v.PreviousTime(), event::Timestamp());
  for (const auto& item : items) EXPECT_FALSE(v.VerifyNextStoreItem(item)) << item.event.id.Value();
  EXPECT_EQ(v.ExpectedPredecessorHash(), items.back().hash);
  EXPECT_EQ(v.ExpectedNextID(), ID(3));
  EXPECT_EQ(v.PreviousTime(), items.back().event.time);
}

TEST(EventChainVerifier, FindsEachBreakAndDoesNotAdvance) {
  struct Case {
    const char* name;
    std::function<void(std::vector<shared::StoreItem>&)> tamper;
    // The ID the broken item carries, as the message prints it, which can differ from its
    // position: "ID gap" fails at position 1 but reports 2.
    int64_t failingID;
    const Error* cause;
  };
  const Case cases[] = {
      {"wrong predecessor",
       [](auto& items) {
         // Item 0 links to all zeros, so item 1 now does too instead of linking to item 0's hash.
         items[1].event.predecessorHash = items[0].event.predecessorHash;
         Rehash(items[1]);
       },
       1, &ErrWrongHashEncountered},
      {"first item is not 0",
       [](auto& items) {
         items[0].event.id = ID(1);
         Rehash(items[0]);
       },
       1, &ErrIDDidNotIncrementMonotonically},
      {"ID gap",
       [](auto& items) {
         items[1].event.id = ID(2);
         Rehash(items[1]);
       },
       2, &ErrIDDidNotIncrementMonotonically},
      {"time goes back by a nanosecond",
       [](auto& items) {
         // Item 0 is at 1704067200, exactly one nanosecond later.
         items[1].event.time = event::Timestamp::FromUnix(1704067199, 999999999);
         Rehash(items[1]);
       },
       1, &ErrTimestampDidNotIncrementMonotonically},
      {"first event before 1970",
       [](auto& items) {
         // Even the first event has a time to compare with: the verifier's default Timestamp,
         // which lies after -1.
         items[0].event.time = event::Timestamp::FromUnix(-1);
         Rehash(items[0]);
       },
       0, &ErrTimestampDidNotIncrementMonotonically},
      {"tampered data, stored hash kept",
       [](auto& items) { items[1].event.data = event::Data(json::Object({{"n", 99}})); }, 1, &ErrWrongHashEncountered},
      {"tampered stored hash", [](auto& items) { items[1].hash = event::Hash(std::string(64, 'a')); }, 1,
       &ErrWrongHashEncountered},
  };
  for (const Case& c : cases) {
    // Each case gets its own chain and verifier, so one change cannot leak into the next.
    auto items = Chain(3);
    c.tamper(items);
    EventChainVerifier v;
    Error first;
    size_t failedAt = 0;
    for (; failedAt < items.size(); ++failedAt) {
      first = v.VerifyNextStoreItem(items[failedAt]);
      if (first) break;
    }
    // Must be fatal: with no refusal failedAt would be 3, past the end of items, which is indexed
    // below.
    ASSERT_TRUE(first) << c.name;
    EXPECT_TRUE(Is(first, *c.cause)) << c.name;
    EXPECT_EQ(first.Message(),
              fmt::format("verification failed at event with id {}: {}", c.failingID, c.cause->Message()))
        << c.name;
    // The verifier stays where it was: it still expects the broken item's slot.
    EXPECT_EQ(v.ExpectedNextID(), ID(static_cast<int64_t>(failedAt))) << c.name;
    EXPECT_EQ(v.ExpectedPredecessorHash(), failedAt == 0 ? event::AllZerosHash() : items[failedAt - 1].hash)
        << c.name;
    EXPECT_TRUE(v.VerifyNextStoreItem(items[failedAt])) << c.name;  // and fails again the same way
  }
}

TEST(EventChainVerifier, EqualTimesPass) {
  auto items = Chain(2);
  items[1].event.time = items[0].event.time;
  Rehash(items[1]);
  EventChainVerifier v;
  EXPECT_FALSE(v.VerifyNextStoreItem(items[0]));
  EXPECT_FALSE(v.VerifyNextStoreItem(items[1]));
}

TEST(EventChainVerifier, HashingFailureIsReportedWithoutTheVerificationPrefix) {
  auto items = Chain(1);
  // JSON has no form for NaN, so the event's hash cannot be computed and the comparison with the
  // stored hash is never reached.
  items[0].event.data = event::Data(json::Object({{"x", std::numeric_limits<double>::quiet_NaN()}}));
  EventChainVerifier v;
  Error err = v.VerifyNextStoreItem(items[0]);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to calculate hash for event: ")) << err.Message();
  EXPECT_EQ(v.ExpectedNextID(), ID(0));
}

TEST(IndexEntryLocation, Texts) {
  // eventID differs from earliestEventID to show that neither text uses it.
  shared::IndexEntry entry{.eventID = 9, .earliestEventID = 5, .offset = 74};
  EXPECT_EQ(HashIndexEntryLocation(entry), "5-74");
  EXPECT_EQ(StringifyIndexEntryLocation(entry), "earliestEventID:5, offset:74");
}

}  // namespace
}  // namespace korvala::old::verification
