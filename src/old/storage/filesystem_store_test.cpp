/*
 * Runs the store against real temporary directories: each test prepares a directory, opens a store
 * on it, writes small batches, and checks both the returned results and the files left behind.
 * Restart cases end the first store before opening the same directory again, so the second one
 * knows only what reached the disk. Failures are produced either by placing obstacles in the
 * directory beforehand or through hooks passed to the opening. Peer calls look at or drive inner
 * state such as the next ID. A returned Error tests as true when something failed, so ASSERT_FALSE
 * on one means success.
 */
#include "old/storage/filesystem_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::MakeCandidate;
using testing::Open;
using utils::filesystemutils::TestDirectory;
using Peer = FileSystemStoreTestPeer;
using modules::journaling::Step;

// Builds a batch of one event whose payload is the empty object. The payload matters where a
// schema requires a field: such a batch is refused while the schema stands and accepted once it is
// gone.
std::vector<event::Candidate> One(std::string_view subject, std::string_view type = testing::kType) {
  std::vector<event::Candidate> batch;
  batch.push_back(MakeCandidate(subject, "{}", type));
  return batch;
}

TEST(OpenStore, EmptyDirectoryBecomesTheLayoutAndFirstEventGetsIDZero) {
  TestDirectory dir;
  auto store = Open(dir.Path());
  ASSERT_TRUE(store) << store.error().Message();
  // ElementsAre compares the whole list, so a journal file created by the mere opening would fail
  // here. It is expected only after the first write below, where IsSupersetOf leaves room for
  // further entries.
  EXPECT_THAT(dir.Names(), ElementsAre("events", "indexes", "schemas"));
  EXPECT_THAT(dir.Names("indexes"), ElementsAre("event-types", "events-by-subject", "events-by-subject-recursive",
                                                "latest-event", "latest-event-of-type", "subjects"));
  EXPECT_TRUE(dir.Exists("indexes/event-types/tree.kvlx"));
  EXPECT_TRUE(dir.Exists("indexes/subjects/tree.kvlx"));
  // Unlike the two trees, this index has no file until an event exists; index.kvlx is expected
  // after the write.
  EXPECT_TRUE(dir.Names("indexes/latest-event").empty());
  EXPECT_TRUE(dir.Names("events").empty());
  EXPECT_EQ((*store)->MetricsManager().EventCount().value, 0);
  EXPECT_EQ(Peer::IsStorePristine(**store).value(), true);

  auto written = (*store)->WriteEvents(One("/books/42"), {});
  ASSERT_TRUE(written) << written.error().Message();
  ASSERT_EQ(written->size(), 1u);
  EXPECT_EQ((*written)[0].event.id.Value(), 0);
  // The first event has no predecessor, so its hash field holds 64 zero digits.
  EXPECT_EQ((*written)[0].event.predecessorHash.String(), std::string(64, '0'));
  EXPECT_THAT(dir.Names(), ::testing::IsSupersetOf({"events", "indexes", "journal-0.kvwl", "schemas"}));
  EXPECT_THAT(dir.Names("indexes/latest-event"), ElementsAre("index.kvlx"));
  EXPECT_THAT(dir.Names("events"), ElementsAre("0.kvla"));
}

TEST(OpenStore, MissingDataDirectoryIsNotCreated) {
  TestDirectory dir;
  // Just the last path component is missing, so creating it would have been possible; the final
  // check shows that the opening left nothing behind.
  auto store = Open(dir / "absent");
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().Message(),
              StartsWith("failed to initialize the store: failed to ensure that the storage directory exists: "));
  EXPECT_FALSE(dir.Exists("absent"));
}

TEST(OpenStore, ReopenContinuesWhereItLeftOff) {
  TestDirectory dir;
  // Declared outside the inner scope because the last hash is needed after the first store is
  // gone, to compare it with the link of the next event.
  std::vector<shared::StoreItem> first;
  {
    auto store = Open(dir.Path());
    ASSERT_TRUE(store);
    std::vector<event::Candidate> batch;
    for (int i = 0; i < 3; ++i) batch.push_back(MakeCandidate("/a"));
    first = (*store)->WriteEvents(std::move(batch), {}).value();
  }
  auto store = Open(dir.Path());
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->MetricsManager().EventCount().value, 3);
  auto next = (*store)->WriteEvents(One("/b"), {});
  ASSERT_TRUE(next) << next.error().Message();
  // The first store used the IDs 0, 1 and 2, so the count of 3 is also the next ID.
  EXPECT_EQ((*next)[0].event.id.Value(), 3);
  EXPECT_EQ((*next)[0].event.predecessorHash, first.back().hash);
  EXPECT_FALSE(testing::VerifyChain(testing::ReadAllEvents(dir.Path())));
}

