/*
 * Checks an event store that keeps events as JSON lines in files under events/, each file named
 * after the ID of the first event in it. A batch goes into the latest file until a line no longer
 * fits, then continues in a new file; each result carries the file ID and offset that form the
 * index entry for reading the event back. The fixture works on a real directory, so stored bytes
 * can be compared and damaged, while the plain tests use an in-memory transaction whose hook can
 * refuse chosen operations. Initialize has to run before the first write on a new store. Event IDs
 * come from the item maker in call order, so a test that retries a failed event needs a copied or
 * new maker.
 */
#include "old/storage/modules/repositories/eventsrepository/eventsrepository.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "old/fsutil/directory.hpp"
#include "old/storage/datastructures/testutil/memory_transaction.hpp"
#include "old/storage/modules/repositories/eventsrepository/test_items.hpp"
#include "old/transactions/write_through.hpp"
#include "old/verification/event_chain_verifier.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage::modules::repositories::eventsrepository {
namespace {

using shared::IndexEntry;
using shared::StoreItem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ItemMaker;
using ::testing::StartsWith;

// Gives each test its own directory, repository and item maker, so IDs start at 0 and no
// latest-file hint carries over. Writes reach the directory at once, with no commit step, which is
// why tests can look at files right after a call.
class EventsRepositoryTest : public ::testing::Test {
 protected:
  // Initialize returns an error object that converts to true on failure, so ASSERT_FALSE means
  // success here. It creates the events directory and leaves it empty.
  void SetUp() override { ASSERT_FALSE(repo.Initialize(tx)); }

  std::vector<WriteEventsResult> Write(std::vector<StoreItem> items) {
    auto results = repo.WriteEvents(tx, std::move(items));
    // EXPECT and not ASSERT, because fatal assertions need a function returning void. The error
    // text is evaluated only when the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(results.has_value()) << results.error().Message();
    return results ? std::move(*results) : std::vector<WriteEventsResult>{};
  }

  std::vector<StoreItem> ReadAll() {
    std::vector<StoreItem> items;
    auto stream = repo.IterateAllEvents(Context::Background(), tx);
    // An empty optional ends the stream. A read failure arrives as an item with err set, so it has
    // to be checked on each round and would not show in the loop condition.
    while (auto result = stream.Next()) {
      EXPECT_FALSE(result->err) << result->err.Message();
      items.push_back(result->item);
    }
    return items;
  }

  // Flips the lowest bit of one byte and keeps the file's length, so line offsets stay valid and
  // only the checksum can reveal the change. The offset must lie inside the file.
  void FlipByte(const std::string& relative, size_t offset) {
    std::string bytes = dir.Get(relative);
    bytes[offset] ^= 0x01;
    dir.Put(relative, bytes);
  }

  utils::filesystemutils::TestDirectory dir;
  // Built from dir.Path(), so dir has to stay declared above it: members are initialized in
  // declaration order and destroyed in reverse.
  transactions::WriteThrough tx{fsutil::NewDirectory(dir.Path())};
  EventsRepository repo;
  ItemMaker maker;
};

TEST_F(EventsRepositoryTest, FirstWriteCreatesFileZeroAndLinesReadBack) {
  std::vector<StoreItem> items{maker.Make("/a"), maker.Make("/b"), maker.Make("/a")};
  auto results = Write(items);
  ASSERT_EQ(results.size(), 3u);

  EXPECT_THAT(dir.Names("events"), ElementsAre("0.kvla"));
  std::string expected = eventsfile::NewFileHeader();
  // The header takes 74 bytes, so the first line starts there. Each later line starts where the
  // one before ended, line feed included: a first line of 300 bytes would put the second at 374.
  int64_t offset = 74;
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(results[i].item, items[i]);
    EXPECT_EQ(results[i].earliestEventID, 0);
    EXPECT_EQ(results[i].offset, offset) << i;
    std::string line = *serializationutils::ndjson::MarshalItem(items[i]);
    offset += static_cast<int64_t>(line.size());
    expected += line;
  }
  // Byte for byte what appending line by line gives, checksum included.
  eventsfile::File reference(eventsfile::NewFileHeader());
  // The reference file already has a header of its own, so the first 74 bytes are cut off;
  // otherwise a second header would land in the body and change both length and checksum.
  reference.AppendToBody(std::string_view(expected).substr(74));
  EXPECT_EQ(dir.Get("events/0.kvla"), reference.Bytes());

