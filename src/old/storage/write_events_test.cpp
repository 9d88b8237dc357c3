#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "old/storage/filesystem_store.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::MakeCandidate;
using testing::Open;
using utils::filesystemutils::TestDirectory;
using Peer = FileSystemStoreTestPeer;
using modules::journaling::Step;

constexpr std::string_view kRequiresN = R"({"type":"object","properties":{"n":{"type":"number"}},"required":["n"]})";

std::vector<event::Candidate> Batch(std::initializer_list<event::Candidate> candidates) { return candidates; }

// A store whose clock and journal faults the test controls.
struct Fixture {
  TestDirectory dir;
  event::Timestamp now = event::Timestamp::FromUnix(1700000000, 250);
  std::function<Error(Step, size_t)> fault;
  std::unique_ptr<FileSystemStore> store;

  Fixture() { Reopen(); }
  void Reopen() {
    store.reset();
    Hooks hooks;
    hooks.now = [this] { return now; };
    hooks.journalFaultHook = [this](Step step, size_t n) { return fault ? fault(step, n) : Error(); };
    auto opened = Open(dir.Path(), std::move(hooks));
    if (!opened) throw std::runtime_error(opened.error().Message());
    store = std::move(*opened);
  }
  // The journal fails to put its new record in place, once: nothing reaches the disk.
  void FailNextJournalFlush() {
    fault = [this](Step step, size_t) {
      if (step != Step::kLogAppending) return Error();
      fault = nullptr;
      return Error::New("injected flush fault");
    };
  }
};

TEST(WriteEvents, CandidatesAreChainedWithOneTime) {
  Fixture f;
  auto first = f.store->WriteEvents(Batch({MakeCandidate("/a")}), {});
  ASSERT_TRUE(first);
  f.now = event::Timestamp::FromUnix(1700000100, 5, 120);  // not UTC
  auto written = f.store->WriteEvents(Batch({MakeCandidate("/a", R"({"x":1})"), MakeCandidate("/b", std::nullopt)}), {});
  ASSERT_TRUE(written) << written.error().Message();
  ASSERT_EQ(written->size(), 2u);
  const auto& a = (*written)[0];
  const auto& b = (*written)[1];
  EXPECT_EQ(a.event.id.Value(), 1);
  EXPECT_EQ(b.event.id.Value(), 2);
  EXPECT_EQ(a.event.time, event::Timestamp::FromUnix(1700000100, 5, 0));
  EXPECT_EQ(b.event.time, a.event.time);
  EXPECT_EQ(a.event.predecessorHash, (*first)[0].hash);
  EXPECT_EQ(b.event.predecessorHash, a.hash);
  // The hashes follow the hash rule as the event model computes it.
  EXPECT_EQ(a.event.GetHash().value(), a.hash);
  EXPECT_EQ(b.event.GetHash().value(), b.hash);
  EXPECT_TRUE(b.event.data.IsAbsent());

  auto stored = testing::ReadAllEvents(f.dir.Path());
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1], a);
  EXPECT_EQ(stored[2], b);
  EXPECT_FALSE(testing::VerifyChain(stored));
}

TEST(WriteEvents, Preconditions) {
  // The store holds /a at ID 0 and /b at ID 1.
  struct Case {
    std::string name;
    Preconditions preconditions;
    bool holds;
  };
  auto S = testing::Subject;
  const Case cases[] = {
      {"pristine subject", {{{S("/c")}}, {}}, true},
      {"pristine parent of a subject", {{{S("/")}}, {}}, true},
      {"subject with events", {{{S("/a")}}, {}}, false},
      {"on its latest ID", {{}, {{S("/b"), event::ID(1)}}}, true},
      {"on an older ID", {{}, {{S("/a"), event::ID(1)}}}, false},
      {"on an ID without events", {{}, {{S("/c"), event::ID(0)}}}, false},
      {"all hold", {{{S("/c")}, {S("/d")}}, {{S("/a"), event::ID(0)}, {S("/b"), event::ID(1)}}}, true},
      {"last one fails", {{{S("/c")}}, {{S("/a"), event::ID(0)}, {S("/b"), event::ID(0)}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.store->WriteEvents(Batch({MakeCandidate("/a"), MakeCandidate("/b")}), {}));
    auto written = f.store->WriteEvents(Batch({MakeCandidate("/c"), MakeCandidate("/a")}), c.preconditions);
    if (c.holds) {
      ASSERT_TRUE(written) << written.error().Message();
      EXPECT_EQ(testing::ReadAllEvents(f.dir.Path()).size(), 4u);
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Message(), "state conflict: precondition failed");
    EXPECT_TRUE(Is(written.error(), StateConflictsError));
    EXPECT_TRUE(Is(written.error(), PreconditionFailedError));
    EXPECT_EQ(testing::ReadAllEvents(f.dir.Path()).size(), 2u);
    EXPECT_EQ(f.store->MetricsManager().EventCount().value, 2);
    auto next = f.store->WriteEvents(Batch({MakeCandidate("/c")}), {});
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)[0].event.id.Value(), 2);
  }
}

