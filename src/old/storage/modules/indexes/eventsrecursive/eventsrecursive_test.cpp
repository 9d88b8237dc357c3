/*
 * Tests that an event shows up under its subject and every parent, and nowhere else. One test goes
 * through a real repository and directory, to check that the entries lead back to the stored
 * events; the others pass made-up results to an in-memory transaction, where writes can be
 * counted, file sizes measured and failures injected. Each of them needs the parent directory and
 * a successful Initialize before it updates the index.
 */
#include "old/storage/modules/indexes/eventsrecursive/eventsrecursive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "old/crypto/sha256.hpp"
#include "old/fsutil/directory.hpp"
#include "old/storage/datastructures/testutil/memory_transaction.hpp"
#include "old/storage/modules/repositories/eventsrepository/test_items.hpp"
#include "old/transactions/write_through.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage::modules::indexes::eventsrecursive {
namespace {

using repositories::eventsrepository::EventsRepository;
using repositories::eventsrepository::WriteEventsResult;
using repositories::eventsrepository::testing::FakeResult;
using repositories::eventsrepository::testing::ItemMaker;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The text must be a valid subject, because the result is dereferenced unchecked.
event::Subject S(std::string_view text) { return *event::NewSubject(text); }

// Reads the stream to its end and keeps the IDs in the order they arrive, so callers can check the
// order as well as the content.
std::vector<int64_t> ReadIDs(Index& index, transactions::Transaction& tx, std::string_view subject,
                             std::string_view order = ordering::Chronological, int64_t lower = 0,
                             int64_t upper = INT64_MAX) {
  std::vector<int64_t> ids;
  auto stream = index.ReadIndexEntries(Context::Background(), tx, S(subject), order, lower, upper);
  while (auto result = stream.Next()) {
    EXPECT_FALSE(result->IsError()) << result->Err().Message();
    ids.push_back(result->Data().EventID());
  }
  return ids;
}

TEST(EventsRecursive, EventsAreListedUnderTheirSubjectAndEveryParent) {
  utils::filesystemutils::TestDirectory dir;
  transactions::WriteThrough tx{fsutil::NewDirectory(dir.Path())};
  dir.MakeDir("indexes");
  EventsRepository repo;
  Index index;
  ASSERT_FALSE(repo.Initialize(tx));
  ASSERT_FALSE(index.Initialize(tx));

  ItemMaker maker;
  std::vector<shared::StoreItem> items;
  // The position in this list is the event ID: /a/b gets 0 and /a/b/c gets 5. /ab and /a-b share a
  // text prefix with /a without lying below it.
  for (auto s : {"/a/b", "/ab", "/a-b", "/", "/a", "/a/b/c"}) items.push_back(maker.Make(s));
  // items is passed as a copy because items[5] is compared with the stored event at the end.
  auto results = repo.WriteEvents(tx, items);
  ASSERT_TRUE(results.has_value());
  ASSERT_FALSE(index.Update(tx, *results));

  struct Case {
    const char* subject;
    std::vector<int64_t> ids;
  } cases[] = {
      {"/", {0, 1, 2, 3, 4, 5}}, {"/a", {0, 4, 5}},  // neither /ab nor /a-b lies below /a
      {"/a/b", {0, 5}},          {"/a/b/c", {5}},   {"/a/b/c/d", {}}, {"/ab", {1}}, {"/a-b", {2}}, {"/b", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadIDs(index, tx, c.subject), c.ids) << c.subject;
  // The lower bound 1 drops event 0 from the 0, 4, 5 of /a, and the rest comes back newest first.
  EXPECT_THAT(ReadIDs(index, tx, "/a", ordering::Antichronological, 1, 5), ElementsAre(5, 4));

  // One directory per subject that has an event at or below it; "/" itself is one of them.
  EXPECT_EQ(dir.Names("indexes/events-by-subject-recursive").size(), 6u);
  EXPECT_EQ(index.GetSubjectDirectory(S("/")),
            "indexes/events-by-subject-recursive/" + crypto::NewSHA256FromString("/").Hex());

  // The entries point where the repository put the events.
  auto stream = index.ReadIndexEntries(Context::Background(), tx, S("/a/b/c"), ordering::Chronological, 0, 10);
  auto only = stream.Next();
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->Data(), (*results)[5].Entry());
  // Following the entry into the repository must give back the very item that was written.
  EXPECT_EQ(*repo.ReadEvent(tx, only->Data()), items[5]);
}

TEST(EventsRecursive, AnEventOnTheRootIsFiledOnlyThere) {
  datastructures::testutil::MemoryTransaction memory;
  memory.dirs.insert("indexes");
  Index index;
  ASSERT_FALSE(index.Initialize(memory));
  ASSERT_FALSE(index.Update(memory, std::vector{FakeResult(0, "/")}));
  // The root is its own topmost subject, so its ledger is written once and no other ledger
  // appears.
  EXPECT_THAT(memory.writes, ElementsAre(index.GetSubjectDirectory(S("/")) + "/0.kvlx"));
}

TEST(EventsRecursive, EachLedgerOfABatchIsWrittenOnceInIDOrder) {
  datastructures::testutil::MemoryTransaction memory;
  memory.dirs.insert("indexes");
  Index index;
  ASSERT_FALSE(index.Initialize(memory));
  // The IDs start at 7: the index takes them as given and does not expect a ledger to begin at 0.
  ASSERT_FALSE(index.Update(memory, std::vector{FakeResult(7, "/a/x"), FakeResult(8, "/a/y")}));

  // Counting per path shows a ledger written twice, which a plain total could hide.
  std::map<std::string, int> writesPerPath;
  for (const std::string& path : memory.writes) ++writesPerPath[path];
  EXPECT_EQ(writesPerPath.size(), 4u);  // /, /a, /a/x, /a/y
  for (const auto& [path, n] : writesPerPath) EXPECT_EQ(n, 1) << path;
  EXPECT_THAT(ReadIDs(index, memory, "/"), ElementsAre(7, 8));
  EXPECT_THAT(ReadIDs(index, memory, "/a"), ElementsAre(7, 8));
  EXPECT_THAT(ReadIDs(index, memory, "/a/x"), ElementsAre(7));
}

// The root receives every event, so here IDs equal positions and chunks start at multiples of
// 2897.
TEST(EventsRecursive, RootLedgerGrowsAChunkEvery2897EventsAcrossBatches) {
  datastructures::testutil::MemoryTransaction memory;
  memory.dirs.insert("indexes");
  Index index;
  ASSERT_FALSE(index.Initialize(memory));
  int64_t id = 0;
  // The batch of 897 ends exactly on the chunk border, the next event opens chunk 2897, and the
  // last batch crosses a border: 2895 of its events fill that chunk and one starts chunk 5794.
  for (int64_t size : {1000, 1000, 897, 1, 1, 2896}) {  // 2897 fill the first chunk exactly
    std::vector<WriteEventsResult> batch;
    // Every third event goes to /x and the others to /y/z, so the root's ledger has to merge both
    // in ID order.
    for (int64_t i = 0; i < size; ++i, ++id) batch.push_back(FakeResult(id, id % 3 == 0 ? "/x" : "/y/z"));
    ASSERT_FALSE(index.Update(memory, batch));
  }
  std::string root = index.GetSubjectDirectory(S("/"));
  EXPECT_EQ(memory.files.at(root + "/0.kvlx").size(), 69618u);
  EXPECT_EQ(memory.files.at(root + "/2897.kvlx").size(), 69618u);
  // The 5795th event is alone in its chunk: 90 bytes plus one entry of 24.
  EXPECT_EQ(memory.files.at(root + "/5794.kvlx").size(), 90u + 24);
  EXPECT_EQ(ReadIDs(index, memory, "/").size(), static_cast<size_t>(id));
  // These bounds span the border between the first two chunks, so a read must pass from one file
  // to the next without a gap.
  EXPECT_THAT(ReadIDs(index, memory, "/", ordering::Chronological, 2896, 2898), ElementsAre(2896, 2897, 2898));
}

TEST(EventsRecursive, FailuresComeUnwrapped) {
  datastructures::testutil::MemoryTransaction memory;
  Index index;
  Error noParent = index.Initialize(memory);  // "indexes" is missing
  EXPECT_THAT(noParent.Message(),
              ::testing::StartsWith("failed to create index directory \"indexes/events-by-subject-recursive\": "));

  memory.dirs.insert("indexes");
  ASSERT_FALSE(index.Initialize(memory));
  // Directory operations still succeed, so the failure comes from appending to the ledger.
  memory.fail = [](std::string_view op, const std::string&) {
    return op == "WriteFile" ? Error::New("disk full") : Error();
  };
  // The message is the ledger's own, with no subject or index name put in front.
  EXPECT_EQ(index.Update(memory, std::vector{FakeResult(0, "/a")}).Message(), "failed to write index file: disk full");
  // The failed write left no entries behind, and the root still reads as empty without an error.
  EXPECT_THAT(ReadIDs(index, memory, "/"), IsEmpty());
}

}  // namespace
}  // namespace korvala::old::storage::modules::indexes::eventsrecursive