  // One cache serves the whole loop, so the cached path is checked both when it has to load the
  // file and when the file is already held.
  auto cache = NewReadCache();
  for (const WriteEventsResult& r : results) {
    auto read = repo.ReadEvent(tx, r.Entry());
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_EQ(*read, r.item);
    auto cached = repo.ReadEventWithCache(tx, r.Entry(), *cache);
    ASSERT_TRUE(cached.has_value()) << cached.error().Message();
    EXPECT_EQ(*cached, r.item);
  }

  // The next batch goes on in the same file.
  auto more = Write({maker.Make("/c")});
  EXPECT_EQ(more[0].earliestEventID, 0);
  // After the loop above, offset is the end of the third line, which is exactly where the fourth
  // must begin.
  EXPECT_EQ(more[0].offset, offset);
  EXPECT_EQ(*repo.FindLatestEventsFileID(tx), std::optional<int64_t>(0));
  EXPECT_EQ(ReadAll().size(), 4u);
}

TEST_F(EventsRepositoryTest, EmptyBatchWritesNothing) {
  auto results = repo.WriteEvents(tx, {});
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE(results->empty());
  EXPECT_TRUE(dir.Names("events").empty());
  // Two layers: the dereference takes the value out of the result, which would otherwise hold an
  // error, and the optional inside is empty when there is no events file. An empty store is
  // therefore not an error.
  EXPECT_EQ(*repo.FindLatestEventsFileID(tx), std::nullopt);
}

TEST_F(EventsRepositoryTest, OverflowingBatchContinuesInFileNamedAfterFirstMisfit) {
  // Six lines of 10,000 bytes fill 60,074 bytes; the seventh (9,558 bytes of room left) does not fit.
  std::vector<StoreItem> items;
  for (int i = 0; i < 13; ++i) items.push_back(maker.MakeWithLineLength(10000));
  auto results = Write(items);

  // Names come sorted as text, not as numbers, so 12 stands before 6.
  EXPECT_THAT(dir.Names("events"), ElementsAre("0.kvla", "12.kvla", "6.kvla"));
  EXPECT_EQ(dir.Get("events/0.kvla").size(), 74u + 6 * 10000);
  EXPECT_EQ(dir.Get("events/6.kvla").size(), 74u + 6 * 10000);
  EXPECT_EQ(dir.Get("events/12.kvla").size(), 74u + 10000);
  for (size_t i = 0; i < results.size(); ++i) {
    // Integer division rounds down to the first ID in the file. Event 7 gives 7 / 6 * 6 = 6, and
    // its place in that file is 7 % 6 = 1, so its offset is 74 + 10000 = 10074.
    int64_t file = static_cast<int64_t>(i / 6 * 6);
    EXPECT_EQ(results[i].earliestEventID, file) << i;
    EXPECT_EQ(results[i].offset, 74 + static_cast<int64_t>(i % 6) * 10000) << i;
  }
  EXPECT_EQ(ReadAll(), items);
  EXPECT_EQ(*repo.FindLatestEventsFileID(tx), std::optional<int64_t>(12));
  EXPECT_FALSE(repo.VerifyStructuralIntegrity(Context::Background(), tx).error);
}

