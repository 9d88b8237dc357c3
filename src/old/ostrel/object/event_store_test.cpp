#include "old/ostrel/object/event_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "old/ostrel/evaluate.hpp"
#include "old/ostrel/testing/recording_store.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::ostrel::object {
namespace {

using testing::RecordingStore;

// Every subject of the snapshot from the first, or the failure that ends them.
Result<std::vector<std::string>> AllSubjects(const EventStore& snapshot) {
  std::vector<std::string> all;
  for (size_t i = 0;; ++i) {
    auto subject = snapshot.Subject(i);
    if (!subject) return Unexpected(subject.error());
    if (!*subject) return all;
    all.push_back(std::move(**subject));
  }
}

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
  EXPECT_EQ(AllSubjects(**snapshot).value(), (std::vector<std::string>{"/", "/books", "/books/42"}));
  // One read of the newest event, newest first, recursively from "/", without bounds; it is over.
  auto reads = store.Reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_TRUE(reads[0].recursive);
  EXPECT_EQ(reads[0].order.GetValueOrDefault(""), "antichronological");
  EXPECT_FALSE(reads[0].lowerBound.HasValue() || reads[0].upperBound.HasValue());
  // What the stream ran ahead: its room, and the half room its consumer takes at a time.
  const auto room = static_cast<int64_t>(store.capacity);
  EXPECT_LE(store.Served(), 1 + room + room / 2);
  EXPECT_EQ(store.OpenStreams(), 0);

  RecordingStore empty;
  auto none = NewEventStore(empty, Context::Background());
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->LatestEventID(), 0);
  EXPECT_TRUE((*none)->EventTypes().empty() && AllSubjects(**none).value().empty());

  // Taken without the lists: none, and the store is not asked for them.
  RecordingStore unasked;
  unasked.subjects = {"/"};
  unasked.refuseEventTypes = korvala::Error::New("no types");
  auto bare = NewEventStore(unasked, Context::Background(), SnapshotLists{false, false});
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_TRUE((*bare)->EventTypes().empty() && AllSubjects(**bare).value().empty());
  EXPECT_EQ(unasked.SubjectsServed(), 0);
}

TEST(EventStore, SubjectsAreReadAsFarAsThePassesGetAndKeptForLaterPasses) {
  RecordingStore store;
  for (int i = 0; i < 1000; ++i) store.subjects.push_back("/s/" + std::to_string(i));
  auto snapshot = NewEventStore(store, Context::Background());
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  // The first subject reads no further than the store's stream runs ahead (one item here).
  EXPECT_EQ((*snapshot)->Subject(0).value(), "/s/0");
  EXPECT_EQ((*snapshot)->Subject(1).value(), "/s/1");
  EXPECT_LE(store.SubjectsServed(), 4);
  EXPECT_EQ(AllSubjects(**snapshot).value(), store.subjects);
  EXPECT_EQ(store.SubjectsServed(), 1000);
  // Later passes and passes at different places take what was kept: the same list, no new read.
  EXPECT_EQ((*snapshot)->Subject(999).value(), "/s/999");
  EXPECT_EQ((*snapshot)->Subject(1000).value(), std::nullopt);
  EXPECT_EQ((*snapshot)->Subject(5000).value(), std::nullopt);
  EXPECT_EQ(AllSubjects(**snapshot).value(), store.subjects);
  EXPECT_EQ(store.SubjectsServed(), 1000);

  // Queries: the first rows only, and passes nested in each other, which all see one list.
  auto query = [&](const std::string& text) {
    std::vector<std::string> rows;
    auto stream = ostrel::EvaluateQuery(Context::Background(), store, text, 100000000);
    EXPECT_TRUE(stream);
    if (!stream) return rows;
    while (auto item = stream->Next()) rows.push_back(item->Error ? "error: " + item->Error->Message : item->Result);
    return rows;
  };
  const int64_t before = store.SubjectsServed();
  EXPECT_EQ(query("FROM s IN subjects TOP 2 PROJECT INTO s"), (std::vector<std::string>{R"("/s/0")", R"("/s/1")"}));
  EXPECT_LE(store.SubjectsServed() - before, 5);
  store.subjects.resize(3);
  EXPECT_EQ(query("FROM a IN subjects FROM b IN subjects WHERE b != '/s/1' PROJECT INTO a + ' ' + b"),
            (std::vector<std::string>{R"("/s/0 /s/0")", R"("/s/0 /s/2")", R"("/s/1 /s/0")", R"("/s/1 /s/2")",
                                      R"("/s/2 /s/0")", R"("/s/2 /s/2")"}));
}

TEST(EventStore, AFailureAmongTheSubjectsIsEveryPassesAtItsPlace) {
  RecordingStore store;
  store.subjects = {"/", "/a"};
  store.subjectsFailure = korvala::Error::New("bad node");
  auto snapshot = NewEventStore(store, Context::Background());
  ASSERT_TRUE(snapshot) << snapshot.error().Message();  // the read was not refused
  EXPECT_EQ((*snapshot)->Subject(1).value(), "/a");
  for (size_t at : {2, 3, 2}) {
    auto failed = (*snapshot)->Subject(at);
    ASSERT_FALSE(failed) << at;
    EXPECT_EQ(failed.error().Message(), "bad node");
  }
  EXPECT_EQ((*snapshot)->Subject(0).value(), "/");

  // A query gives the rows before it, then the failure as its error.
  auto stream = ostrel::EvaluateQuery(Context::Background(), store, "FROM s IN subjects PROJECT INTO s", 1000);
  ASSERT_TRUE(stream);
  std::vector<std::string> rows;
  std::optional<ostrel::Error> error;
  while (auto item = stream->Next()) {
    if (item->Error) error = item->Error;
    else rows.push_back(item->Result);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{R"("/")", R"("/a")"}));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message, "bad node");
}

// On the real store: the subjects a query reads late are still those of its snapshot, and the
// writes made meanwhile wait for nothing.
TEST(EventStore, SubjectsReadLateAreThoseOfTheSnapshot) {
  using namespace std::chrono_literals;
  utils::filesystemutils::TestDirectory dir;
  auto store = std::move(storage::testing::Open(dir.Path()).value());
  // More subjects than the store's listing runs ahead of its reader.
  std::vector<event::Candidate> batch;
  for (int i = 0; i < 600; ++i) batch.push_back(storage::testing::MakeCandidate("/b/" + std::to_string(i)));
  ASSERT_TRUE(store->WriteEvents(std::move(batch), {}));
  const std::vector<std::string> before = storage::testing::StoredSubjects(dir.Path());
  ASSERT_EQ(before.size(), 602u);

  auto snapshot = NewEventStore(*store, Context::Background());
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  ASSERT_EQ((*snapshot)->Subject(0).value(), "/");
  // Subjects that sort before, among and after those read so far.
  auto written = std::async(std::launch::async, [&] {
    std::vector<event::Candidate> late;
    for (const char* s : {"/a", "/b/0/x", "/b/300/x", "/c"}) late.push_back(storage::testing::MakeCandidate(s));
    return store->WriteEvents(std::move(late), {}).has_value();
  });
  ASSERT_EQ(written.wait_for(10s), std::future_status::ready) << "a write waited for the snapshot";
  ASSERT_TRUE(written.get());
  EXPECT_EQ(AllSubjects(**snapshot).value(), before);
  auto later = NewEventStore(*store, Context::Background());
  ASSERT_TRUE(later);
  EXPECT_EQ(AllSubjects(**later).value().size(), before.size() + 4);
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