// The pristine preconditions run first: a failing one stops the check before an on-event-ID
// precondition whose ledger cannot even be read.
TEST(WriteEvents, PristinePreconditionsAreCheckedFirst) {
  Fixture f;
  ASSERT_TRUE(f.store->WriteEvents(Batch({MakeCandidate("/a"), MakeCandidate("/broken")}), {}));
  // A later batch, so that the journal's last record (performed again at every opening) no longer
  // covers the chunk damaged below.
  ASSERT_TRUE(f.store->WriteEvents(Batch({MakeCandidate("/a")}), {}));
  auto broken = modules::indexes::eventsbysubject::Index().GetSubjectDirectory(testing::Subject("/broken"));
  f.dir.Put(broken + "/1.kvlx", "damaged chunk");
  f.Reopen();  // forget the ledger hints

  auto S = testing::Subject;
  Preconditions failsEarly{{{S("/a")}}, {{S("/broken"), event::ID(1)}}};
  auto refused = f.store->WriteEvents(Batch({MakeCandidate("/c")}), failsEarly);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "state conflict: precondition failed");

  Preconditions reachesBroken{{{S("/c")}}, {{S("/broken"), event::ID(1)}}};
  auto failed = f.store->WriteEvents(Batch({MakeCandidate("/c")}), reachesBroken);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), UnexpectedError));
  EXPECT_THAT(failed.error().Message(), StartsWith("unexpected error: failed to check preconditions: "));
}

TEST(WriteEvents, SchemaConflictStoresNothing) {
  Fixture f;
  f.dir.Put("schemas/eventType__io.korvala.test.happened.json", std::string(kRequiresN));
  f.Reopen();
  auto written = f.store->WriteEvents(Batch({MakeCandidate("/a", R"({"n":1})"), MakeCandidate("/a", R"({"n":"1"})")}), {});
  ASSERT_FALSE(written);
  EXPECT_TRUE(Is(written.error(), SchemaConflictsError));
  EXPECT_THAT(written.error().Message(), StartsWith("schema conflict: event candidate does not match schema: "));
  const auto* detail = DetailOf<ErrEvenCandidateDoesNotMatchSchema>(written.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_THAT(detail->message, HasSubstr("n"));
  EXPECT_EQ(written.error().Message(), "schema conflict: event candidate does not match schema: " + detail->message);

  EXPECT_TRUE(f.dir.Names("events").empty());
  EXPECT_FALSE(f.dir.Exists("indexes/latest-event/index.kvlx"));
  EXPECT_TRUE(Peer::IsStorePristine(*f.store).value() == false);  // the schema counts
  auto next = f.store->WriteEvents(Batch({MakeCandidate("/a", R"({"n":2})")}), {});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ((*next)[0].event.id.Value(), 0);
}

// Absent data is checked as {}, the text the hash rule gives it.
TEST(WriteEvents, AbsentDataIsValidatedAsAnEmptyObject) {
  struct Case {
    std::string schema;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"type":"object"})", true},
      {R"({"type":"object","properties":{"n":{"type":"number"}}})", true},
      {R"({"type":"object","maxProperties":0})", true},
      {std::string(kRequiresN), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    Fixture f;
    f.dir.Put("schemas/eventType__io.korvala.test.happened.json", c.schema);
    f.Reopen();
    auto written = f.store->WriteEvents(Batch({MakeCandidate("/a", std::nullopt)}), {});
    EXPECT_EQ(written.has_value(), c.accepted) << (written ? "" : written.error().Message());
    if (!c.accepted) {
      EXPECT_TRUE(Is(written.error(), SchemaConflictsError));
    }
  }
}