// A journal that holds a recorded batch (the write stopped right after the record reached the
// disk, or part-way through changing the files) is performed at the next opening before any index
// is read: the next ID follows that batch, and the indexes know it.
TEST(OpenStore, RecordedBatchIsReplayedBeforeTheIndexesAreRead) {
  // The fault fires when the hook is called with exactly this step and this number.
  struct Case {
    Step step;
    size_t n;
  };
  for (Case c : {Case{Step::kRecorded, 0}, Case{Step::kStaged, 2}, Case{Step::kPerformed, 1}, Case{Step::kPerformed, 5}}) {
    SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(c.step) << " #" << c.n);
    TestDirectory dir;
    {
      // Stays false through the opening and the first write, so that neither can meet the fault.
      // The hook refers to this variable, which is declared before the store and therefore
      // outlives it.
      bool armed = false;
      Hooks hooks;
      hooks.journalFaultHook = [&](Step step, size_t n) {
        return armed && step == c.step && n == c.n ? Error::New("injected fault") : Error();
      };
      auto store = testing::OpenAnsweringOnceSynced(dir.Path(), hooks);
      ASSERT_TRUE(store);
      ASSERT_TRUE((*store)->WriteEvents(One("/a"), {}));
      // A write can be answered before its file changes are done. Settling first keeps the fault,
      // armed on the next line, away from the first batch.
      Peer::Settle(**store);
      armed = true;
      std::vector<event::Candidate> batch;
      batch.push_back(MakeCandidate("/b/c", "{}", "io.korvala.test.other"));
      batch.push_back(MakeCandidate("/b/c", "{}", "io.korvala.test.other"));
      auto written = (*store)->WriteEvents(std::move(batch), {});
      // The two outcomes differ in what the client hears, not in what is stored: after reopening,
      // all cases expect the same events.
      if (c.step == Step::kRecorded) {
        ASSERT_FALSE(written);
        // The client is told that its events may be stored; the fault itself goes to the log.
        EXPECT_TRUE(Is(written.error(), UnexpectedError));
        EXPECT_TRUE(Is(written.error(), WriteOutcomeUnknownError));
        EXPECT_EQ(written.error().Message(), "unexpected error: " + WriteOutcomeUnknownError.Message());
        const auto* logged = DetailOf<LoggedCause>(written.error());
        ASSERT_NE(logged, nullptr);
        EXPECT_THAT(logged->cause, HasSubstr("injected fault"));
      } else {
        // The record was synced before the files were changed: the batch stands, and is answered
        // so before its perform fails.
        ASSERT_TRUE(written) << written.error().Message();
        // The perform fails after the answer, so the test settles the store before it expects the
        // refusal below; otherwise that write could come too early.
        Peer::Settle(**store);
      }
      // The files may be half-written now: no further write may build on them.
      auto refused = (*store)->WriteEvents(One("/a"), {});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().Message(),
                "the current operation mode conflicts with the given request: writing is not permitted at this time");
    }
    auto store = Open(dir.Path());
    ASSERT_TRUE(store) << store.error().Message();
    // One event from before the fault plus the two of the interrupted batch, even where the client
    // was given an error for that batch.
    EXPECT_EQ((*store)->MetricsManager().EventCount().value, 3);
    // New keys for both trees: had a tree been loaded before the replay, this insert would build
    // on the old root and drop the replayed batch's keys.
    auto next = (*store)->WriteEvents(One("/d", "io.korvala.test.third"), {});
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ((*next)[0].event.id.Value(), 3);
    // Called on the owning pointer inside the result: this destroys the store object and leaves
    // its files alone, unlike Peer::Reset. The directory is then read with no store open.
    store->reset();
    auto all = testing::ReadAllEvents(dir.Path());
    ASSERT_EQ(all.size(), 4u);
    EXPECT_FALSE(testing::VerifyChain(all));
    EXPECT_THAT(testing::StoredEventTypes(dir.Path()),
                ElementsAre("io.korvala.test.happened", "io.korvala.test.other", "io.korvala.test.third"));
    // No event was written to "/" or "/b"; they are listed as ancestors of "/a" and "/b/c". The
    // subject "/b/c" was written twice and appears once.
    EXPECT_THAT(testing::StoredSubjects(dir.Path()), ElementsAre("/", "/a", "/b", "/b/c", "/d"));
  }
}

