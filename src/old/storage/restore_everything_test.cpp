#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "old/storage/backup_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::EventItem;
using testing::MakeCandidate;
using testing::SchemaItem;
using utils::filesystemutils::TestDirectory;
using Peer = FileSystemStoreTestPeer;

constexpr std::string_view kOther = "io.korvala.test.other";

// Every regular file below relative, by path, with its bytes.
std::map<std::string, std::string> Files(const TestDirectory& dir, const std::string& relative) {
  std::map<std::string, std::string> files;
  std::function<void(const std::string&)> walk = [&](const std::string& at) {
    for (const std::string& name : dir.Names(at)) {
      std::string path = at + "/" + name;
      struct stat st;
      ASSERT_EQ(::lstat((dir / path).c_str(), &st), 0);
      if (S_ISDIR(st.st_mode)) {
        walk(path);
      } else if (!path.ends_with(".kvwl")) {  // the log's own files, which its thread makes ahead of need
        files[path] = dir.Get(path);
      }
    }
  };
  walk(relative);
  return files;
}

// A source store of n events over nested subjects and two types, in batches of growing size, with
// a schema for one type that has events and one for a type that has none.
std::vector<BackupItem> MakeSource(const TestDirectory& dir, int n) {
  auto opened = testing::Open(dir.Path());
  if (!opened) throw std::runtime_error(opened.error().Message());
  FileSystemStore& store = **opened;
  testing::PutSchema(store, testing::kType, testing::kNeedsN);
  testing::PutSchema(store, "io.korvala.test.phantom", testing::kObjectSchema);
  int written = 0;
  for (int size = 1; written < n; size = size % 97 + 1) {
    std::vector<event::Candidate> batch;
    for (int i = 0; i < size && written < n; ++i, ++written) {
      std::string subject = fmt::format("/s{}/{}", written % 7, written % 3);
      std::string data = fmt::format(R"({{"n":{},"pad":"{}"}})", written, std::string(written % 200, 'x'));
      batch.push_back(MakeCandidate(subject, data, written % 4 ? testing::kType : kOther));
    }
    auto stored = store.WriteEvents(std::move(batch), {});
    if (!stored) throw std::runtime_error(stored.error().Message());
  }
  return testing::DrainBackup(store);
}

// The store a failed restore leaves: empty, whole, and taking writes again.
void ExpectEmpty(FileSystemStore& store, const TestDirectory& dir) {
  EXPECT_TRUE(Peer::IsStorePristine(store).value());
  EXPECT_EQ(testing::IntegrityProblems(store), "");
  EXPECT_TRUE(dir.Names("events").empty());
  EXPECT_TRUE(dir.Names("schemas").empty());
  EXPECT_TRUE(dir.Names("indexes/events-by-subject").empty());
  EXPECT_TRUE(dir.Names("indexes/latest-event").empty());
  EXPECT_EQ(Peer::NextID(store), 0);
  EXPECT_EQ(store.MetricsManager().EventCount().value, 0);
  EXPECT_EQ(store.MetricsManager().OperationMode().value, "read-write");
  // And it takes writes again, from ID 0 with no schema left behind.
  std::vector<event::Candidate> one;
  one.push_back(MakeCandidate("/z", "{}"));
  auto written = store.WriteEvents(std::move(one), {});
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written->front().event.id.Value(), 0);
  EXPECT_EQ(written->front().event.predecessorHash, event::AllZerosHash());
}

