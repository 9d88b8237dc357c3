#include "old/ostrel/object/event_store.hpp"

#include <gtest/gtest.h>

#include "old/ostrel/testing/recording_store.hpp"

namespace korvala::old::ostrel::object {
namespace {

using testing::RecordingStore;

storage::ReadEventTypesResult TypeItem(std::string type, bool phantom = false, korvala::Error err = korvala::Error()) {
  return {{*event::NewType(type), ""}, phantom, err};
}

TEST(EventStore, SnapshotsTheLatestIDThenTheEventTypesThenTheSubjects) {
  RecordingStore store;
  store.eventCount = 51;
  store.subjects = {"/", "/books", "/books/42"};
  store.eventTypes = {TypeItem("io.x.lent"), TypeItem("io.x.returned"), TypeItem("io.x.planned", true)};
  auto snapshot = NewEventStore(store, Context::Background());
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  EXPECT_EQ((*snapshot)->LatestEventID(), 50);
  EXPECT_EQ((*snapshot)->EventTypes(), (std::vector<std::string>{"io.x.lent", "io.x.returned", "io.x.planned"}));
  EXPECT_EQ((*snapshot)->Subjects(), (std::vector<std::string>{"/", "/books", "/books/42"}));
  // One read of the newest event, newest first, recursively from "/", without bounds; it is over.
  auto reads = store.Reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_TRUE(reads[0].recursive);
  EXPECT_EQ(reads[0].order.GetValueOrDefault(""), "antichronological");
  EXPECT_FALSE(reads[0].lowerBound.HasValue() || reads[0].upperBound.HasValue());
  EXPECT_LE(store.Served(), 1 + static_cast<int64_t>(store.capacity));
  EXPECT_EQ(store.OpenStreams(), 0);

  RecordingStore empty;
  auto none = NewEventStore(empty, Context::Background());
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->LatestEventID(), 0);
  EXPECT_TRUE((*none)->EventTypes().empty() && (*none)->Subjects().empty());
}

TEST(EventStore, TheFirstFailingReadEndsTheSnapshot) {
  const korvala::Error mode = storage::NewOperationModeConflictsError(korvala::Error::New("restoring"));
  struct Case {
    const char* name;
    std::function<void(RecordingStore&)> arrange;
    std::string message;
  };
  std::vector<Case> cases = {
      {"events refused", [&](RecordingStore& s) { s.refuseEvents = [&](auto&) { return mode; }; },
       mode.Message()},
      {"event types refused", [&](RecordingStore& s) { s.refuseEventTypes = korvala::Error::New("types gone"); },
       "types gone"},
      {"error item among the event types",
       [](RecordingStore& s) { s.eventTypes = {TypeItem("io.x.a"), TypeItem("io.x.b", false, korvala::Error::New("bad index"))}; },
       "bad index"},
      {"subjects refused", [](RecordingStore& s) { s.refuseSubjects = korvala::Error::New("subjects gone"); },
       "subjects gone"},
  };
  for (const Case& c : cases) {
    RecordingStore store;
    store.eventCount = 3;
    store.subjects = {"/"};
    c.arrange(store);
    auto snapshot = NewEventStore(store, Context::Background());
    ASSERT_FALSE(snapshot) << c.name;
    EXPECT_EQ(snapshot.error().Message(), c.message) << c.name;
    // The types are read only after the latest ID, the subjects only after the types.
    if (c.message == mode.Message()) {
      EXPECT_EQ(store.Reads().size(), 1u);
    }
  }
}

TEST(EventStore, EventReadsNeverGoBeyondTheLatestIDOfTheSnapshot) {
  RecordingStore store;
  store.eventCount = 8;
  auto snapshot = NewEventStore(store, Context::Background());
  ASSERT_TRUE(snapshot);
  store.eventCount = 20;  // written after the query started

  using shared::LowerBound;
  using shared::UpperBound;
  struct Case {
    std::optional<UpperBound> given;
    int64_t upper;
    std::string type;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 7, "inclusive"},
           {UpperBound{event::ID(100), "inclusive"}, 7, "inclusive"},
           {UpperBound{event::ID(9), "exclusive"}, 7, "inclusive"},  // inclusive 8 is beyond 7
           {UpperBound{event::ID(8), "exclusive"}, 8, "exclusive"},  // inclusive 7 stays as given
           {UpperBound{event::ID(3), "inclusive"}, 3, "inclusive"},
       }) {
    storage::ReadEventsOptions options;
    options.recursive = true;
    if (c.given) options.upperBound = storage::Optional<UpperBound>(*c.given);
    auto queue = (*snapshot)->GetEvents(event::Subject::Root(), options);
    ASSERT_TRUE(queue);
    const storage::ReadEventsOptions sent = store.Reads().back();
    ASSERT_TRUE(sent.upperBound.HasValue());
    EXPECT_EQ(sent.upperBound.Get()->id.Value(), c.upper);
    EXPECT_EQ(sent.upperBound.Get()->type, c.type);
    EXPECT_TRUE(sent.recursive);
    int64_t last = -1;
    for (auto item = queue->Next(); item; item = queue->Next()) last = item->item.event.id.Value();
    EXPECT_LE(last, 7);
  }

  // A lower bound above the latest ID reaches the store as it is, which refuses it.
  storage::ReadEventsOptions above;
  above.lowerBound = storage::Optional<LowerBound>(LowerBound{event::ID(1000), "inclusive"});
  auto refused = (*snapshot)->GetEvents(event::Subject::Root(), above);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "bad request: lowerBound ID must be less than or equal to upperBound ID");
}

}  // namespace
}  // namespace korvala::old::ostrel::object
