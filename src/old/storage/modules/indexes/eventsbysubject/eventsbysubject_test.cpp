/*
 * Tests the per-subject index in two settings. The fixture writes real events through a repository
 * into a test directory and indexes the results, so IDs, entries and file names can be compared
 * with what the repository returned. The other tests feed made-up results into an in-memory
 * transaction, which records writes, exposes file sizes and can be told to fail. In both, the
 * index must be initialized before the first update, and its parent directory must exist before
 * that.
 */
#include "old/storage/modules/indexes/eventsbysubject/eventsbysubject.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "old/crypto/sha256.hpp"
#include "old/fsutil/directory.hpp"
#include "old/storage/datastructures/testutil/memory_transaction.hpp"
#include "old/storage/modules/repositories/eventsrepository/test_items.hpp"
#include "old/transactions/write_through.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage::modules::indexes::eventsbysubject {
namespace {

using repositories::eventsrepository::EventsRepository;
using repositories::eventsrepository::testing::FakeResult;
using repositories::eventsrepository::testing::ItemMaker;
using shared::IndexEntry;
using ::testing::ElementsAre;

// Dereferences without a check, so the text must be a valid subject.
event::Subject S(std::string_view text) { return *event::NewSubject(text); }

// Drains the stream into a vector; the default bounds cover every ID from 0 up. A result that
// carries an error fails the test.
std::vector<IndexEntry> ReadEntries(Index& index, transactions::Transaction& tx, std::string_view subject,
                                    std::string_view order = ordering::Chronological, int64_t lower = 0,
                                    int64_t upper = INT64_MAX) {
  std::vector<IndexEntry> entries;
  auto stream = index.ReadIndexEntries(Context::Background(), tx, S(subject), order, lower, upper);
  while (auto result = stream.Next()) {
    EXPECT_FALSE(result->IsError()) << result->Err().Message();
    entries.push_back(result->Data());
  }
  return entries;
}

std::vector<int64_t> IDs(const std::vector<IndexEntry>& entries) {
  std::vector<int64_t> ids;
  for (const IndexEntry& e : entries) ids.push_back(e.EventID());
  return ids;
}

// The members depend on their order: tx is built on dir's path, so dir must be declared first and
// is destroyed last.
class EventsBySubjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Initialize creates just the index's own directory, so its parent has to be there first.
    dir.MakeDir("indexes");
    ASSERT_FALSE(repo.Initialize(tx));
    ASSERT_FALSE(index.Initialize(tx));
  }

  // Stores one event per subject and indexes the results. Repository and index share tx, and IDs
  // run on from one call to the next within a test.
  std::vector<repositories::eventsrepository::WriteEventsResult> Write(
      std::initializer_list<std::string_view> subjects) {
    std::vector<shared::StoreItem> items;
    for (std::string_view s : subjects) items.push_back(maker.Make(s));
    auto results = repo.WriteEvents(tx, std::move(items));
    EXPECT_TRUE(results.has_value());
    EXPECT_FALSE(index.Update(tx, *results));
    return *results;
  }

  utils::filesystemutils::TestDirectory dir;
  transactions::WriteThrough tx{fsutil::NewDirectory(dir.Path())};
  EventsRepository repo;
  Index index;
  ItemMaker maker;
};

TEST_F(EventsBySubjectTest, PreconditionsFollowEachSubjectsLatestEvent) {
  // The events get the IDs 0, 1 and 2 in this order, so /a holds 0 and 2, and /b holds 1.
  auto results = Write({"/a", "/b", "/a"});

  // For /a, ID 0 is its own but no longer the latest, and ID 1 belongs to /b, so both must be
  // refused. The root counts as pristine although there are events below it, because this index
  // files an event under its exact subject.
  struct Case {
    const char* subject;
    bool pristine;
    std::vector<std::pair<int64_t, bool>> onEventID;
  } cases[] = {
      {"/a", false, {{2, true}, {0, false}, {1, false}}},
      {"/b", false, {{1, true}, {2, false}}},
      {"/c", true, {{0, false}, {2, false}, {-1, false}}},
      {"/", true, {{2, false}}},
  };
  // Takes the index as a parameter so that the same table runs once with hints left by Update and
  // once without them.
  auto check = [&](Index& idx) {
    for (const Case& c : cases) {
      EXPECT_EQ(*idx.IsSubjectPristine(tx, S(c.subject)), c.pristine) << c.subject;
      for (auto [id, expected] : c.onEventID) {
        EXPECT_EQ(*idx.IsSubjectOnEventID(tx, S(c.subject), id), expected) << c.subject << " " << id;
      }
    }
  };
  check(index);
  Index fresh;  // no hints: the same answers from the listing
  check(fresh);

  // Events below /a do not touch /a's ledger.
  Write({"/a/b"});
  EXPECT_TRUE(*index.IsSubjectOnEventID(tx, S("/a"), 2));
  // The fourth event of the test gets ID 3; /a must stay on 2.
  EXPECT_TRUE(*index.IsSubjectOnEventID(tx, S("/a/b"), 3));
  EXPECT_THAT(IDs(ReadEntries(index, tx, "/a")), ElementsAre(0, 2));

  // Compares whole entries, not just IDs, so the stored position of each event is covered too.
  EXPECT_THAT(ReadEntries(index, tx, "/a"), ElementsAre(results[0].Entry(), results[2].Entry()));
}