// Restoring gives the same events, schemas and index contents, file for file, whatever the size of
// the runs the restore buffers; and the store writes on from the last restored event. The source
// holds enough events to span several events files and a second chunk of the root's ledger.
TEST(RestoreEverything, ReproducesTheStoreFileForFileAndWritesOn) {
  TestDirectory source;
  const int n = 3100;
  std::vector<BackupItem> backup = MakeSource(source, n);
  ASSERT_EQ(backup.size(), static_cast<size_t>(n) + 2);
  ASSERT_GT(source.Names("events").size(), 10u);
  const auto sourceEvents = testing::ReadAllEvents(source.Path());

  for (size_t batch : {size_t{0}, size_t{61}, size_t{3000}}) {
    SCOPED_TRACE(::testing::Message() << "runs of " << batch);
    TestDirectory dir;
    Hooks hooks;
    hooks.restoreBatchSize = batch;
    auto opened = testing::Open(dir.Path(), hooks);
    ASSERT_TRUE(opened);
    FileSystemStore& store = **opened;
    Error err = testing::Restore(store, backup);
    ASSERT_FALSE(err) << err.Message();

    EXPECT_EQ(testing::ReadAllEvents(dir.Path()), sourceEvents);
    EXPECT_EQ(testing::IntegrityProblems(store), "");
    for (const char* part : {"events", "schemas", "indexes/events-by-subject", "indexes/events-by-subject-recursive",
                             "indexes/latest-event", "indexes/latest-event-of-type"}) {
      EXPECT_TRUE(Files(dir, part) == Files(source, part)) << part << " differs";
    }
    EXPECT_EQ(testing::StoredEventTypes(dir.Path()), testing::StoredEventTypes(source.Path()));
    EXPECT_EQ(testing::StoredSubjects(dir.Path()), testing::StoredSubjects(source.Path()));
    EXPECT_EQ(store.MetricsManager().EventCount().value, n);
    EXPECT_EQ(store.MetricsManager().OperationMode().value, "read-write");

    // The schema is in force and the chain goes on.
    std::vector<event::Candidate> bad;
    bad.push_back(MakeCandidate("/a", "{}"));
    EXPECT_TRUE(Is(store.WriteEvents(std::move(bad), {}).error(), SchemaConflictsError));
    std::vector<event::Candidate> next;
    next.push_back(MakeCandidate("/a", R"({"n":0})"));
    auto written = store.WriteEvents(std::move(next), {});
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_EQ(written->front().event.id.Value(), n);
    EXPECT_EQ(written->front().event.predecessorHash, sourceEvents.back().hash);
    EXPECT_FALSE(testing::VerifyChain(testing::ReadAllEvents(dir.Path())));
    EXPECT_EQ(testing::IntegrityProblems(store), "");
  }
}

TEST(RestoreEverything, OnlySchemasRestoreIntoAnEmptyStore) {
  TestDirectory dir;
  auto opened = testing::Open(dir.Path());
  ASSERT_TRUE(opened);
  FileSystemStore& store = **opened;
  ASSERT_FALSE(testing::Restore(store, {SchemaItem(testing::kType, testing::kNeedsN)}));
  EXPECT_EQ(dir.Get("schemas/eventType__io.korvala.test.happened.json"), testing::kNeedsN);
  EXPECT_EQ(Peer::NextID(store), 0);
  EXPECT_FALSE(Peer::IsStorePristine(store).value());
}