// No schema file can exist for a type whose file name the file system cannot take, so such a type
// is written without a schema check rather than failing every write of it.
TEST(WriteEvents, TypeTooLongForASchemaFileIsWritable) {
  Fixture f;
  std::string type = "io.korvala." + std::string(300, 'x');
  auto written = f.store->WriteEvents(Batch({MakeCandidate("/a", "{}", type), MakeCandidate("/a", "{}", type)}), {});
  ASSERT_TRUE(written) << written.error().Message();
  f.store.reset();
  EXPECT_THAT(testing::StoredEventTypes(f.dir.Path()), ElementsAre(type));
}

TEST(WriteEvents, MalformedCandidateIsABadRequestEvenWhenReadOnly) {
  Fixture f;
  f.store->PutIntoReadOnlyMode();
  event::Candidate candidate = MakeCandidate("/a");
  candidate.traceState = *event::ParseTraceState("congo=t61rcWkgMzE");
  auto written = f.store->WriteEvents(Batch({MakeCandidate("/a"), candidate}), {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "bad request: traceparent is required when tracestate is set");
  EXPECT_TRUE(Is(written.error(), BadRequestError));
  EXPECT_FALSE(Is(written.error(), OperationModeConflictsError));
}

// An event too large for an events file is refused as the client's error, with the events before
// it in the batch, and the store goes on.
TEST(WriteEvents, AnEventTooLargeForAnEventsFileIsABadRequestAndStoresNothing) {
  Fixture f;
  const std::string large = R"({"text":")" + std::string(70000, 'a') + R"("})";
  auto written = f.store->WriteEvents(Batch({MakeCandidate("/a"), MakeCandidate("/a", large)}), {});
  ASSERT_FALSE(written);
  EXPECT_TRUE(Is(written.error(), BadRequestError)) << written.error().Message();
  // The refusal with its figures, not the road's wrappings around it.
  EXPECT_THAT(written.error().Message(),
              ::testing::StartsWith("bad request: event is too large: an event takes 70"));
  EXPECT_THAT(written.error().Message(), ::testing::EndsWith(", more than the limit of 69558 bytes"));
  EXPECT_THAT(testing::ReadAllEvents(f.dir.Path()), IsEmpty());
  auto next = f.store->WriteEvents(Batch({MakeCandidate("/a")}), {});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ((*next)[0].event.id.Value(), 0);
}

TEST(WriteEvents, EmptyBatchIsAnUnexpectedError) {
  Fixture f;
  auto written = f.store->WriteEvents({}, {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "unexpected error: no events to store given");
  EXPECT_TRUE(Is(written.error(), NoEventsToStoreError));
  EXPECT_TRUE(Is(written.error(), UnexpectedError));
}

// After a write whose journal step failed, the B-trees of the event types and subjects must be
// what their files hold: had they kept the failed batch's keys, the next batch of the same type
// and subject would skip its inserts and leave the keys off the disk for good.
TEST(WriteEvents, FailedJournalStepLeavesTheTreesAsTheFilesHoldThem) {
  Fixture f;
  ASSERT_TRUE(f.store->WriteEvents(Batch({MakeCandidate("/a")}), {}));
  f.FailNextJournalFlush();
  auto failed = f.store->WriteEvents(Batch({MakeCandidate("/x/y", "{}", "io.korvala.test.new")}), {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), UnexpectedError));
  EXPECT_THAT(failed.error().Message(), HasSubstr("failed to write events: "));
  transactions::WriteThrough view(fsutil::NewDirectory(f.dir.Path()));
  EXPECT_FALSE(Peer::EventTypes(*f.store).Contains(view, testing::Type("io.korvala.test.new")).value());
  EXPECT_FALSE(Peer::Subjects(*f.store).Contains(view, testing::Subject("/x")).value());

  auto retried = f.store->WriteEvents(Batch({MakeCandidate("/x/y", "{}", "io.korvala.test.new")}), {});
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_EQ((*retried)[0].event.id.Value(), 1);
  f.store.reset();
  EXPECT_THAT(testing::StoredEventTypes(f.dir.Path()), ElementsAre("io.korvala.test.happened", "io.korvala.test.new"));
  EXPECT_THAT(testing::StoredSubjects(f.dir.Path()), ElementsAre("/", "/a", "/x", "/x/y"));
  EXPECT_FALSE(testing::VerifyChain(testing::ReadAllEvents(f.dir.Path())));
}

// A batch whose commit failed leaves nothing to chain onto: the next one follows the event before
// it, in hash and in time, whatever the failed batch held.
TEST(WriteEvents, AfterAFailedCommitTheNextBatchFollowsTheLastStoredEvent) {
  Fixture f;
  auto stored = f.store->WriteEvents(Batch({MakeCandidate("/a")}), {});
  ASSERT_TRUE(stored) << stored.error().Message();
  f.now = event::Timestamp::FromUnix(1700000100, 750);
  f.FailNextJournalFlush();
  ASSERT_FALSE(f.store->WriteEvents(Batch({MakeCandidate("/b")}), {}));

  // Behind the failed batch's time, ahead of the stored one's.
  f.now = event::Timestamp::FromUnix(1700000050, 125);
  auto next = f.store->WriteEvents(Batch({MakeCandidate("/b")}), {});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ((*next)[0].event.id.Value(), 1);
  EXPECT_EQ((*next)[0].event.predecessorHash, (*stored)[0].hash);
  EXPECT_EQ((*next)[0].event.time, f.now);
  f.store.reset();
  EXPECT_FALSE(testing::VerifyChain(testing::ReadAllEvents(f.dir.Path())));
}

// A schema inserted in a journalled transaction enters the caches only once the transaction
// reached the disk; otherwise writers would check events against a schema no file holds.
TEST(WriteEvents, SchemaCachesFollowTheJournal) {
  Fixture f;
  auto& schemas = Peer::Schemas(*f.store);
  auto type = testing::Type(testing::kType);
  auto insert = [&](Error after) {
    return Peer::Atomically(*f.store, [&](transactions::Transaction& tx) {
      if (Error err = schemas.InsertSchema(tx, type, std::string(kRequiresN))) return err;
      return after;
    });
  };
  transactions::WriteThrough disk(fsutil::NewDirectory(f.dir.Path()));

  EXPECT_TRUE(insert(Error::New("executor gives up")));
  EXPECT_FALSE(schemas.GetSchema(disk, type).Found);
  f.FailNextJournalFlush();
  EXPECT_TRUE(insert(Error()));
  EXPECT_FALSE(schemas.GetSchema(disk, type).Found);
  EXPECT_FALSE(f.dir.Exists("schemas/eventType__io.korvala.test.happened.json"));
  ASSERT_TRUE(f.store->WriteEvents(Batch({MakeCandidate("/a")}), {}));

  ASSERT_FALSE(insert(Error()));
  EXPECT_TRUE(schemas.GetSchema(disk, type).Found);
  auto refused = f.store->WriteEvents(Batch({MakeCandidate("/a")}), {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), SchemaConflictsError));
}

