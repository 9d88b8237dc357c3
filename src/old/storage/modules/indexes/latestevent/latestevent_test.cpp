/*
 * Tests the latest-event index together with the index of the latest event per subject and type,
 * since both are fed from the results of the same repository write. Most tests work on files in a
 * test directory through a write-through transaction, which lets them inspect sizes and paths and
 * plant damaged files. The last one uses an in-memory transaction because it counts writes.
 */
#include "old/storage/modules/indexes/latestevent/latestevent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "old/crypto/sha256.hpp"
#include "old/fsutil/directory.hpp"
#include "old/storage/datastructures/testutil/memory_transaction.hpp"
#include "old/storage/modules/indexes/latesteventoftype/latesteventoftype.hpp"
#include "old/storage/modules/indexes/singleentryfile/single_entry_file.hpp"
#include "old/storage/modules/repositories/eventsrepository/test_items.hpp"
#include "old/transactions/write_through.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage::modules::indexes {
namespace {

using repositories::eventsrepository::EventsRepository;
using repositories::eventsrepository::WriteEventsResult;
using repositories::eventsrepository::testing::FakeResult;
using repositories::eventsrepository::testing::ItemMaker;
using shared::IndexEntry;
using ::testing::StartsWith;

namespace indexfile = singleentryfile::indexfile;

// Both helpers dereference the parse result unchecked, so they may be given valid text only.
event::Subject S(std::string_view text) { return *event::NewSubject(text); }
event::Type T(std::string_view text) { return *event::NewType(text); }

// Well formed as an index file, with ascending IDs and intact checksums; it breaks nothing but the
// rule of at most one entry.
std::string TwoEntryFile() {
  indexfile::File file;
  file.AppendEntry({1, 0, 74});
  file.AppendEntry({2, 0, 400});
  return std::move(file).Bytes();
}

class LatestIndexesTest : public ::testing::Test {
 protected:
  // The "indexes" directory has to be there first: the indexes make their own directory below it
  // and fail without it.
  void SetUp() override {
    dir.MakeDir("indexes");
    ASSERT_FALSE(repo.Initialize(tx));
    ASSERT_FALSE(latest.Initialize(tx));
    ASSERT_FALSE(ofType.Initialize(tx));
  }

  // Stores the items first, because the indexes record the entries that the repository returns.
  // The results go back to the test for comparison.
  std::vector<WriteEventsResult> Write(std::vector<shared::StoreItem> items) {
    auto results = repo.WriteEvents(tx, std::move(items));
    EXPECT_TRUE(results.has_value());
    EXPECT_FALSE(latest.Update(tx, *results));
    EXPECT_FALSE(ofType.Update(tx, *results));
    return *results;
  }

  utils::filesystemutils::TestDirectory dir;
  // Built from the path of dir, so it must stay declared after it: members are initialized in the
  // order of declaration.
  transactions::WriteThrough tx{fsutil::NewDirectory(dir.Path())};
  EventsRepository repo;
  latestevent::Index latest;
  latesteventoftype::Index ofType;
  ItemMaker maker;
};

TEST_F(LatestIndexesTest, FreshStoreHasNoLatestEvent) {
  EXPECT_FALSE(dir.Exists("indexes/latest-event/index.kvlx"));
  EXPECT_EQ(*latest.GetLatestEvent(tx), std::nullopt);
  EXPECT_EQ(*ofType.GetLatestEvent(tx, S("/a"), T("io.a.b")), std::nullopt);
  // Neither Initialize nor an update with an empty batch may create the file.
  EXPECT_FALSE(latest.Update(tx, {}));
  EXPECT_FALSE(dir.Exists("indexes/latest-event/index.kvlx"));
}

TEST_F(LatestIndexesTest, LatestEventIsTheLastOfTheLastBatch) {
  // The ten events take IDs 0 to 9, so the single event of the second batch gets 10.
  auto first = Write(maker.MakeMany(10));
  EXPECT_EQ(*latest.GetLatestEvent(tx), std::optional<IndexEntry>(first.back().Entry()));
  EXPECT_EQ(dir.Get("indexes/latest-event/index.kvlx").size(), 114u);
  // Follows the entry back to the stored event, which shows that it points at the right place and
  // not merely at the right ID.
  EXPECT_EQ(*repo.ReadEvent(tx, **latest.GetLatestEvent(tx)), first.back().item);

  auto second = Write(maker.MakeMany(1, "/b"));
  EXPECT_EQ((*latest.GetLatestEvent(tx))->EventID(), 10);
  // The size is the same after a batch of ten and a batch of one: the file is replaced, not
  // appended to.
  EXPECT_EQ(dir.Get("indexes/latest-event/index.kvlx").size(), 114u);
}

TEST_F(LatestIndexesTest, EachPairOfSubjectAndTypeKeepsItsLastEvent) {
  // IDs start at 3, so the three events are 3, 4 and 5. The first two share a type, and 4 must win
  // over 3; the third has a type to itself.
  ItemMaker from3(3);
  auto results = Write({from3.Make("/a", "io.t.one"), from3.Make("/a", "io.t.one"), from3.Make("/a", "io.t.two")});

  struct Case {
    const char* subject;
    const char* type;
    std::optional<int64_t> id;
  } cases[] = {
      {"/a", "io.t.one", 4},
      {"/a", "io.t.two", 5},
      {"/", "io.t.one", std::nullopt},  // parents are not filed
      {"/b", "io.t.one", std::nullopt},
      {"/a", "io.t.three", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ofType.GetLatestEvent(tx, S(c.subject), T(c.type));
    // A pair without events is a successful nullopt, not an error, so the result must hold a value
    // in every case.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->has_value() ? std::optional<int64_t>((*got)->EventID()) : std::nullopt, c.id)
        << c.subject << " " << c.type;
  }
  // Compares the whole entry, where the table looks at the ID alone.
  EXPECT_EQ(**ofType.GetLatestEvent(tx, S("/a"), T("io.t.one")), results[1].Entry());

  // Subject and type are hashed separately and each digest names one directory level, so slashes
  // in a subject add no levels.
  std::string path = ofType.GetIndexFilePath(S("/a"), T("io.t.one"));
  EXPECT_EQ(path, "indexes/latest-event-of-type/" + crypto::NewSHA256FromString("/a").Hex() + "/" +
                      crypto::NewSHA256FromString("io.t.one").Hex() + "/index.kvlx");
  EXPECT_EQ(dir.Get(path).size(), 114u);
  EXPECT_EQ(dir.Get(ofType.GetIndexFilePath(S("/a"), T("io.t.two"))).size(), 114u);
}

TEST_F(LatestIndexesTest, FilesWithTwoEntriesAreRefusedWhenRead) {
  dir.Put("indexes/latest-event/index.kvlx", TwoEntryFile());
  EXPECT_FALSE(latest.Initialize(tx));  // the one-entry rule is not Initialize's
  auto got = latest.GetLatestEvent(tx);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "failed to parse latest event index file \"indexes/latest-event/index.kvlx\": "
            "index file contains 2 entries, but it should contain at most one");

  // Update writes without reading the old file, so the broken latest-event file planted above does
  // not get in the way. The write also creates the pair's file, which is then overwritten with the
  // bad one.
  Write({maker.Make("/a")});
  std::string path = ofType.GetIndexFilePath(S("/a"), T(repositories::eventsrepository::testing::kTestType));
  dir.Put(path, TwoEntryFile());
  auto pair = ofType.GetLatestEvent(tx, S("/a"), T(repositories::eventsrepository::testing::kTestType));
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().Message(),
            "index file \"" + path + "\" is invalid: index file contains 2 entries, but it should contain at most one");
}