// A store that holds anything is left exactly as it was, and the stream is not read.
TEST(RestoreEverything, StoreThatIsNotPristineIsLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(FileSystemStore&)> fill;
  };
  const Case cases[] = {
      {"a schema only", [](FileSystemStore& s) { testing::PutSchema(s, testing::kType, testing::kObjectSchema); }},
      {"an event", [](FileSystemStore& s) {
         std::vector<event::Candidate> one;
         one.push_back(MakeCandidate("/a"));
         ASSERT_TRUE(s.WriteEvents(std::move(one), {}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDirectory dir;
    auto opened = testing::Open(dir.Path());
    ASSERT_TRUE(opened);
    FileSystemStore& store = **opened;
    c.fill(store);
    auto before = Files(dir, "");
    int64_t count = store.MetricsManager().EventCount().value;

    Error err = testing::Restore(store, {SchemaItem(kOther, testing::kObjectSchema)});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "state conflict: the store is not pristine");
    EXPECT_TRUE(Is(err, StateConflictsError));
    EXPECT_TRUE(Is(err, StoreIsNotPristineError));
    EXPECT_TRUE(Files(dir, "") == before);
    EXPECT_EQ(store.MetricsManager().EventCount().value, count);
  }
}

// Every refused stream empties the store, also after runs of it were written, and leaves the count
// at zero. The runs hold 4 events here, so the failures at event 9 come after two of them.
TEST(RestoreEverything, RefusedStreamLeavesAnEmptyStore) {
  TestDirectory source;
  std::vector<BackupItem> good = MakeSource(source, 12);  // two schemas, then the events
  auto event = [&](size_t id) { return std::get<shared::StoreItem>(good[2 + id].payload); };
  auto with = [&](size_t at, BackupItem item, bool replace = true) {
    std::vector<BackupItem> items = good;
    if (replace) {
      items[at] = std::move(item);
    } else {
      items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
    }
    return items;
  };
  shared::StoreItem wrongPredecessor = event(9);
  wrongPredecessor.event.predecessorHash = event(7).hash;
  shared::StoreItem tamperedData = event(9);
  tamperedData.event.data = testing::MakeCandidate("/a", R"({"n":-1})").data;

  struct Case {
    std::string name;
    std::vector<BackupItem> items;
    Error category;
    Error cause;
    std::string message;  // how the message starts
    std::string loggedCause = "";  // what the log is told beyond the message
  };
  const Case cases[] = {
      {"a schema after an event", with(5, SchemaItem(kOther, testing::kObjectSchema), false), BadRequestError,
       SchemasMustBeSentBeforeEventsError, "bad request: schemas must be sent before events"},
      {"a skipped ID", with(2 + 9, EventItem(event(10))), BadRequestError, DataIsManipulatedError,
       "bad request: data is manipulated: "},
      {"a wrong predecessor hash", with(2 + 9, EventItem(wrongPredecessor)), BadRequestError, DataIsManipulatedError,
       "bad request: data is manipulated: "},
      {"changed data", with(2 + 9, EventItem(tamperedData)), BadRequestError, verification::ErrWrongHashEncountered,
       "bad request: data is manipulated: "},
      {"an error item", with(2 + 9, BackupItem{"error", std::string("the backup failed")}), BadRequestError,
       UnexpectedBackupItemError, "bad request: unexpected backup item", "the backup failed"},
      {"an event item with a schema", with(2 + 9, BackupItem{"event", EventSchema{testing::Type(kOther), "{}"}}),
       BadRequestError, UnexpectedBackupItemError, "bad request: unexpected backup item",
       "an item of type \"event\" with a payload of another kind"},
      {"an unknown type", with(0, BackupItem{"snapshot", std::monostate{}}), BadRequestError,
       UnexpectedBackupItemError, "bad request: unexpected backup item",
       "an item of type \"snapshot\" with a payload of another kind"},
      // Event 0 is of the other type; its data have no "m".
      {"an event its schema refuses", with(0, SchemaItem(kOther, R"({"required":["m"],"type":"object"})")),
       BadRequestError, BadRequestError,
       "bad request: event with ID 0 does not match schema: "},
      {"a schema that does not compile", with(0, SchemaItem(kOther, R"({"type":7})")), UnexpectedError,
       UnexpectedError, "unexpected error: failed to restore schema for event type \"io.korvala.test.other\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDirectory dir;
    Hooks hooks;
    hooks.restoreBatchSize = 4;
    auto opened = testing::Open(dir.Path(), hooks);
    ASSERT_TRUE(opened);
    FileSystemStore& store = **opened;
    Error err = testing::Restore(store, c.items);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, c.category)) << err.Message();
    EXPECT_TRUE(Is(err, c.cause)) << err.Message();
    EXPECT_THAT(err.Message(), StartsWith(c.message));
    if (!c.loggedCause.empty()) {
      // The answer is the refusal alone; the log learns why.
      EXPECT_EQ(err.Message(), c.message);
      const auto* logged = DetailOf<LoggedCause>(err);
      ASSERT_NE(logged, nullptr);
      EXPECT_EQ(logged->cause, c.loggedCause);
    }
    ExpectEmpty(store, dir);
  }
}

// Runs are written while the next ones are received: a run that fails to be written ends the
// restore with its own error, whether the failure comes before or after its indexes, and the store
// is empty again.
TEST(RestoreEverything, ARunThatFailsToBeWrittenEndsTheRestore) {
  TestDirectory source;
  std::vector<BackupItem> backup = MakeSource(source, 40);
  for (RestoreStep step : {RestoreStep::kEventsWritten, RestoreStep::kIndexed}) {
    SCOPED_TRACE(step == RestoreStep::kEventsWritten ? "events written" : "indexed");
    TestDirectory dir;
    Hooks hooks;
    hooks.restoreBatchSize = 8;
    hooks.restoreFaultHook = [step](RestoreStep at, int64_t restored) {
      return at == step && restored == 16 ? Error::New("the disk gave up") : Error();
    };
    auto opened = testing::Open(dir.Path(), hooks);
    ASSERT_TRUE(opened);
    FileSystemStore& store = **opened;
    Error err = testing::Restore(store, backup);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("the disk gave up"));
    ExpectEmpty(store, dir);
  }
}