TEST_F(EventsBySubjectTest, ReadsPassOrderAndBoundsThrough) {
  Write({"/a", "/b", "/a", "/a", "/b", "/a"});  // /a: 0 2 3 5
  EXPECT_THAT(IDs(ReadEntries(index, tx, "/a")), ElementsAre(0, 2, 3, 5));
  EXPECT_THAT(IDs(ReadEntries(index, tx, "/a", ordering::Antichronological)), ElementsAre(5, 3, 2, 0));
  // Both bounds are inclusive and need not be IDs of the subject: 1 to 4 selects 2 and 3 out of 0,
  // 2, 3 and 5.
  EXPECT_THAT(IDs(ReadEntries(index, tx, "/a", ordering::Chronological, 1, 4)), ElementsAre(2, 3));
  EXPECT_THAT(IDs(ReadEntries(index, tx, "/a", ordering::Antichronological, 1, 4)), ElementsAre(3, 2));
  // An unknown order yields an empty stream, not an error, just as a subject without events does.
  EXPECT_TRUE(ReadEntries(index, tx, "/a", "newest").empty());
  EXPECT_TRUE(ReadEntries(index, tx, "/never").empty());
}

TEST_F(EventsBySubjectTest, SubjectDirectoryIsTheHashOfTheSubject) {
  Write({"/books/42"});
  EXPECT_EQ(index.GetSubjectDirectory(S("/books/42")),
            "indexes/events-by-subject/" + crypto::NewSHA256FromString("/books/42").Hex());
  // The parent /books gets no directory here, since the event is filed under its full subject
  // alone.
  EXPECT_THAT(dir.Names("indexes/events-by-subject"), ElementsAre(crypto::NewSHA256FromString("/books/42").Hex()));
  // The chunk file is named after its first event ID, which is 0.
  EXPECT_THAT(dir.Names(index.GetSubjectDirectory(S("/books/42"))), ElementsAre("0.kvlx"));
}

TEST(EventsBySubject, EachSubjectOfABatchIsWrittenOnce) {
  datastructures::testutil::MemoryTransaction memory;
  memory.dirs.insert("indexes");
  Index index;
  ASSERT_FALSE(index.Initialize(memory));
  std::vector<repositories::eventsrepository::WriteEventsResult> batch{
      FakeResult(0, "/a"), FakeResult(1, "/b"), FakeResult(2, "/a"), FakeResult(3, "/a"), FakeResult(4, "/b")};
  ASSERT_FALSE(index.Update(memory, batch));
  // Five events on two subjects make two file writes, since each group goes out in a single
  // append.
  EXPECT_EQ(memory.writes.size(), 2u);
  EXPECT_THAT(IDs(ReadEntries(index, memory, "/a")), ElementsAre(0, 2, 3));
  EXPECT_THAT(IDs(ReadEntries(index, memory, "/b")), ElementsAre(1, 4));
}

// A full chunk holds 2897 entries, so entry 2898 must open a second file.
TEST(EventsBySubject, The2898thEntryOfASubjectStartsAChunkNamedAfterIt) {
  datastructures::testutil::MemoryTransaction memory;
  memory.dirs.insert("indexes");
  Index index;
  ASSERT_FALSE(index.Initialize(memory));
  // Interleaved with another subject, so /a's IDs are not its positions: /a gets the even IDs.
  std::vector<repositories::eventsrepository::WriteEventsResult> batch;
  // 5796 events in turn on both subjects give each of them 2898 entries.
  for (int64_t i = 0; i < 2 * 2898; ++i) batch.push_back(FakeResult(i, i % 2 == 0 ? "/a" : "/b"));
  ASSERT_FALSE(index.Update(memory, batch));

  std::string a = index.GetSubjectDirectory(S("/a"));
  // The 2898th even number, counted from 0, is 5794. Naming the chunk by position would give 2897
  // instead, so the test tells the two apart.
  int64_t id2898 = 2 * 2897;
  // A chunk takes 90 bytes plus 24 per entry: 90 + 2897 * 24 = 69618.
  EXPECT_EQ(memory.files.at(a + "/0.kvlx").size(), 69618u);
  EXPECT_EQ(memory.files.at(a + "/" + std::to_string(id2898) + ".kvlx").size(), 90u + 24);
  EXPECT_TRUE(*index.IsSubjectOnEventID(memory, S("/a"), id2898));
  auto ids = IDs(ReadEntries(index, memory, "/a"));
  ASSERT_EQ(ids.size(), 2898u);
  EXPECT_EQ(ids.back(), id2898);
}

TEST(EventsBySubject, UpdateFailuresNameWhatFailed) {
  datastructures::testutil::MemoryTransaction memory;
  memory.dirs.insert("indexes");
  Index index;
  ASSERT_FALSE(index.Initialize(memory));
  std::string a = index.GetSubjectDirectory(S("/a"));

  // A file at the directory's path makes the directory step fail before anything is appended.
  memory.files[a] = "a file where the subject directory belongs";
  Error notDir = index.Update(memory, std::vector{FakeResult(0, "/a")});
  EXPECT_THAT(notDir.Message(), ::testing::StartsWith("failed to ensure subject directory exists: "));
  memory.files.erase(a);

  // Failing just WriteFile lets the directory step pass, so the error comes from the append and
  // carries the quoted subject.
  memory.fail = [](std::string_view op, const std::string&) {
    return op == "WriteFile" ? Error::New("disk full") : Error();
  };
  Error full = index.Update(memory, std::vector{FakeResult(0, "/a")});
  EXPECT_EQ(full.Message(), "failed to update subject \"/a\": failed to write index file: disk full");
}

}  // namespace
}  // namespace korvala::old::storage::modules::indexes::eventsbysubject