TEST_F(EventsRepositoryTest, LineOfTheLimitFillsAFileExactlyAndOneMoreByteIsRefused) {
  auto full = Write({maker.MakeWithLineLength(eventsfile::kMaxLineSize)});
  ASSERT_EQ(full.size(), 1u);
  // The 74 header bytes and the longest line of 69558 bytes add up to 69632, the size no events
  // file may exceed.
  EXPECT_EQ(dir.Get("events/0.kvla").size(), 69632u);

  // A full file takes nothing more: the next line opens the next file, and the full one is left
  // as it is rather than rewritten unchanged.
  datastructures::testutil::MemoryTransaction memory;
  // The second repository is never initialized, so the directory and its full file are put in
  // place by hand. It has no hint yet and must find file 0 by itself.
  memory.dirs.insert("events");
  memory.files["events/0.kvla"] = dir.Get("events/0.kvla");
  EventsRepository other;
  auto next = other.WriteEvents(memory, {maker.Make("/a")});
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ((*next)[0].earliestEventID, 1);
  EXPECT_EQ((*next)[0].offset, 74);
  EXPECT_EQ(memory.files["events/0.kvla"], dir.Get("events/0.kvla"));
  // Each and not a fixed list, because a new file is written more than once: first as a bare
  // header, then with its lines. A rewrite of the full file 0 would show up here as another path.
  EXPECT_THAT(memory.writes, ::testing::Each("events/1.kvla"));

  // One byte over the limit, behind items that would fit: nothing of the batch is written.
  std::string before = dir.Get("events/0.kvla");
  ItemMaker later(2);
  // The short event comes first on purpose. If sizes were checked only as each line was about to
  // be written, it would already be stored by the time the long one was refused.
  auto refused = repo.WriteEvents(tx, {later.Make("/a"), later.MakeWithLineLength(eventsfile::kMaxLineSize + 1)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrEventIsTooLarge));
  EXPECT_EQ(refused.error().Message(),
            "event is too large: an event takes 69559 bytes as stored (its JSON with its hash and a line feed), more "
            "than the limit of 69558 bytes");
  EXPECT_THAT(dir.Names("events"), ElementsAre("0.kvla"));
  EXPECT_EQ(dir.Get("events/0.kvla"), before);
}

// The same refusal on an empty store, where the size check must also come before the first file is
// created, or a bare header would be left behind.
TEST_F(EventsRepositoryTest, TooLargeFirstBatchCreatesNoFile) {
  auto refused = repo.WriteEvents(tx, {maker.Make("/a"), maker.MakeWithLineLength(eventsfile::kMaxLineSize + 1)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrEventIsTooLarge));
  EXPECT_TRUE(dir.Names("events").empty());
}

TEST_F(EventsRepositoryTest, ReadEventRefusesPositionsOutsideALine) {
  auto results = Write({maker.Make("/a")});
  int64_t length = static_cast<int64_t>(dir.Get("events/0.kvla").size());
  const std::string path = "\"events/0.kvla\"";

  // The only line covers offsets 74 up to length. An offset equal to length is a plain end of
  // file, while one beyond it or below zero counts as too short. Offsets 75 and 0 do lie in the
  // file, but the bytes from there do not parse as an event.
  struct Case {
    const char* name;
    IndexEntry entry;
    std::string message;
  } cases[] = {
      {"at the end",
       {0, 0, length},
       "failed to read events file " + path + " at offset " + std::to_string(length) + ": EOF"},
      {"beyond the end",
       {0, 0, length + 1},
       "failed to read events file " + path + " at offset " + std::to_string(length + 1) + ", the file is too short"},
      {"negative", {0, 0, -1}, "failed to read events file " + path + " at offset -1, the file is too short"},
      {"inside a line", {0, 0, 75}, "failed to unmarshal store item in events file " + path + " at offset 75: "},
      {"in the header", {0, 0, 0}, "failed to unmarshal store item in events file " + path + " at offset 0: "},
  };
  auto cache = NewReadCache();
  for (const Case& c : cases) {
    auto read = repo.ReadEvent(tx, c.entry);
    ASSERT_FALSE(read.has_value()) << c.name;
    // Only the start is compared, since the parser's own text follows the colon in the two
    // unmarshal cases.
    EXPECT_THAT(read.error().Message(), StartsWith(c.message)) << c.name;
    auto cached = repo.ReadEventWithCache(tx, c.entry, *cache);
    ASSERT_FALSE(cached.has_value()) << c.name;
    // Both read paths must word a failure alike, so a caller sees the same message with or without
    // a cache.
    EXPECT_EQ(cached.error().Message(), read.error().Message()) << c.name;
  }
  // The end-of-file error stays recognizable through the added text, so callers can test for it
  // with Is and need not compare messages.
  EXPECT_TRUE(Is(repo.ReadEvent(tx, {0, 0, length}).error(), ErrEOF));

  auto missing = repo.ReadEvent(tx, {5, 5, 74});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_THAT(missing.error().Message(), StartsWith("failed to read events file \"events/5.kvla\": "));
}