// The indexes of a run are updated side by side: one that cannot be written ends the restore with
// its own error once all of them are done, and the store is empty again.
TEST(RestoreEverything, AnIndexThatCannotBeWrittenEndsTheRestore) {
  TestDirectory source;
  std::vector<BackupItem> backup = MakeSource(source, 40);
  TestDirectory dir;
  Hooks hooks;
  hooks.restoreBatchSize = 8;
  auto opened = testing::Open(dir.Path(), hooks);
  ASSERT_TRUE(opened);
  FileSystemStore& store = **opened;
  // A file where the index keeps its subjects' directories.
  ASSERT_TRUE(dir.Names("indexes/latest-event-of-type").empty());
  ASSERT_EQ(::rmdir((dir / "indexes/latest-event-of-type").c_str()), 0);
  dir.Put("indexes/latest-event-of-type", "not a directory");
  Error err = testing::Restore(store, backup);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("failed to update index 'latest event of type'"));
  ExpectEmpty(store, dir);
}

// A restore is marked on disk while it may leave the store neither empty nor whole: the mark is
// there while events are written and gone once the restore succeeded or was undone. A store that
// opens over the mark (the process died midway: here, a copy of the directory taken midway) is
// reset to pristine, says so in a warning, and takes the restore again.
TEST(RestoreEverything, AStoreThatOpensOverAnUnfinishedRestoreIsResetToPristine) {
  TestDirectory source;
  std::vector<BackupItem> backup = MakeSource(source, 40);
  const std::string mark = "restore-in-progress";
  TestDirectory dir;
  TestDirectory midway;
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "failing" : "succeeding");
    Hooks hooks;
    hooks.restoreBatchSize = 8;
    int marked = 0;
    hooks.restoreFaultHook = [&](RestoreStep step, int64_t restored) {
      if (dir.Exists(mark)) ++marked;
      if (!fails && step == RestoreStep::kEventsWritten && restored == 24) {
        std::filesystem::copy(dir.Path(), midway.Path(), std::filesystem::copy_options::recursive);
      }
      return fails && restored >= 16 ? Error::New("disk on fire") : Error();
    };
    auto opened = testing::Open(dir.Path(), hooks);
    ASSERT_TRUE(opened);
    EXPECT_EQ(testing::Restore(**opened, backup).IsNil(), !fails);
    EXPECT_GT(marked, 0);
    EXPECT_FALSE(dir.Exists(mark));
  }

  ASSERT_TRUE(midway.Exists(mark));
  ASSERT_FALSE(midway.Names("events").empty());
  std::vector<std::string> warnings;
  logging::SetSink([&](std::string_view line) {
    auto record = json::Parse(line);
    if (record && record->Find("level") && record->Find("level")->AsString() == "WARN") {
      warnings.push_back(record->Find("msg")->AsString());
    }
  });
  auto reopened = testing::Open(midway.Path());
  logging::SetSink(nullptr);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_THAT(warnings, ElementsAre("a restore did not finish: the store was reset to pristine, restore it again"));
  EXPECT_FALSE(midway.Exists(mark));
  EXPECT_TRUE(Peer::IsStorePristine(**reopened).value());
  EXPECT_TRUE(midway.Names("events").empty());
  Error err = testing::Restore(**reopened, backup);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(testing::ReadAllEvents(midway.Path()), testing::ReadAllEvents(source.Path()));
  EXPECT_EQ(testing::IntegrityProblems(**reopened), "");
}

