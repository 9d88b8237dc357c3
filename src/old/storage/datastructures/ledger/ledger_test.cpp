/*
 * Exercises ledgers end to end, from chunk names and chunk lookup up to range reads, appends,
 * failures and cancellation. Most tests write entries with WriteIndexEntries into a
 * MemoryTransaction, then either decode the resulting files directly or drain a read stream and
 * compare the IDs. The transaction's fail hook serves two purposes: it injects errors into chosen
 * operations, and it records which files are opened. The last test repeats the basic path on a
 * real directory.
 */
#include "old/storage/datastructures/ledger/ledger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>

#include "old/storage/datastructures/testutil/memory_transaction.hpp"
#include "old/transactions/write_through.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage::datastructures::ledger {
namespace {

using testutil::MemoryTransaction;

// Derives the other two fields from the ID, so that entries differ in every field once IDs pass
// 100: ID 250 gives earliest ID 200 and offset 324.
std::vector<IndexEntry> EntriesWithIDs(const std::vector<int64_t>& ids) {
  std::vector<IndexEntry> out;
  for (int64_t id : ids) out.push_back({id, id / 100 * 100, 74 + id});
  return out;
}

// Makes count entries from first, step apart: Range(0, 3, 2) has the IDs 0, 2 and 4.
std::vector<IndexEntry> Range(int64_t first, int64_t count, int64_t step = 1) {
  std::vector<int64_t> ids;
  for (int64_t i = 0; i < count; ++i) ids.push_back(first + i * step);
  return EntriesWithIDs(ids);
}

struct Drained {
  std::vector<int64_t> ids;
  Error err;  // the last result, when it was an error
};

// Reads the stream to its end and also checks a rule for each test that uses it: once an error has
// arrived, neither data nor a second error may follow.
Drained Drain(stream::Stream<ReadIndexEntriesResult> s) {
  Drained out;
  Context ctx = Context::Background();
  while (auto r = s.Receive(ctx)) {
    if (r->IsError()) {
      EXPECT_TRUE(out.err.IsNil()) << "a result after an error";
      out.err = r->Err();
      continue;
    }
    EXPECT_TRUE(out.err.IsNil()) << "a result after an error";
    out.ids.push_back(r->Data().EventID());
  }
  return out;
}

Drained ReadAll(MemoryTransaction& tx, std::string_view dir, std::string_view order, int64_t from, int64_t to) {
  return Drain(ReadIndexEntries(Context::Background(), tx, dir, order, from, to));
}

// Fails the test if the file is absent or does not validate, so callers can go straight to its
// entries. A missing path still yields a File, because the expectations here do not stop the test.
indexfile::File Decoded(MemoryTransaction& tx, const std::string& path) {
  EXPECT_TRUE(tx.files.contains(path)) << path;
  indexfile::File f(tx.files[path]);
  EXPECT_TRUE(f.Validate(indexfile::CurrentVersion).IsNil()) << path;
  return f;
}

// The name must be a whole decimal int64 with at most one sign, followed by exactly the given
// extension. Leading zeros and a directory part are accepted, while a value one above INT64_MAX is
// refused rather than wrapped.
TEST(Chunking, ParseEarliestID) {
  struct Case {
    std::string_view name;
    std::optional<int64_t> want;
  } cases[] = {
      {"2898.kvlx", 2898},
      {"0.kvlx", 0},
      {"+7.kvlx", 7},
      {"-7.kvlx", -7},
      {"007.kvlx", 7},
      {"9223372036854775807.kvlx", INT64_MAX},
      {"9223372036854775808.kvlx", std::nullopt},
      {"+-7.kvlx", std::nullopt},
      {"+.kvlx", std::nullopt},
      {".kvlx", std::nullopt},
      {"12.KVLX", std::nullopt},
      {"12.kvla", std::nullopt},
      {"12.kvlx.tmp", std::nullopt},
      {"12", std::nullopt},
      {"1 2.kvlx", std::nullopt},
      {" 12.kvlx", std::nullopt},
      {"0x1f.kvlx", std::nullopt},
      {"1.5.kvlx", std::nullopt},
      {"dir/12.kvlx", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(chunking::ParseEarliestID(c.name, ".kvlx"), c.want) << c.name;
}

TEST(Chunking, GetChunksListsMatchingFilesInNumericOrder) {
  MemoryTransaction tx;
  tx.dirs.insert("ledger");
  tx.dirs.insert("ledger/5.kvlx");  // a directory is no chunk
  for (const char* name : {"0.kvlx", "2897.kvlx", "10.kvla", "notes.txt"}) tx.files[std::string("ledger/") + name] = "";
  auto chunks = chunking::GetChunks(tx, "ledger", ".kvlx");
  ASSERT_TRUE(chunks) << chunks.error().Message();
  EXPECT_EQ(*chunks, (chunking::Chunks{{"ledger/0.kvlx", 0}, {"ledger/2897.kvlx", 2897}}));

  // As text "12.kvlx" sorts before "3.kvlx"; the result must follow the numbers instead, since the
  // latest chunk and the range lookup depend on ID order.
  MemoryTransaction numeric;
  numeric.dirs.insert("d");
  numeric.files["d/12.kvlx"] = numeric.files["d/3.kvlx"] = "";
  auto sorted = chunking::GetChunks(numeric, "d", ".kvlx");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, (chunking::Chunks{{"d/3.kvlx", 3}, {"d/12.kvlx", 12}}));

  // A directory that does not exist counts as an empty ledger, not as an error, for both the
  // listing and the search for the latest chunk.
  auto missing = chunking::GetChunks(tx, "nowhere", ".kvlx");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_TRUE(missing->empty());
  auto latest = chunking::FindLatestChunk(tx, "nowhere", ".kvlx");
  ASSERT_TRUE(latest);
  EXPECT_FALSE(latest->found);
  EXPECT_EQ(latest->path, "");

  latest = chunking::FindLatestChunk(tx, "ledger", ".kvlx");
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->found);
  EXPECT_EQ(latest->path, "ledger/2897.kvlx");
  EXPECT_EQ(latest->earliestEventID, 2897);

  Error denied = Error::New("permission denied");
  // The hook gets the operation's name and its path; a non-nil error makes that operation fail,
  // and an empty Error lets it through.
  tx.fail = [&](std::string_view op, const std::string&) { return op == "ReadDir" ? denied : Error(); };
  auto failed = chunking::GetChunks(tx, "ledger", ".kvlx");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(denied));
}