TEST_F(EventsRepositoryTest, FlippedBodyByteFailsEveryReadOfTheFile) {
  auto results = Write({maker.Make("/a"), maker.Make("/a")});
  auto warm = NewReadCache();
  // The warm cache must be filled before the byte is flipped; it holds the file as validated at
  // that moment, which the last check of this test relies on.
  ASSERT_TRUE(repo.ReadEventWithCache(tx, results[0].Entry(), *warm).has_value());
  // The damage is in the second line, while the reads below ask for the first. They fail all the
  // same, because the checksum covers the whole file and is checked before a line is handed out.
  FlipByte("events/0.kvla", static_cast<size_t>(results[1].offset) + 20);

  const Error& mismatch = eventsfile::FileErrors().checksumMismatch;
  const std::string validate = "failed to validate events file \"events/0.kvla\": file checksum does not match";

  auto read = repo.ReadEvent(tx, results[0].Entry());
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(Is(read.error(), mismatch));
  EXPECT_EQ(read.error().Message(), "failed to read events file \"events/0.kvla\": " + validate);

  auto cold = NewReadCache();
  auto cached = repo.ReadEventWithCache(tx, results[0].Entry(), *cold);
  ASSERT_FALSE(cached.has_value());
  EXPECT_TRUE(Is(cached.error(), mismatch));

  auto stream = repo.IterateAllEvents(Context::Background(), tx);
  auto first = stream.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->err.Message(), "file checksum does not match");  // unwrapped
  // The error is the last thing the stream gives: no item from the damaged file comes before or
  // after it.
  EXPECT_FALSE(stream.Next().has_value());

  // Appending validates the existing file first. Otherwise the new checksum would cover the
  // damaged bytes and hide the damage for good.
  auto write = repo.WriteEvents(tx, {maker.Make("/a")});
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(Is(write.error(), mismatch));
  EXPECT_THAT(write.error().Message(),
              StartsWith("failed to open existing events file \"events/0.kvla\" for appending: "));

  // A file already in a read cache is used as it was validated.
  EXPECT_TRUE(repo.ReadEventWithCache(tx, results[0].Entry(), *warm).has_value());
}

TEST_F(EventsRepositoryTest, InitializeWantsADirectory) {
  // A directory of its own is needed, because SetUp has already made events a directory in the
  // fixture's one.
  utils::filesystemutils::TestDirectory other;
  transactions::WriteThrough otherTx{fsutil::NewDirectory(other.Path())};
  other.Put("events", "not a directory");
  Error err = EventsRepository().Initialize(otherTx);
  EXPECT_EQ(err.Message(), "a file exists at \"events\", but it should be a directory");

  // Existing directory: nothing to do, and nothing created inside it.
  EXPECT_FALSE(repo.Initialize(tx));
  EXPECT_TRUE(dir.Names("events").empty());
}

TEST_F(EventsRepositoryTest, ForeignNamesInTheEventsDirectoryAreIgnored) {
  // Each entry breaks one rule: wrong ending, no number, a near miss of the ending, something
  // after the ending, and a directory with a proper file name. If 99.kvlx or 50.kvla counted, the
  // latest ID would be 99 or 50, not empty.
  dir.Put("events/notes.txt", "x");
  dir.Put("events/abc.kvla", "x");
  dir.Put("events/99.kvlx", "x");
  dir.Put("events/7.kvla.tmp", "x");
  dir.MakeDir("events/50.kvla");
  EXPECT_EQ(*repo.FindLatestEventsFileID(tx), std::nullopt);

  std::vector<StoreItem> items{maker.Make("/a"), maker.Make("/b")};
  auto results = Write(items);
  EXPECT_EQ(results[0].earliestEventID, 0);
  EXPECT_EQ(*repo.FindLatestEventsFileID(tx), std::optional<int64_t>(0));
  EXPECT_EQ(ReadAll(), items);
  EXPECT_FALSE(repo.VerifyStructuralIntegrity(Context::Background(), tx).error);
}