TEST_F(LatestIndexesTest, AHeaderWithoutEntryMeansNoEvent) {
  // An existing file that has no entries must read like a missing one.
  dir.Put("indexes/latest-event/index.kvlx", indexfile::NewFileHeader());
  EXPECT_EQ(*latest.GetLatestEvent(tx), std::nullopt);
}

TEST(LatestEventIndex, InitializeChecksWhatIsAtTheFilesPath) {
  struct Case {
    const char* name;
    // Puts something, or nothing, at the path of the index file before Initialize looks at it.
    std::function<void(utils::filesystemutils::TestDirectory&)> lay;
    std::string message;  // "" for success
  } cases[] = {
      {"nothing", [](auto&) {}, ""},
      {"a directory", [](auto& d) { d.MakeDir("indexes/latest-event/index.kvlx"); },
       "a directory exists at \"indexes/latest-event/index.kvlx\", but it should be a file"},
      {"a corrupt file",
       [](auto& d) {
         std::string bytes = singleentryfile::NewFile({0, 0, 74});
         // Flips one bit inside the 114 bytes. The length stays right, so it is the checksum that
         // has to catch it.
         bytes[100] ^= 1;
         d.Put("indexes/latest-event/index.kvlx", bytes);
       },
       "index \"indexes/latest-event/index.kvlx\" is corrupt: file checksum does not match"},
      {"a short file", [](auto& d) { d.Put("indexes/latest-event/index.kvlx", "kvla"); },
       "index \"indexes/latest-event/index.kvlx\" is corrupt: file header is incomplete"},
  };
  for (const Case& c : cases) {
    utils::filesystemutils::TestDirectory dir;
    transactions::WriteThrough tx{fsutil::NewDirectory(dir.Path())};
    dir.MakeDir("indexes");
    // Made by hand so that a case can place its file there; Initialize must accept a directory
    // that already exists.
    dir.MakeDir("indexes/latest-event");
    c.lay(dir);
    // Each case gets a new index and directory. A successful Initialize has an empty message,
    // which lets one comparison serve both outcomes.
    EXPECT_EQ(latestevent::Index().Initialize(tx).Message(), c.message) << c.name;
  }

  utils::filesystemutils::TestDirectory bare;  // no "indexes"
  transactions::WriteThrough bareTx{fsutil::NewDirectory(bare.Path())};
  // The rest of the message comes from the failed directory operation, so the test fixes the
  // beginning only.
  EXPECT_THAT(latestevent::Index().Initialize(bareTx).Message(),
              StartsWith("failed to create index directory \"indexes/latest-event\": "));
}

TEST(LatestEventOfTypeIndex, EachPairIsWrittenOncePerBatch) {
  datastructures::testutil::MemoryTransaction memory;
  memory.dirs.insert("indexes");
  latesteventoftype::Index index;
  ASSERT_FALSE(index.Initialize(memory));
  std::vector<WriteEventsResult> batch;
  // Odd IDs go to /a and even ones to /b, which makes two pairs. Their last events are 99 and 98.
  for (int64_t id = 0; id < 100; ++id) batch.push_back(FakeResult(id, id % 2 ? "/a" : "/b"));
  ASSERT_FALSE(index.Update(memory, batch));
  // One write per pair and not one per event, which would make 100.
  EXPECT_EQ(memory.writes.size(), 2u);
  EXPECT_EQ((*index.GetLatestEvent(memory, S("/a"), T(repositories::eventsrepository::testing::kTestType)))->EventID(),
            99);
  EXPECT_EQ((*index.GetLatestEvent(memory, S("/b"), T(repositories::eventsrepository::testing::kTestType)))->EventID(),
            98);
}

}  // namespace
}  // namespace korvala::old::storage::modules::indexes