// A chunk covers the IDs from its own first ID up to the one before the next chunk's. ID 2896 is
// thus in the chunk starting at 0 and 2897 in the next one, and an ID below the first start is in
// none.
TEST(Chunking, FindChunkContainingEventID) {
  chunking::Chunks three{{"a", 0}, {"b", 2897}, {"c", 5794}};
  chunking::Chunks late{{"a", 5}, {"b", 10}};
  struct Case {
    const chunking::Chunks* chunks;
    int64_t id;
    std::optional<size_t> want;
  } cases[] = {
      {&three, 0, 0},      {&three, 2896, 0},   {&three, 2897, 1},      {&three, 5793, 1},
      {&three, 5794, 2},   {&three, 9999, 2},   {&three, INT64_MAX - 1, 2}, {&three, -1, std::nullopt},
      {&three, INT64_MAX, std::nullopt},  // the last chunk ends before the largest int64
      {&late, 3, std::nullopt}, {&late, 5, 0},  {&late, 9, 0},          {&late, 10, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(chunking::FindChunkContainingEventID(*c.chunks, c.id), c.want) << c.id;
  EXPECT_EQ(chunking::FindChunkContainingEventID({}, 0), std::nullopt);
  // Many chunks: every start and the ID before it land in the right one.
  chunking::Chunks many;
  // Starts are 3, 13, 23 and so on. ID 13 must land in chunk 1 and ID 12 in chunk 0, while ID 2
  // comes before all chunks.
  for (int64_t i = 0; i < 1000; ++i) many.push_back({"", i * 10 + 3});
  for (int64_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(chunking::FindChunkContainingEventID(many, i * 10 + 3), static_cast<size_t>(i));
    EXPECT_EQ(chunking::FindChunkContainingEventID(many, i * 10 + 2),
              i == 0 ? std::nullopt : std::optional<size_t>(static_cast<size_t>(i - 1)));
  }
}

// Both bounds are inclusive and need not exist as entries: 3 to 5 yields 3 and 4. Reversed bounds
// yield nothing, and the order names are case-sensitive, so "Chronological" reads nothing and
// reports no error.
TEST(Ledger, ReadsWithinBoundsInBothOrders) {
  MemoryTransaction tx;
  tx.dirs.insert("l");
  ASSERT_FALSE(WriteIndexEntries(tx, "l", EntriesWithIDs({1, 3, 4, 6, 8})));
  EXPECT_EQ(ReadAll(tx, "l", "chronological", 3, 5).ids, (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(ReadAll(tx, "l", "antichronological", 3, 5).ids, (std::vector<int64_t>{4, 3}));
  EXPECT_EQ(ReadAll(tx, "l", "chronological", 0, 100).ids, (std::vector<int64_t>{1, 3, 4, 6, 8}));
  EXPECT_EQ(ReadAll(tx, "l", "antichronological", 8, 8).ids, (std::vector<int64_t>{8}));
  EXPECT_TRUE(ReadAll(tx, "l", "chronological", 5, 3).ids.empty());
  for (std::string_view order : {"Chronological", "newest", ""}) {
    Drained d = ReadAll(tx, "l", order, 0, 100);
    EXPECT_TRUE(d.ids.empty()) << order;
    EXPECT_TRUE(d.err.IsNil()) << order;
  }
  Drained none = ReadAll(tx, "missing", "chronological", 0, 100);
  EXPECT_TRUE(none.ids.empty());
  EXPECT_TRUE(none.err.IsNil());
}

TEST(Ledger, TwoThousandEightHundredNinetyEightEntriesFillOneChunk) {
  MemoryTransaction tx;
  tx.dirs.insert("l");
  // One entry more than a chunk holds. The first chunk takes the IDs 100 to 2996 and ends at 90 +
  // 2897 * 24 = 69618 bytes; the 14 bytes left below the limit cannot hold another entry.
  auto entries = Range(100, 2898);
  ASSERT_FALSE(WriteIndexEntries(tx, "l", entries));
  ASSERT_EQ(tx.files.size(), 2u);
  indexfile::File first = Decoded(tx, "l/100.kvlx");
  EXPECT_EQ(first.Size(), 69618u);
  EXPECT_EQ(first.Body().EntriesCount(), 2897u);
  EXPECT_EQ(first.Body().Entry(2896), entries[2896]);
  indexfile::File second = Decoded(tx, "l/2997.kvlx");  // the 2,898th ID
  ASSERT_EQ(second.Body().EntriesCount(), 1u);
  EXPECT_EQ(second.Body().Entry(0), entries[2897]);
  EXPECT_EQ(kEntriesPerChunk, 2897u);
}

TEST(Ledger, AppendsFillTheLatestChunkBeforeOpeningAnother) {
  MemoryTransaction tx;
  tx.dirs.insert("l");
  ASSERT_FALSE(WriteIndexEntries(tx, "l", Range(0, 2000)));
  // Forgets the first write, so that the list below shows what the append alone touched.
  tx.writes.clear();
  // The first chunk has room for 897 more entries, up to ID 2896; the other 103 go to a chunk
  // named after ID 2897.
  ASSERT_FALSE(WriteIndexEntries(tx, "l", Range(2000, 1000)));
  EXPECT_EQ(tx.writes, (std::vector<std::string>{"l/0.kvlx", "l/2897.kvlx"}));
  EXPECT_EQ(Decoded(tx, "l/0.kvlx").Body().EntriesCount(), 2897u);
  EXPECT_EQ(Decoded(tx, "l/2897.kvlx").Body().EntriesCount(), 103u);

  // A full latest chunk is written back unchanged and the new entry opens the next one.
  MemoryTransaction full;
  full.dirs.insert("l");
  ASSERT_FALSE(WriteIndexEntries(full, "l", Range(0, 2897)));
  std::string before = full.files["l/0.kvlx"];
  // The gap between 2896 and 5000 does not matter: the new chunk is named after the entry's own
  // ID, not after the position in the ledger.
  ASSERT_FALSE(WriteIndexEntries(full, "l", Range(5000, 1)));
  EXPECT_EQ(full.files["l/0.kvlx"], before);
  EXPECT_EQ(Decoded(full, "l/5000.kvlx").Body().EntriesCount(), 1u);

  // No entries: nothing is looked at or written.
  MemoryTransaction untouched;
  // Every operation would fail, so success proves that an empty append returns before using the
  // transaction.
  untouched.fail = [](std::string_view, const std::string&) { return Error::New("touched"); };
  EXPECT_FALSE(WriteIndexEntries(untouched, "l", {}));
}

TEST(Ledger, OversizedLatestChunkHasNoRoomRatherThanNegativeRoom) {
  MemoryTransaction tx;
  tx.dirs.insert("l");
  indexfile::File big;
  // 2902 entries make 69738 bytes, 106 over the limit. The room comes out as -4 and is raised to
  // 0; converted to size_t without that step it would turn into a huge count and overfill the
  // chunk further.
  big.AppendEntries(Range(0, 2897 + 5));  // written by something that ignored the limit
  tx.files["l/0.kvlx"] = big.Bytes();
  ASSERT_FALSE(WriteIndexEntries(tx, "l", Range(3000, 3)));
  EXPECT_EQ(tx.files["l/0.kvlx"], big.Bytes());
  EXPECT_EQ(Decoded(tx, "l/3000.kvlx").Body().EntriesCount(), 3u);
}

TEST(Ledger, CorruptLatestChunkFailsTheWriteAndWritesNothing) {
  MemoryTransaction tx;
  tx.dirs.insert("l");
  ASSERT_FALSE(WriteIndexEntries(tx, "l", Range(0, 10)));
  // Flips one bit in the last byte of the last entry, which leaves the length and header intact
  // and breaks only the checksum.
  tx.files["l/0.kvlx"].back() ^= 1;
  tx.writes.clear();
  auto filesBefore = tx.files;
  // 5000 entries would spread over several chunks, yet none may appear: the latest chunk is
  // validated before the first write.
  Error err = WriteIndexEntries(tx, "l", Range(10, 5000));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to validate index file: file checksum does not match");
  EXPECT_TRUE(Is(err, indexfile::FileErrors().checksumMismatch));
  EXPECT_TRUE(tx.writes.empty());
  EXPECT_EQ(tx.files, filesBefore);
}

TEST(Ledger, WriteFailuresNameTheirStep) {
  Error boom = Error::New("boom");
  struct Case {
    std::string_view op;
    std::string_view want;
  } cases[] = {
      {"ReadDir", "failed to find latest chunk: boom"},
      {"ReadFile", "failed to read index file: boom"},
      {"WriteFile", "failed to write index file: boom"},
  };
  // The ledger is filled before the hook is set, so a latest chunk exists and the second call goes
  // through listing, reading and writing. Each wrapped error must name its step and still be found
  // with Is.
  for (const Case& c : cases) {
    MemoryTransaction tx;
    tx.dirs.insert("l");
    ASSERT_FALSE(WriteIndexEntries(tx, "l", Range(0, 1)));
    tx.fail = [&](std::string_view op, const std::string&) { return op == c.op ? boom : Error(); };
    Error err = WriteIndexEntries(tx, "l", Range(1, 1));
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(Is(err, boom));
  }
}

TEST(Ledger, ReadsAcrossChunkBordersInBothOrders) {
  MemoryTransaction tx;
  tx.dirs.insert("l");
  // Even IDs only, over four chunks: 0..5792, 5794.., 11588.., 17382..
  auto entries = Range(0, 2897 * 3 + 10, 2);
  ASSERT_FALSE(WriteIndexEntries(tx, "l", entries));
  auto chunks = chunking::GetChunks(tx, "l", kExtension);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 4u);
  EXPECT_EQ((*chunks)[1].earliestEventID, 5794);

  std::vector<int64_t> all;
  for (const IndexEntry& e : entries) all.push_back(e.EventID());
  // Works out the wanted IDs by filtering the full list, independently of chunks, and reverses
  // them for the antichronological order.
  auto expect = [&](int64_t from, int64_t to, bool ascending) {
    std::vector<int64_t> want;
    for (int64_t id : all) {
      if (id >= from && id <= to) want.push_back(id);
    }
    if (!ascending) std::reverse(want.begin(), want.end());
    return want;
  };
  const std::pair<int64_t, int64_t> bounds[] = {
      {5790, 5798},    // across the first border
      {5793, 5794},    // an odd bound before the border, the border itself
      {5794, 5794},    // the border only
      {5792, 5792},    // the last entry of the first chunk
      {100, 17400},    // three borders
      {-50, 3},        // from before the first entry
      {17380, 1 << 30},  // to beyond the last
      {0, INT64_MAX},
      {11587, 11587},  // between entries: nothing
  };
  for (auto [from, to] : bounds) {
    EXPECT_EQ(ReadAll(tx, "l", "chronological", from, to).ids, expect(from, to, true)) << from << ".." << to;
    EXPECT_EQ(ReadAll(tx, "l", "antichronological", from, to).ids, expect(from, to, false)) << from << ".." << to;
  }
}

TEST(Ledger, OnlyTheChunksOfTheRangeAreOpened) {
  MemoryTransaction tx;
  tx.dirs.insert("l");
  ASSERT_FALSE(WriteIndexEntries(tx, "l", Range(0, 2897 * 4)));
  std::vector<std::string> reads;
  // Fails nothing; it only notes the files read, in order.
  tx.fail = [&](std::string_view op, const std::string& path) {
    if (op == "ReadFile") reads.push_back(path);
    return Error();
  };
  // 2900 to 5800 is 2901 IDs. The chunk from 2897 ends at 5793 and the one from 5794 holds the
  // rest, so the first and last of the four chunks must stay unopened in either order.
  EXPECT_EQ(ReadAll(tx, "l", "chronological", 2900, 5800).ids.size(), 2901u);
  EXPECT_EQ(reads, (std::vector<std::string>{"l/2897.kvlx", "l/5794.kvlx"}));
  reads.clear();
  EXPECT_EQ(ReadAll(tx, "l", "antichronological", 2900, 5800).ids.size(), 2901u);
  EXPECT_EQ(reads, (std::vector<std::string>{"l/5794.kvlx", "l/2897.kvlx"}));
}

TEST(Ledger, ABrokenChunkEndsTheStreamWithItsError) {
  for (std::string_view order : {"chronological", "antichronological"}) {
    MemoryTransaction tx;
    tx.dirs.insert("l");
    // Gives three chunks starting at 0, 2897 and 5794, the last with a single entry, so the number
    // of IDs delivered before the error tells which side the reader came from.
    ASSERT_FALSE(WriteIndexEntries(tx, "l", Range(0, 2897 * 2 + 1)));
    tx.files["l/2897.kvlx"][0] = 'X';  // the middle chunk
    Drained d = ReadAll(tx, "l", order, 0, INT64_MAX);
    EXPECT_TRUE(d.err.SameAs(indexfile::FileErrors().signatureInvalid)) << order << ": " << d.err.Message();
    // Chronological delivers the first chunk before the error; antichronological the last one.
    EXPECT_EQ(d.ids.size(), order == "chronological" ? 2897u : 1u) << order;

    Error gone = Error::New("gone");
    tx.fail = [&](std::string_view op, const std::string& path) {
      return op == "ReadFile" && path == "l/0.kvlx" ? gone : Error();
    };
    // Puts the first byte back, so the failing read of the first chunk is the only error left.
    // Chronological meets it at once, antichronological after the other two chunks.
    tx.files["l/2897.kvlx"][0] = 'k';
    d = ReadAll(tx, "l", order, 0, INT64_MAX);
    EXPECT_TRUE(d.err.SameAs(gone)) << order << ": " << d.err.Message();
  }
  MemoryTransaction tx;
  Error denied = Error::New("denied");
  // Here the listing itself fails, which must reach the reader as an error and not pass for an
  // empty ledger.
  tx.fail = [&](std::string_view op, const std::string&) { return op == "ReadDir" ? denied : Error(); };
  Drained d = ReadAll(tx, "l", "chronological", 0, 10);
  EXPECT_TRUE(d.err.SameAs(denied));
  EXPECT_TRUE(d.ids.empty());
}

TEST(Ledger, ACancelledReaderEndsItsStreamAndLeavesNoProducer) {
  MemoryTransaction tx;
  tx.dirs.insert("l");
  ASSERT_FALSE(WriteIndexEntries(tx, "l", Range(0, 10000)));
  for (std::string_view order : {"chronological", "antichronological"}) {
    Context ctx = Context::WithCancel(Context::Background());
    auto s = ReadIndexEntries(ctx, tx, "l", order, 0, INT64_MAX);
    // The consumer has its own context, so the cancel below reaches the reading side only and
    // Receive goes on until the stream itself ends.
    Context consumer = Context::Background();
    for (int i = 0; i < 3; ++i) {
      auto r = s.Receive(consumer);
      ASSERT_TRUE(r && r->IsData());
    }
    ctx.Cancel();
    // After the cancel at most the item already queued and the context's error arrive, then the end.
    int data = 0;
    Error last;
    // Bounds the wait: a stream that never ended would otherwise hang the test. The check after
    // the loop tells a real end from a timeout.
    auto deadline = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    while (auto r = s.Receive(deadline)) {
      if (r->IsError()) {
        last = r->Err();
      } else {
        ++data;
      }
    }
    EXPECT_FALSE(deadline.Done()) << "the stream did not end";
    EXPECT_LE(data, 2) << order;
    // The context's error may be missing, so it is checked only if one arrived.
    if (last) {
      EXPECT_TRUE(Is(last, ErrCanceled)) << last.Message();
    }
  }
  // A consumer that walks away: destroying the stream stops a producer blocked on a full channel.
  auto start = std::chrono::steady_clock::now();
  {
    auto s = ReadIndexEntries(Context::Background(), tx, "l", "chronological", 0, INT64_MAX);
    (void)s.Receive(Context::Background());
    // Gives the producer time to run on until it blocks, with most of the 10000 entries unsent,
    // before the stream is destroyed at the end of this block.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The time includes the stream's destructor, so a producer that was slow to stop would show up
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Ledger, WorksOnDiskThroughWriteThrough) {
  utils::filesystemutils::TestDirectory dir;
  auto tx = transactions::NewWriteThrough(fsutil::NewDirectory(dir.Path()));
  ASSERT_FALSE(tx.Mkdir("ledger"));
  ASSERT_FALSE(WriteIndexEntries(tx, "ledger", Range(0, 3000)));
  // The second write finds the chunk from 2897 holding 103 entries and adds 10 to it, so the
  // listing still has two chunks.
  ASSERT_FALSE(WriteIndexEntries(tx, "ledger", Range(3000, 10)));
  auto chunks = chunking::GetChunks(tx, "ledger", kExtension);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(*chunks, (chunking::Chunks{{"ledger/0.kvlx", 0}, {"ledger/2897.kvlx", 2897}}));
  // The range crosses the border at 2897, so the IDs come from both files and must join without a
  // gap or a repeat.
  Drained d = Drain(ReadIndexEntries(Context::Background(), tx, "ledger", "antichronological", 2890, 2900));
  EXPECT_EQ(d.ids, (std::vector<int64_t>{2900, 2899, 2898, 2897, 2896, 2895, 2894, 2893, 2892, 2891, 2890}));
  EXPECT_TRUE(d.err.IsNil());
}

}  // namespace
}  // namespace korvala::old::storage::datastructures::ledger