TEST(OpenStore, EachFailingModuleIsNamed) {
  struct Case {
    std::string blocked;  // made a regular file where the store wants a directory or an index
    std::string message;
  };
  const Case cases[] = {
      {"journal.kvlj", "failed to recover from journal: "},
      {"events", "failed to initialize the event repository: "},
      {"indexes/event-types", "failed to initialize the 'event types' index: "},
      {"indexes/latest-event", "failed to initialize the 'latest event' index: "},
      {"indexes/latest-event-of-type", "failed to initialize the 'latest event of type' index: "},
      {"indexes/events-by-subject-recursive", "failed to initialize the 'events by subject recursive' index: "},
      {"indexes/events-by-subject", "failed to initialize the 'events by subject' index: "},
      {"indexes/subjects", "failed to intialize 'subjects' index: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    TestDirectory dir;
    // Most blocked paths lie below "indexes", so it has to exist before the obstacle is put in
    // place.
    dir.MakeDir("indexes");
    dir.Put(c.blocked, "not what the store wrote");
    auto store = Open(dir.Path());
    ASSERT_FALSE(store);
    // Only the start is compared, which names the module; the cause after the colon is left open.
    EXPECT_THAT(store.error().Message(), StartsWith("failed to initialize the store: " + c.message));
  }
}

// The schema repository takes an existing "schemas" as made, so only a directory it may not
// write into makes it fail.
TEST(OpenStore, FailingSchemaRepositoryIsNamed) {
  // Permission bits do not hold back root, so the opening has to run as an unprivileged user, in a
  // place that user can reach.
  auto reachable = utils::filesystemutils::DirectoryNobodyCanEnter();
  if (!reachable) GTEST_SKIP() << "\"nobody\" may enter neither TMPDIR nor /tmp, so no path can be shown to it";
  TestDirectory dir(*reachable);
  // With mode 0755 "nobody" can enter the directory but create nothing in it. These two are made
  // beforehand so that their absence cannot fail the opening before the schema repository does.
  dir.MakeDir("indexes");
  dir.MakeDir("events");
  ::chmod(dir.Path().c_str(), 0755);
  // The lambda only reports whether the expected error came, and the check is made outside on the
  // status, where 0 stands for true.
  int status = utils::filesystemutils::RunAsNobody([&] {
    auto store = Open(dir.Path());
    return !store && store.error().Message().starts_with(
                         "failed to initialize the store: failed to initialize schema repository: ");
  });
  EXPECT_EQ(status, 0);
}

TEST(OpenStore, CorruptLatestEventIndexFailsTheOpening) {
  TestDirectory dir;
  // The temporary store is destroyed within this statement, so it is closed before the file is
  // planted. No event was written, hence index.kvlx is new here: a file with wrong content must
  // fail the opening, although a missing one does not.
  ASSERT_TRUE(Open(dir.Path()));
  dir.Put("indexes/latest-event/index.kvlx", "kvla\r\nnothing of the sort");
  auto store = Open(dir.Path());
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().Message(),
              StartsWith("failed to initialize the store: failed to initialize the 'latest event' index: "));
}

TEST(StorePristine, NoEventAndNoSchema) {
  TestDirectory dir;
  {
    auto store = Open(dir.Path());
    ASSERT_TRUE(store);
    EXPECT_TRUE(Peer::IsStorePristine(**store).value());
    // Files that are no schema do not count.
    dir.Put("schemas/readme.txt", "x");
    EXPECT_TRUE(Peer::IsStorePristine(**store).value());
  }
  // Placed while no store is open, so the next opening finds it.
  dir.Put("schemas/eventType__io.korvala.test.happened.json", R"({"type":"object"})");
  {
    auto store = Open(dir.Path());
    ASSERT_TRUE(store);
    EXPECT_FALSE(Peer::IsStorePristine(**store).value());
  }
  // A fresh directory, because the schema in the first one would already make the answer false and
  // hide the effect of the event.
  TestDirectory other;
  auto store = Open(other.Path());
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->WriteEvents(One("/a"), {}));
  EXPECT_FALSE(Peer::IsStorePristine(**store).value());
}