TEST_F(EventsRepositoryTest, IterateAllEventsStopsWithItsConsumer) {
  std::vector<StoreItem> items;
  // Three lines of 20000 bytes bring a file to 60074, and a fourth would make 80074, over 69632.
  // Forty events therefore need 14 files, the last with a single line.
  for (int i = 0; i < 40; ++i) items.push_back(maker.MakeWithLineLength(20000));
  Write(items);  // 14 files
  EXPECT_EQ(ReadAll(), items);

  // Abandoned after one item: destroying the stream ends and joins the producer.
  {
    auto stream = repo.IterateAllEvents(Context::Background(), tx);
    ASSERT_TRUE(stream.Next().has_value());
  }
  // A consumer whose context ends: the producer gives up its send, leaving at most an error.
  Context ctx = Context::WithCancel(Context::Background());
  auto stream = repo.IterateAllEvents(ctx, tx);
  ASSERT_TRUE(stream.Next().has_value());
  ctx.Cancel();
  auto start = std::chrono::steady_clock::now();
  // Stop waits for the producer, so a producer stuck in its send would hang here. The time limit
  // is generous, as it only has to tell a prompt end from a blocked one.
  stream.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(EventsRepositoryTest, IteratingAnEmptyStoreEndsAtOnce) {
  EXPECT_TRUE(ReadAll().empty());
  utils::filesystemutils::TestDirectory bare;  // no events directory at all
  transactions::WriteThrough bareTx{fsutil::NewDirectory(bare.Path())};
  auto stream = repo.IterateAllEvents(Context::Background(), bareTx);
  EXPECT_FALSE(stream.Next().has_value());
}

TEST_F(EventsRepositoryTest, StructuralVerificationChecksTheChainAcrossFiles) {
  EXPECT_FALSE(repo.VerifyStructuralIntegrity(Context::Background(), tx).error);  // empty store

  std::vector<StoreItem> items;
  // Two lines of 30000 bytes fit in a file and a third does not, so the files are 0, 2, 4, 6 and
  // 8, and event 5 is the second line of 4.kvla.
  for (int i = 0; i < 10; ++i) items.push_back(maker.MakeWithLineLength(30000));
  Write(items);
  auto clean = repo.VerifyStructuralIntegrity(Context::Background(), tx);
  EXPECT_FALSE(clean.error) << clean.error.Message();
  EXPECT_TRUE(clean.warnings.empty());

  // Event 5 (first of file 4.kvla's second line) loses its hash; the file's checksum is made right
  // again, so only the chain can tell.
  std::string bytes = dir.Get("events/4.kvla");
  std::string oldHash = items[5].hash.String();
  size_t at = bytes.rfind(oldHash);
  ASSERT_NE(at, std::string::npos);
  // The replacement is as long as the hash, 64 characters, so the line still parses and no offset
  // moves.
  bytes.replace(at, 64, std::string(64, 'f'));
  eventsfile::File tampered(bytes);
  tampered.Seal();
  dir.Put("events/4.kvla", tampered.Bytes());

  auto broken = repo.VerifyStructuralIntegrity(Context::Background(), tx);
  EXPECT_TRUE(Is(broken.error, verification::ErrWrongHashEncountered));
  EXPECT_EQ(broken.error.Message(),
            "failed to verify event chain: verification failed at event with id 5: wrong hash encountered");

  Context done = Context::WithCancel(Context::Background());
  done.Cancel();
  // The chain is still broken at event 5, yet the cancellation is what gets reported, so it is
  // noticed before the check gets that far.
  EXPECT_TRUE(Is(repo.VerifyStructuralIntegrity(done, tx).error, ErrCanceled));

  // Byte 100 lies in the first line of file 0, which runs from 74 to 30073. The bad checksum is
  // reported and not the broken event 5, which sits in a later file.
  FlipByte("events/0.kvla", 100);
  EXPECT_EQ(repo.VerifyStructuralIntegrity(Context::Background(), tx).error.Message(),
            "failed to validate file \"events/0.kvla\": file checksum does not match");
}

// The latest-file hint: writes do not list the directory, and a hint whose file has gone (the
// transaction that created it was discarded) is noticed rather than trusted.
TEST(EventsRepositoryHint, WritesDoNotListAndSurviveADiscardedFile) {
  datastructures::testutil::MemoryTransaction memory;
  EventsRepository repo;
  ASSERT_FALSE(repo.Initialize(memory));
  ItemMaker maker;
  ASSERT_TRUE(repo.WriteEvents(memory, {maker.MakeWithLineLength(40000)}).has_value());

  // With listings refused, the two writes below can succeed only if the repository remembers the
  // latest file by itself. The hook returns an empty error for all other operations, which lets
  // them through.
  memory.fail = [](std::string_view op, const std::string&) {
    return op == "ReadDir" ? Error::New("listing refused") : Error();
  };
  auto second = repo.WriteEvents(memory, {maker.MakeWithLineLength(40000)});  // opens 1.kvla
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ((*second)[0].earliestEventID, 1);
  // A short line would fit the room left in 0.kvla too, but only the latest file may grow.
  auto third = repo.WriteEvents(memory, {maker.Make("/a")});
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  EXPECT_EQ((*third)[0].earliestEventID, 1);

  // The batch that made 1.kvla is discarded: its file is gone and its ID is given out again.
  memory.fail = nullptr;
  // The repository still remembers file 1 at this point. Listing is allowed again, so it can find
  // out what is really there.
  memory.files.erase("events/1.kvla");
  auto retried = repo.WriteEvents(memory, {(*second)[0].item});
  ASSERT_TRUE(retried.has_value()) << retried.error().Message();
  EXPECT_EQ((*retried)[0].earliestEventID, 1);
  // Offset 74 shows that the file was started afresh and not continued at the remembered end.
  EXPECT_EQ((*retried)[0].offset, 74);

  // After Invalidate the directory is listed again.
  repo.Invalidate();
  memory.fail = [](std::string_view op, const std::string&) {
    return op == "ReadDir" ? Error::New("listing refused") : Error();
  };
  auto listed = repo.WriteEvents(memory, {maker.Make("/a")});
  ASSERT_FALSE(listed.has_value());
  // The same hook that did no harm before now stops the write, which proves that the directory is
  // read. The error comes through without added text.
  EXPECT_EQ(listed.error().Message(), "listing refused");
}

TEST(EventsRepositoryHint, FailedWriteLeavesAStoreTheNextWriteContinues) {
  datastructures::testutil::MemoryTransaction memory;
  EventsRepository repo;
  ASSERT_FALSE(repo.Initialize(memory));
  ItemMaker maker;
  std::vector<StoreItem> kept{maker.MakeWithLineLength(40000)};
  ASSERT_TRUE(repo.WriteEvents(memory, kept).has_value());

  // The batch overflows into 1.kvla, whose full write fails after its bare header was written.
  ItemMaker retry = maker;
  int writes = 0;
  memory.fail = [&](std::string_view op, const std::string& path) {
    // The order of the conditions matters: the counter moves only for writes to 1.kvla, so the
    // first one, the bare header, passes and the second fails.
    return op == "WriteFile" && path == "events/1.kvla" && ++writes == 2 ? Error::New("disk full") : Error();
  };
  auto failed = repo.WriteEvents(memory, {maker.MakeWithLineLength(40000)});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "failed to write events into events file \"events/1.kvla\": "
            "failed to write events file \"events/1.kvla\": disk full");

  memory.fail = nullptr;
  StoreItem next = retry.MakeWithLineLength(40000);
  kept.push_back(next);
  auto written = repo.WriteEvents(memory, {next});
  ASSERT_TRUE(written.has_value()) << written.error().Message();
  // The header-only file left by the failed batch does not get in the way: the retried event still
  // goes into 1.kvla.
  EXPECT_EQ((*written)[0].earliestEventID, 1);

  std::vector<StoreItem> all;
  auto stream = repo.IterateAllEvents(Context::Background(), memory);
  while (auto r = stream.Next()) {
    ASSERT_FALSE(r->err) << r->err.Message();
    all.push_back(r->item);
  }
  EXPECT_EQ(all, kept);
}