TEST(WriteEvents, MetricsCountOnlyCommittedBatches) {
  Fixture f;
  f.dir.Put("schemas/eventType__io.korvala.test.checked.json", std::string(kRequiresN));
  f.Reopen();
  auto& metrics = f.store->MetricsManager();
  // Data encoding to 2, 10 and 30 bytes.
  auto batch = [] {
    return Batch({MakeCandidate("/a", std::nullopt), MakeCandidate("/a", R"({"a":"xx"})"),
                  MakeCandidate("/a", R"({"a":")" + std::string(22, 'x') + R"("})")});
  };
  ASSERT_TRUE(f.store->WriteEvents(batch(), {}));
  EXPECT_EQ(metrics.EventCount().value, 3);
  EXPECT_EQ(metrics.EventDataSizeMax().value, 30);
  EXPECT_DOUBLE_EQ(metrics.EventDataSizeAverage().value, 14);
  EXPECT_GT(metrics.EventWriteDurationMax().value.count(), 0);

  auto bigger = [] { return Batch({MakeCandidate("/a", R"({"a":")" + std::string(100, 'x') + R"("})")}); };
  auto withSchemaConflict = bigger();
  withSchemaConflict.push_back(MakeCandidate("/a", "{}", "io.korvala.test.checked"));
  EXPECT_FALSE(f.store->WriteEvents(std::move(withSchemaConflict), {}));
  f.FailNextJournalFlush();
  EXPECT_FALSE(f.store->WriteEvents(bigger(), {}));
  EXPECT_FALSE(f.store->WriteEvents(bigger(), {{{testing::Subject("/a")}}, {}}));
  EXPECT_EQ(metrics.EventCount().value, 3);
  EXPECT_EQ(metrics.EventDataSizeMax().value, 30);

  ASSERT_TRUE(f.store->WriteEvents(bigger(), {}));
  EXPECT_EQ(metrics.EventCount().value, 4);
  EXPECT_EQ(metrics.EventDataSizeMax().value, 108);
}

