/*
 * Runs backups on stores in temporary directories and checks what comes out of the stream: schemas
 * before events, the state of one snapshot whatever is written meanwhile, and an error item at the
 * end when reading fails or is refused. The producer runs only a little ahead of its consumer,
 * which lets a test receive one item, change the store and then look at the rest. The backup as
 * lines is checked against the backup as items by rendering both into the same text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "old/serializationutils/ndjson/ndjson.hpp"
#include "old/storage/backup_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage {
namespace {

using ::testing::ElementsAre;
using testing::MakeCandidate;
using utils::filesystemutils::TestDirectory;
using Peer = FileSystemStoreTestPeer;

// The complete message, because the tests compare it for equality.
constexpr std::string_view kReadingRefused =
    "the current operation mode conflicts with the given request: reading is not permitted at this time";

// The payload has a numeric n, so it satisfies kNeedsN as well as kObjectSchema.
std::vector<event::Candidate> Batch(std::initializer_list<std::pair<std::string_view, std::string_view>> events) {
  std::vector<event::Candidate> batch;
  for (auto [subject, type] : events) batch.push_back(MakeCandidate(subject, R"({"n":1})", type));
  return batch;
}

std::vector<std::string> Types(const std::vector<BackupItem>& items) {
  std::vector<std::string> types;
  for (const BackupItem& item : items) types.push_back(item.type);
  return types;
}

// The stream has no end marker; an empty store simply closes the queue.
TEST(BackupEverything, EmptyStoreGivesAnEmptyStream) {
  TestDirectory dir;
  auto store = testing::Open(dir.Path());
  ASSERT_TRUE(store);
  EXPECT_TRUE(testing::DrainBackup(**store).empty());
  EXPECT_EQ((*store)->MetricsManager().OperationMode().value, "read-write");
}

// Types with events come in key order, then the types with only a schema in file-name order; a type
// without a schema gives no item; the events follow in ID order as stored.
TEST(BackupEverything, SchemasFirstThenEveryEventInIDOrder) {
  TestDirectory dir;
  auto opened = testing::Open(dir.Path());
  ASSERT_TRUE(opened);
  FileSystemStore& store = **opened;
  // The schemas go in as zeta, alpha, only-schema, also-only. Both pairs are the reverse of what
  // is expected below, so insertion order cannot pass for the right result.
  testing::PutSchema(store, "io.korvala.test.zeta", testing::kNeedsN);
  testing::PutSchema(store, "io.korvala.test.alpha", testing::kObjectSchema);
  testing::PutSchema(store, "io.korvala.test.only-schema", testing::kObjectSchema);
  testing::PutSchema(store, "io.korvala.test.also-only", testing::kObjectSchema);
  // The type "none" has an event but no schema. Of the three types with events two give a schema
  // item, and the two types without events make it four.
  ASSERT_TRUE(store.WriteEvents(Batch({{"/b", "io.korvala.test.zeta"}, {"/a/1", "io.korvala.test.none"}}), {}));
  ASSERT_TRUE(store.WriteEvents(Batch({{"/a", "io.korvala.test.alpha"}, {"/b", "io.korvala.test.zeta"}}), {}));

  std::vector<BackupItem> items = testing::DrainBackup(store);
  ASSERT_THAT(Types(items), ElementsAre("schema", "schema", "schema", "schema", "event", "event", "event", "event"));
  std::vector<EventSchema> schemas;
  for (size_t i = 0; i < 4; ++i) schemas.push_back(std::get<EventSchema>(items[i].payload));
  EXPECT_THAT(schemas, ElementsAre(EventSchema{testing::Type("io.korvala.test.alpha"), std::string(testing::kObjectSchema)},
                                   EventSchema{testing::Type("io.korvala.test.zeta"), std::string(testing::kNeedsN)},
                                   EventSchema{testing::Type("io.korvala.test.also-only"), std::string(testing::kObjectSchema)},
                                   EventSchema{testing::Type("io.korvala.test.only-schema"), std::string(testing::kObjectSchema)}));
  std::vector<shared::StoreItem> events;
  for (size_t i = 4; i < items.size(); ++i) events.push_back(std::get<shared::StoreItem>(items[i].payload));
  // Compares whole items, hashes included, with what the events files hold.
  EXPECT_EQ(events, testing::ReadAllEvents(dir.Path()));
}

// A backup holds nobody off: the mode stays read-write, writes and the exclusive lock go on, and
// what they write is not part of it. A permanent mode stays what it is.
TEST(BackupEverything, WritesGoOnWhileItRunsAndAreNotPartOfIt) {
  TestDirectory dir;
  auto opened = testing::Open(dir.Path());
  ASSERT_TRUE(opened);
  FileSystemStore& store = **opened;
  // Five events exist when the backup below fixes its snapshot.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.WriteEvents(Batch({{"/a", testing::kType}}), {}));

  {
    Context ctx = Context::Background();
    Queue<BackupItem> backup = store.BackupEverything(ctx);
    ASSERT_TRUE(backup.Receive(ctx));  // the producer is under way, and more is to come
    EXPECT_EQ(store.MetricsManager().OperationMode().value, "read-write");
    auto written = store.WriteEvents(Batch({{"/a", testing::kType}}), {});
    ASSERT_TRUE(written) << written.error().Message();
    // The value is the function that releases the lock; it is called right after the check, so the
    // lock is not kept while the backup is drained.
    auto write = Peer::Gatekeeper(store).TryAcquireWriteLock();
    ASSERT_TRUE(write && *write) << "the exclusive side is free";
    (**write)();
    size_t rest = 0;
    while (backup.Receive(ctx)) ++rest;
    // Five events in the snapshot less the one already received; the sixth, written meanwhile,
    // must not appear.
    EXPECT_EQ(rest, 4u);
  }
  EXPECT_EQ(store.MetricsManager().OperationMode().value, "read-write");
  // The seventh event, after five at the start and one during the backup. A new backup takes a new
  // snapshot, so both drains below give 7.
  ASSERT_TRUE(store.WriteEvents(Batch({{"/a", testing::kType}}), {}));

  // A permanent mode stays.
  EXPECT_EQ(testing::DrainBackup(store).size(), 7u);
  EXPECT_EQ(store.MetricsManager().OperationMode().value, "read-write");
  // Reading stays allowed in this mode, so the backup is still complete.
  store.PutIntoReadOnlyMode();
  EXPECT_EQ(testing::DrainBackup(store).size(), 7u);
  EXPECT_EQ(store.MetricsManager().OperationMode().value, "read-only");
}

// A restore's lockdown closes the read gate: a backup then streams an error instead of whatever
// the restore has written or removed so far.
TEST(BackupEverything, RefusesToReadDuringALockdown) {
  TestDirectory dir;
  auto opened = testing::Open(dir.Path());
  ASSERT_TRUE(opened);
  FileSystemStore& store = **opened;
  // Enough events that the second backup below is still under way when its lockdown begins: one is
  // received, one may be queued and one may be waiting to be sent, which leaves at least seven of
  // the ten.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.WriteEvents(Batch({{"/a", testing::kType}}), {}));
  auto& gatekeeper = Peer::Gatekeeper(store);

  {
    // Held only for this block, so that the second backup can start normally.
    concurrency::ScopedRelease lockdown(gatekeeper.EnterTemporaryLockdownMode());
    std::vector<BackupItem> items = testing::DrainBackup(store);
    // The mode is checked for each element before it is sent, and an error element ends the
    // stream, so the refusal comes alone.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].type, "error");
    EXPECT_EQ(std::get<std::string>(items[0].payload), kReadingRefused);
  }

  Context ctx = Context::Background();
  Queue<BackupItem> backup = store.BackupEverything(ctx);
  ASSERT_TRUE(backup.Receive(ctx));
  // This lockdown starts in mid-stream, after the snapshot was taken, so a check made only at the
  // start would miss it.
  concurrency::ScopedRelease lockdown(gatekeeper.EnterTemporaryLockdownMode());
  std::vector<BackupItem> rest;
  while (auto item = backup.Receive(ctx)) rest.push_back(std::move(*item));
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().type, "error");
  EXPECT_EQ(std::get<std::string>(rest.back().payload), kReadingRefused);
  // The item in the queue and the one in the producer's hands went out before the lockdown.
  EXPECT_LE(rest.size(), 3u);
}

TEST(BackupEverything, ReadFailureEndsTheStreamWithAnErrorItem) {
  TestDirectory dir;
  auto opened = testing::Open(dir.Path());
  ASSERT_TRUE(opened);
  FileSystemStore& store = **opened;
  ASSERT_TRUE(store.WriteEvents(Batch({{"/a", testing::kType}, {"/b", testing::kType}}), {}));
  // Replaces the file holding both events while the store is open, so the failure arises in
  // reading and not in opening.
  dir.Put("events/0.kvla", "kvla\r\ntorn");

  std::vector<BackupItem> items = testing::DrainBackup(store);
  // No schema is registered and no event of the damaged file is handed over, so nothing comes
  // before the error.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].type, "error");
  EXPECT_THAT(std::get<std::string>(items[0].payload), ::testing::HasSubstr("file"));
  EXPECT_EQ(store.MetricsManager().OperationMode().value, "read-write");
}

// The backup with its events as stored lines: the same schemas, events and ending as the items,
// also when a file in the middle fails, and a write meanwhile is not part of it.
TEST(BackupEverythingAsLines, TheSameBackupAsTheItemsEvenWhenAFileFails) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "a broken file" : "whole");
    TestDirectory dir;
    auto opened = testing::Open(dir.Path());
    ASSERT_TRUE(opened);
    FileSystemStore& store = **opened;
    // The call returns an Error, which is false on success. The type gets no events, so its schema
    // comes from the backup's second pass.
    ASSERT_FALSE(store.RegisterEventSchema(testing::Type("io.korvala.test.only-a-schema"), R"({"type":"object"})"));
    // The padding alone is 4 * 100 * 500 = 200000 bytes, over three times kLinesBatch, so the
    // lines are more than one run is meant to hold.
    for (int batch = 0; batch < 4; ++batch) {
      std::vector<event::Candidate> candidates;
      for (int i = 0; i < 100; ++i) {
        candidates.push_back(MakeCandidate("/s/" + std::to_string(i % 3), R"({"pad":")" + std::string(500, 'p') + R"("})"));
      }
      ASSERT_TRUE(store.WriteEvents(std::move(candidates), {}));
    }
    auto files = std::filesystem::directory_iterator(dir.Path() + "/events");
    // Three files at least, so that the second has one before it and one after it. Counting uses
    // up the iterator, which is why the directory is listed anew below.
    ASSERT_GE(std::distance(files, std::filesystem::directory_iterator()), 3);
    std::string middle;
    if (broken) {
      // The second events file, named after its first event.
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(dir.Path() + "/events")) {
        names.push_back(entry.path().filename().string());
      }
      // A directory listing has no fixed order, and as text "1000" would sort before "200". stoll
      // reads the leading number and stops at the extension.
      std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return std::stoll(a) < std::stoll(b); });
      middle = "events/" + names[1];
      std::string file = dir.Get(middle);
      // Flips one bit and leaves the length as it was, so the damage is left for the checksum to
      // find.
      file[file.size() - 5] ^= 0x01;
      dir.Put(middle, file);
    }

    // The expected text comes from the item backup and must be complete before the write to
    // "/during" below, or it would contain that event.
    std::string want;
    for (BackupItem& item : testing::DrainBackup(store)) {
      if (auto* stored = std::get_if<shared::StoreItem>(&item.payload)) {
        want += *serializationutils::ndjson::MarshalItem(*stored);
      } else if (auto* schema = std::get_if<EventSchema>(&item.payload)) {
        want += "schema " + schema->eventType.String() + " " + schema->schema + "\n";
      } else {
        want += item.type + " " + std::get<std::string>(item.payload) + "\n";
      }
    }
    std::string got;
    // The timeout keeps the test from hanging should the queue never close.
    Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
    {
      auto queue = store.BackupEverythingAsLines(ctx);
      // The snapshot was fixed before BackupEverythingAsLines returned, so this event must be
      // missing from the text.
      EXPECT_TRUE(store.WriteEvents({MakeCandidate("/during")}, {})) << "a write was refused during the backup";
      BackupLines element;
      while (queue.Receive(ctx, element) == ChannelStatus::kOk) {
        // An element carries either lines or an item; with an item, nothing is added here.
        got += element.lines;
        if (!element.item) continue;
        if (auto* schema = std::get_if<EventSchema>(&element.item->payload)) {
          got += "schema " + schema->eventType.String() + " " + schema->schema + "\n";
        } else {
          got += element.item->type + " " + std::get<std::string>(element.item->payload) + "\n";
        }
      }
    }
    // Compared inside EXPECT_TRUE so that a failure prints the first 300 characters of each text
    // instead of all of it.
    EXPECT_TRUE(got == want) << got.substr(0, 300) << "\n--- want ---\n" << want.substr(0, 300);
    EXPECT_TRUE(want.starts_with("schema io.korvala.test.only-a-schema"));
    // Guards against both streams agreeing on the wrong ending: an error must be there exactly
    // when a file was damaged.
    EXPECT_EQ(want.find("error ") != std::string::npos, broken);
    if (broken) {
      EXPECT_NE(want.find("checksum"), std::string::npos);
      EXPECT_NE(want.find(R"({"event":)"), std::string::npos) << "the files before the broken one";
    }
    EXPECT_EQ(store.MetricsManager().OperationMode().value, "read-write");
  }
}

}  // namespace
}  // namespace korvala::old::storage
