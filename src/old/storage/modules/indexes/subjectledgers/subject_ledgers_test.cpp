/*
 * Runs SubjectLedgers over an in-memory transaction and checks how entries spread over chunks,
 * when hints spare a listing, and what happens to damaged or vanished chunks. The tests edit the
 * stored files directly to stage damage, and set the failure hook to RefuseListing to tell the two
 * lookups apart: a call that goes by a hint succeeds, one that must list fails. A chunk holds
 * 2,897 entries, the number most of the expected layouts turn on.
 */
#include "old/storage/modules/indexes/subjectledgers/subject_ledgers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "old/storage/datastructures/testutil/memory_transaction.hpp"

namespace korvala::old::storage::modules::indexes::subjectledgers {
namespace {

using shared::IndexEntry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every field follows from the ID, so ranges written in pieces equal the same range written at
// once, which the byte comparison with a reference ledger needs.
std::vector<IndexEntry> Entries(int64_t from, int64_t count) {
  std::vector<IndexEntry> entries;
  for (int64_t id = from; id < from + count; ++id) entries.push_back({id, id, 74 + id});
  return entries;
}

// The chunks of a ledger directory as (file name, entry count).
std::vector<std::pair<std::string, size_t>> Chunks(datastructures::testutil::MemoryTransaction& memory,
                                                   const std::string& directory) {
  std::vector<std::pair<std::string, size_t>> chunks;
  // This lists the directory itself, so the failure hook must not refuse listings while it runs.
  auto listed = datastructures::chunking::GetChunks(memory, directory, ledger::kExtension);
  for (const auto& chunk : *listed) {
    // The count comes from the file's size, 90 bytes of header and 24 an entry: 69,618 bytes give
    // 2,897.
    size_t size = memory.files.at(chunk.path).size();
    chunks.emplace_back(chunk.path.substr(directory.size() + 1), (size - 90) / 24);
  }
  return chunks;
}

// Reads and writes still pass, so a failure under this hook means that a listing was attempted.
Error RefuseListing(std::string_view op, const std::string&) {
  return op == "ReadDir" ? Error::New("listing refused") : Error();
}

class SubjectLedgersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory.dirs.insert("index");
    // Append expects the ledger's directory to exist already.
    memory.dirs.insert(dir);
  }
  datastructures::testutil::MemoryTransaction memory;
  SubjectLedgers ledgers{"index"};
  std::string dir = "index/s";
};

TEST_F(SubjectLedgersTest, ContinuesAChunkItDidNotWriteAndOpensTheNextAtTheLimit) {
  // Written without the object under test, which therefore has no hint and must find the chunk by
  // listing.
  ASSERT_FALSE(ledger::WriteIndexEntries(memory, dir, Entries(0, 2000)));
  // The first 897 entries fill the old chunk to 2,897; the remaining 103 start at ID 2897, which
  // names the new one.
  ASSERT_FALSE(ledgers.Append(memory, dir, Entries(2000, 1000)));
  EXPECT_THAT(Chunks(memory, dir), ElementsAre(std::pair<std::string, size_t>{"0.kvlx", 2897},
                                               std::pair<std::string, size_t>{"2897.kvlx", 103}));
  // Byte for byte what the ledger's own append makes.
  datastructures::testutil::MemoryTransaction reference;
  reference.dirs.insert("index");
  reference.dirs.insert(dir);
  ASSERT_FALSE(ledger::WriteIndexEntries(reference, dir, Entries(0, 3000)));
  EXPECT_EQ(memory.files, reference.files);
}

TEST_F(SubjectLedgersTest, HintedAppendsDoNotListAndSkipAFullChunk) {
  // Exactly one full chunk, so the hint points at a chunk with no room left.
  ASSERT_FALSE(ledgers.Append(memory, dir, Entries(0, 2897)));
  memory.fail = RefuseListing;
  memory.writes.clear();
  // The first round follows the hint to the full chunk and opens 2897.kvlx without a listing; the
  // next two extend that chunk by its new hint.
  for (int64_t id = 2897; id < 2900; ++id) ASSERT_FALSE(ledgers.Append(memory, dir, Entries(id, 1))) << id;
  EXPECT_THAT(memory.writes, ::testing::Each("index/s/2897.kvlx"));  // the full chunk is left alone
  // Listings are still refused, so this read too must go by the hint.
  auto latest = ledgers.LatestEntry(memory, dir);
  ASSERT_TRUE(latest.has_value()) << latest.error().Message();
  EXPECT_EQ((*latest)->EventID(), 2899);

  memory.fail = nullptr;
  EXPECT_THAT(Chunks(memory, dir), ElementsAre(std::pair<std::string, size_t>{"0.kvlx", 2897},
                                               std::pair<std::string, size_t>{"2897.kvlx", 3}));
}