TEST(StoreReset, RemovesOnlyTheStoresOwnEntriesAndFollowsNoLink) {
  TestDirectory outside;
  outside.Put("precious", "keep me");
  TestDirectory dir;
  dir.Put("notes.txt", "operator's notes");
  dir.MakeDir("backup");
  dir.Put("backup/copy", "old copy");
  // Counts as the store's own entry: unlike "backup", it is absent from the list expected after
  // the reset.
  dir.MakeDir("korvala-ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF");
  // With "events" as a link, a reset that followed it would delete files in the other directory.
  ASSERT_EQ(::symlink(outside.Path().c_str(), (dir / "events").c_str()), 0);
  dir.MakeDir("schemas");
  // The required field "n" is what tells the two payloads apart: "{}" conflicts, {"n":1} passes.
  dir.Put("schemas/eventType__io.korvala.test.happened.json", R"({"type":"object","required":["n"]})");

  auto store = Open(dir.Path());
  ASSERT_TRUE(store) << store.error().Message();
  // The schema is known (and cached) before the reset.
  EXPECT_TRUE(Is((*store)->WriteEvents(One("/a"), {}).error(), SchemaConflictsError));
  std::vector<event::Candidate> batch;
  batch.push_back(MakeCandidate("/a", R"({"n":1})"));
  ASSERT_TRUE((*store)->WriteEvents(std::move(batch), {}));
  // The vector was moved from, which leaves its content unspecified; clearing makes it usable
  // again.
  batch.clear();
  batch.push_back(MakeCandidate("/a", R"({"n":2})"));
  ASSERT_TRUE((*store)->WriteEvents(std::move(batch), {}));
  ASSERT_TRUE(outside.Exists("0.kvla"));  // written through the link
  // The log's files are the store's too.
  EXPECT_TRUE(dir.Exists("journal-0.kvwl"));

  ASSERT_FALSE(Peer::Reset(**store));
  EXPECT_EQ(outside.Get("precious"), "keep me");
  EXPECT_TRUE(outside.Exists("0.kvla"));
  EXPECT_EQ(dir.Get("notes.txt"), "operator's notes");
  EXPECT_EQ(dir.Get("backup/copy"), "old copy");
  EXPECT_THAT(dir.Names(), ElementsAre("backup", "events", "indexes", "notes.txt", "schemas"));
  // The link's target still holds two files, so an empty listing shows that a new directory has
  // taken the link's place.
  EXPECT_TRUE(dir.Names("events").empty());
  EXPECT_TRUE(dir.Names("schemas").empty());

  EXPECT_TRUE(Peer::IsStorePristine(**store).value());
  // The ID counter restarts along with the files; otherwise the next event would become number 2.
  EXPECT_EQ(Peer::NextID(**store), 0);
  // The schema is gone from the caches as well as from the disk.
  auto again = (*store)->WriteEvents(One("/a"), {});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)[0].event.id.Value(), 0);
  EXPECT_EQ((*again)[0].event.predecessorHash, event::AllZerosHash());
  EXPECT_THAT(testing::StoredSubjects(dir.Path()), ElementsAre("/", "/a"));
}

// The watcher runs from the end of the opening on, against the store's own gatekeeper.
TEST(OpenStore, StartsTheSpaceWatcher) {
  // The first Wait returns true at once, giving one tick without delay. Later calls block on the
  // context and then return false, so no second tick follows.
  struct OneTick final : modules::spacewatcher::Ticker {
    bool ticked = false;
    bool Wait(const Context& ctx) override {
      if (std::exchange(ticked, true)) {
        ctx.Wait();
        return false;
      }
      return true;
    }
  };
  TestDirectory dir;
  Hooks hooks;
  // Reports 2^30 - 1 bytes, which the test expects to be too little for writing to go on.
  hooks.spaceWatcher.availableSpace = [](const std::string&) -> Result<int64_t> { return 1073741823; };
  hooks.spaceWatcher.newTicker = [](auto) { return std::make_shared<OneTick>(); };
  auto store = Open(dir.Path(), hooks);
  ASSERT_TRUE(store);
  auto& metrics = (*store)->MetricsManager();
  // The mode changes on another thread, so it is polled: 500 rounds of 10 ms allow about five
  // seconds, and the loop ends as soon as the mode flips.
  for (int i = 0; i < 500 && metrics.OperationMode().value != "read-only"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(metrics.OperationMode().value, "read-only");
  EXPECT_TRUE(Is((*store)->WriteEvents(One("/a"), {}).error(), OperationModeConflictsError));
}

TEST(StoreOperations, ReadOnlyModeRefusesWrites) {
  TestDirectory dir;
  auto store = Open(dir.Path());
  ASSERT_TRUE(store);
  (*store)->PutIntoReadOnlyMode();
  EXPECT_EQ((*store)->MetricsManager().OperationMode().value, "read-only");
  auto refused = (*store)->WriteEvents(One("/a"), {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), OperationModeConflictsError));
  // The same error matches both the general conflict and this specific cause, so callers can test
  // for either.
  EXPECT_TRUE(Is(refused.error(), modules::operationmode::ErrWritingNotPermitted));
  EXPECT_TRUE(dir.Names("events").empty());
}

}  // namespace
}  // namespace korvala::old::storage