// The write road chains onto the last event of the last write without reading it back: only that
// event's entry finds it, with what reading its line gives.
TEST_F(EventsRepositoryTest, LastAppendedIsTheLastEventOfTheLastWriteAlone) {
  auto first = Write({maker.Make("/a"), maker.Make("/b")});
  // Overflows into a second file, so the last event is not in the file the write began with.
  auto second = Write({maker.MakeWithLineLength(40000), maker.MakeWithLineLength(40000)});
  ASSERT_EQ(second.size(), 2u);
  ASSERT_NE(second[0].earliestEventID, second[1].earliestEventID);
  const IndexEntry last = second[1].Entry();

  auto end = repo.LastAppended(last);
  ASSERT_TRUE(end.has_value());
  auto read = repo.ReadEvent(tx, last);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(end->hash, read->hash);
  EXPECT_EQ(end->time, read->event.time);

  // The first three are real events that were not written last. The other three differ from the
  // last entry in one field each, ID, offset or file, so a match on fewer than all three fields
  // would be caught.
  const IndexEntry others[] = {
      first[0].Entry(),
      first[1].Entry(),
      second[0].Entry(),
      {last.eventID + 1, last.earliestEventID, last.offset},
      {last.eventID, last.earliestEventID, last.offset + 1},
      {last.eventID, second[0].earliestEventID, last.offset},
  };
  for (const IndexEntry& other : others) {
    EXPECT_FALSE(repo.LastAppended(other).has_value())
        << other.eventID << " at " << other.earliestEventID << ":" << other.offset;
  }
}