// A request that ends mid-stream (its client went away) fails the restore, whether the queue is
// left open or its producer closes it on the way out.
TEST(RestoreEverything, EndedRequestIsAFailureNotAShorterBackup) {
  TestDirectory source;
  std::vector<BackupItem> backup = MakeSource(source, 40);
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "queue closed" : "queue left open");
    TestDirectory dir;
    Hooks hooks;
    hooks.restoreBatchSize = 8;
    auto opened = testing::Open(dir.Path(), hooks);
    ASSERT_TRUE(opened);
    FileSystemStore& store = **opened;
    Context request = Context::WithCancel(Context::Background());
    Channel<BackupItem> queue(1);
    std::thread client([&] {
      for (size_t i = 0; i < 30; ++i) ASSERT_EQ(queue.Send(request, backup[i]), ChannelStatus::kOk);
      request.Cancel();
      if (closed) queue.Close();
    });
    Error err = store.RestoreEverything(request, queue);
    client.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, UnexpectedError)) << err.Message();
    EXPECT_TRUE(Is(err, request.Err())) << err.Message();
    ExpectEmpty(store, dir);
  }
}

// While a restore runs nothing else may read or write; its observers end; afterwards the modes
// are back.
TEST(RestoreEverything, LocksTheStoreDownAndEndsTheObservers) {
  TestDirectory dir;
  auto opened = testing::Open(dir.Path());
  ASSERT_TRUE(opened);
  FileSystemStore& store = **opened;
  auto observer = datastructures::observer::New<ObservedItem>(Context::Background(), 1);
  Peer::AddObserver(store, observer);

  TestDirectory source;
  std::vector<BackupItem> backup = MakeSource(source, 3);
  Channel<BackupItem> queue(1);
  Error err;
  std::thread restore([&] { err = store.RestoreEverything(Context::Background(), queue); });
  ASSERT_EQ(queue.Send(Context::Background(), backup[0]), ChannelStatus::kOk);
  ASSERT_EQ(queue.Send(Context::Background(), backup[1]), ChannelStatus::kOk);  // the first was taken
  EXPECT_EQ(store.MetricsManager().OperationMode().value, "locked");
  EXPECT_TRUE(observer->IsCanceled());
  EXPECT_EQ(Peer::ObserverCount(store), 0u);
  std::vector<event::Candidate> one;
  one.push_back(MakeCandidate("/a", R"({"n":1})"));
  auto write = store.WriteEvents(std::move(one), {});
  ASSERT_FALSE(write);
  EXPECT_TRUE(Is(write.error(), OperationModeConflictsError));
  auto read = Peer::Gatekeeper(store).AcquireReadLock();
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), modules::operationmode::ErrReadingNotPermitted));

  for (size_t i = 2; i < backup.size(); ++i) ASSERT_EQ(queue.Send(Context::Background(), backup[i]), ChannelStatus::kOk);
  queue.Close();
  restore.join();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(store.MetricsManager().OperationMode().value, "read-write");
  EXPECT_EQ(store.MetricsManager().EventCount().value, 3);

  // A restore begun in read-only mode gives back only its own lockdown.
  TestDirectory other;
  auto second = testing::Open(other.Path());
  ASSERT_TRUE(second);
  (*second)->PutIntoReadOnlyMode();
  ASSERT_FALSE(testing::Restore(**second, backup));
  EXPECT_EQ((*second)->MetricsManager().OperationMode().value, "read-only");
  EXPECT_EQ(testing::ReadAllEvents(other.Path()), testing::ReadAllEvents(dir.Path()));
}

}  // namespace
}  // namespace korvala::old::storage