TEST_F(SubjectLedgersTest, AHintedChunkThatWasDiscardedIsFoundMissingAndTheLedgerListed) {
  ASSERT_FALSE(ledgers.Append(memory, dir, Entries(0, 2897)));
  ASSERT_FALSE(ledgers.Append(memory, dir, Entries(2897, 5)));
  memory.files.erase("index/s/2897.kvlx");  // its transaction was discarded

  // The hint still names 2897.kvlx. The read finds it gone, lists the directory and ends at the
  // last entry of 0.kvlx, ID 2896.
  auto latest = ledgers.LatestEntry(memory, dir);
  ASSERT_TRUE(latest.has_value()) << latest.error().Message();
  EXPECT_EQ((*latest)->EventID(), 2896);

  // The read above emptied the hint and stored no other, so this append starts with a listing and
  // does not need its own retry.
  ASSERT_FALSE(ledgers.Append(memory, dir, Entries(2897, 2)));
  EXPECT_THAT(Chunks(memory, dir), ElementsAre(std::pair<std::string, size_t>{"0.kvlx", 2897},
                                               std::pair<std::string, size_t>{"2897.kvlx", 2}));
}

TEST_F(SubjectLedgersTest, EvictedHintsFallBackToListing) {
  // With room for one hint and three ledgers taking turns, a ledger's hint has been pushed out by
  // the time its next append comes.
  SubjectLedgers small("index", 1);
  std::vector<std::string> dirs{"index/a", "index/b", "index/c"};
  for (const auto& d : dirs) memory.dirs.insert(d);
  for (int64_t round = 0; round < 4; ++round) {
    for (size_t i = 0; i < dirs.size(); ++i) {
      // IDs rise within each ledger, as Append requires: the second ledger gets 600 to 1199, then
      // 2600 to 3199. Four rounds make 2,400 entries, which still fit in one chunk.
      ASSERT_FALSE(small.Append(memory, dirs[i], Entries(round * 2000 + static_cast<int64_t>(i) * 600, 600)));
    }
  }
  for (const auto& d : dirs) {
    size_t total = 0;
    for (const auto& [name, n] : Chunks(memory, d)) total += n;
    EXPECT_EQ(total, 2400u) << d;
    EXPECT_EQ(Chunks(memory, d).size(), 1u) << d;
  }
}

TEST_F(SubjectLedgersTest, FailuresLeaveTheChunkAsItWasAndDropTheHints) {
  ASSERT_FALSE(ledgers.Append(memory, dir, Entries(0, 3)));
  std::string good = memory.files.at("index/s/0.kvlx");
  // Byte 100 lies behind the 90-byte header, inside the first entry, so the stored checksum no
  // longer matches.
  memory.files["index/s/0.kvlx"][100] ^= 1;
  memory.writes.clear();
  Error corrupt = ledgers.Append(memory, dir, Entries(3, 1));
  EXPECT_EQ(corrupt.Message(), "failed to validate index file: file checksum does not match");
  EXPECT_THAT(memory.writes, IsEmpty());

  // The hints went with the failure: the next append lists the directory.
  memory.files["index/s/0.kvlx"] = good;
  // The file is whole again, so an append by a surviving hint would succeed; failing on the
  // refused listing proves that none survived.
  memory.fail = RefuseListing;
  EXPECT_EQ(ledgers.Append(memory, dir, Entries(3, 1)).Message(), "failed to find latest chunk: listing refused");
}

TEST_F(SubjectLedgersTest, LatestEntryOfEmptyAndMissingLedgers) {
  // A ledger that does not exist is a success without an entry, just like an existing empty
  // directory.
  EXPECT_EQ(*ledgers.LatestEntry(memory, "index/missing"), std::nullopt);
  EXPECT_EQ(*ledgers.LatestEntry(memory, dir), std::nullopt);

  // A bare header passes the file's validation, so the error has to come from the separate check
  // for entries.
  memory.files["index/s/0.kvlx"] = ledger::indexfile::NewFileHeader();  // no append writes this
  auto empty = ledgers.LatestEntry(memory, dir);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "latest index file \"index/s/0.kvlx\" holds no entry");
}

}  // namespace
}  // namespace korvala::old::storage::modules::indexes::subjectledgers