// A clock that steps back must not give a batch a time before its predecessor's.
TEST(WriteEvents, BatchTimeNeverGoesBackwards) {
  struct Case {
    std::string name;
    event::Timestamp clock;
    event::Timestamp expected;
  };
  const auto first = event::Timestamp::FromUnix(1700000000, 500);
  const Case cases[] = {
      {"clock ahead", event::Timestamp::FromUnix(1700000001), event::Timestamp::FromUnix(1700000001)},
      {"same instant", first, first},
      {"one nanosecond back", event::Timestamp::FromUnix(1700000000, 499), first},
      {"a year back", event::Timestamp::FromUnix(1668000000), first},
      {"back, in another zone", event::Timestamp::FromUnix(1699990000, 0, -300), first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.now = first;
    ASSERT_TRUE(f.store->WriteEvents(Batch({MakeCandidate("/a")}), {}));
    f.now = c.clock;
    auto written = f.store->WriteEvents(Batch({MakeCandidate("/a"), MakeCandidate("/b")}), {});
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)[0].event.time, c.expected);
    EXPECT_EQ((*written)[1].event.time, c.expected);
    EXPECT_FALSE(testing::VerifyChain(testing::ReadAllEvents(f.dir.Path())));
  }
}

TEST(WriteEvents, ObserversGetCommittedBatchesAndEndedOnesAreDropped) {
  Fixture f;
  Context live = Context::WithCancel(Context::Background());
  Context gone = Context::WithCancel(Context::Background());
  auto reader = datastructures::observer::New<ObservedItem>(live, 16);
  auto ended = datastructures::observer::New<ObservedItem>(gone, 16);
  reader->Rejoin();
  ended->Rejoin();
  gone.Cancel();
  Peer::AddObserver(*f.store, ended);
  Peer::AddObserver(*f.store, reader);

  ASSERT_TRUE(f.store->WriteEvents(Batch({MakeCandidate("/a"), MakeCandidate("/b")}), {}));
  EXPECT_EQ(Peer::ObserverCount(*f.store), 1u);
  EXPECT_FALSE(f.store->WriteEvents(Batch({MakeCandidate("/a")}), {{{testing::Subject("/a")}}, {}}));
  ASSERT_TRUE(f.store->WriteEvents(Batch({MakeCandidate("/c"), MakeCandidate("/d")}), {}));
  // Nobody read meanwhile: the writer did not wait, and the observer holds the batches in order.
  std::vector<ObservedItem> items;
  ASSERT_EQ(reader->Receive(items), datastructures::observer::Taken::kItems);
  std::vector<int64_t> seen;
  for (const ObservedItem& item : items) seen.push_back(item->event.id.Value());
  EXPECT_THAT(seen, ElementsAre(0, 1, 2, 3));
  live.Cancel();
  ASSERT_TRUE(f.store->WriteEvents(Batch({MakeCandidate("/e")}), {}));
  EXPECT_EQ(Peer::ObserverCount(*f.store), 0u);
}

TEST(WriteEvents, ConcurrentWritersFormOneChain) {
  Fixture f;
  constexpr int kThreads = 4, kBatches = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        std::string subject = "/writer-" + std::to_string(t);
        if (!f.store->WriteEvents(Batch({MakeCandidate(subject), MakeCandidate(subject + "/x")}), {})) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  auto stored = testing::ReadAllEvents(f.dir.Path());
  ASSERT_EQ(stored.size(), static_cast<size_t>(2 * kThreads * kBatches));
  EXPECT_FALSE(testing::VerifyChain(stored));
  // Each batch is contiguous.
  for (size_t i = 0; i < stored.size(); i += 2) {
    EXPECT_EQ(stored[i].event.subject.String() + "/x", stored[i + 1].event.subject.String());
  }
}

}  // namespace
}  // namespace korvala::old::storage