// Whatever drops the latest-file hint drops the last event with it; a refusal that touched no file
// keeps both.
TEST(EventsRepositoryLastAppended, GoesWithTheHint) {
  struct Case {
    std::string name;
    std::function<void(EventsRepository&, datastructures::testutil::MemoryTransaction&, ItemMaker&)> after;
    bool kept;
  };
  const Case cases[] = {
      {"invalidated", [](EventsRepository& repo, auto&, ItemMaker&) { repo.Invalidate(); }, false},
      {"reset", [](EventsRepository& repo, auto&, ItemMaker&) { repo.Reset(); }, false},
      {"a write that failed",
       [](EventsRepository& repo, datastructures::testutil::MemoryTransaction& memory, ItemMaker& maker) {
         memory.fail = [](std::string_view op, const std::string&) {
           return op == "WriteFile" ? Error::New("disk full") : Error();
         };
         EXPECT_FALSE(repo.WriteEvents(memory, {maker.Make("/a")}).has_value());
         memory.fail = nullptr;
       },
       false},
      {"an event refused as too large",
       [](EventsRepository& repo, datastructures::testutil::MemoryTransaction& memory, ItemMaker& maker) {
         EXPECT_FALSE(repo.WriteEvents(memory, {maker.MakeWithLineLength(eventsfile::kMaxLineSize + 1)}).has_value());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Transaction, repository and maker are new for each case, so a hint dropped by one case
    // cannot decide the next.
    datastructures::testutil::MemoryTransaction memory;
    EventsRepository repo;
    ASSERT_FALSE(repo.Initialize(memory));
    ItemMaker maker;
    auto written = repo.WriteEvents(memory, {maker.Make("/a")});
    ASSERT_TRUE(written.has_value()) << written.error().Message();
    const IndexEntry entry = written->back().Entry();
    // Confirms that the last event is known before the step runs; without this, the cases
    // expecting it gone could pass for no reason.
    ASSERT_TRUE(repo.LastAppended(entry).has_value());
    c.after(repo, memory, maker);
    EXPECT_EQ(repo.LastAppended(entry).has_value(), c.kept);
  }
}

TEST(EventsRepositoryErrors, CreationFailuresNameTheFile) {
  auto failWrite = [](const std::string& target) {
    // The target is captured by value, because the returned hook outlives the parameter it was
    // made from.
    return [target](std::string_view op, const std::string& path) {
      return op == "WriteFile" && path == target ? Error::New("disk full") : Error();
    };
  };
  const std::string write1 = "failed to write events file \"events/1.kvla\": disk full";
  const std::string write0 = "failed to write events file \"events/0.kvla\": disk full";

  datastructures::testutil::MemoryTransaction memory;
  EventsRepository repo;
  ASSERT_FALSE(repo.Initialize(memory));
  ItemMaker maker;
  memory.fail = failWrite("events/0.kvla");
  auto first = repo.WriteEvents(memory, {maker.Make("/a")});
  ASSERT_FALSE(first.has_value());
  // The creation text appears twice because the first file of a store passes through two layers
  // that both add it. A follow-up file gets a different outer text, as the second half of this
  // test shows.
  EXPECT_EQ(first.error().Message(),
            "failed to create new events file \"events/0.kvla\": "
            "failed to create new events file \"events/0.kvla\": " +
                write0);
  EXPECT_TRUE(memory.files.empty());

  memory.fail = failWrite("events/1.kvla");
  // The first maker has already used ID 0 on the event that failed, while the store is still
  // empty. A new maker starts at 0 again, so the files become 0 and 1: the first line brings file
  // 0 to 40074 bytes and the second needs the file whose creation is refused.
  ItemMaker again;
  auto next = repo.WriteEvents(memory, {again.MakeWithLineLength(40000), again.MakeWithLineLength(40000)});
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().Message(),
            "failed to create next events file: failed to create new events file \"events/1.kvla\": " + write1);
}

}  // namespace
}  // namespace korvala::old::storage::modules::repositories::eventsrepository
