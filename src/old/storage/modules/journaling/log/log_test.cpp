/*
 * Checks that diffs rebuild the new content, that payloads decode to what was encoded, and that
 * framed files parse up to the right record. Apply plays the part of replaying one file write,
 * Sample gives a record that uses each section of the payload, and LogOf lays out a file with its
 * records and zeros behind them, which the parsing tests then damage. All of it runs on strings in
 * memory.
 */
#include "old/storage/modules/journaling/log/log.hpp"

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvala::old::storage::modules::journaling::log {
namespace {

// The file grows with zeros first because replace throws when the offset lies past the end. The
// last resize does the truncation that no range expresses.
std::string Apply(std::string file, const FileWrite& write) {
  for (const Range& r : write.ranges) {
    if (file.size() < r.offset + r.bytes.size()) file.resize(r.offset + r.bytes.size(), '\0');
    file.replace(r.offset, r.bytes.size(), r.bytes);
  }
  file.resize(write.length, '\0');
  return file;
}

size_t Bytes(const std::vector<Range>& ranges) {
  size_t n = 0;
  for (const Range& r : ranges) n += r.bytes.size();
  return n;
}

TEST(LogDiff, RangesRebuildTheNewContentAndStaySmall) {
  const std::string page(4096, 'a');
  std::string appended = page + "tail";
  std::string header = page;
  // Eight equal bytes lie between offsets 3 and 12, fewer than the 16 that end a range, so one
  // range covers 3 to 12: the 10 bytes the case allows.
  header[3] = 'X';
  header[12] = 'Y';
  std::string scattered = page;
  scattered[10] = '1';
  scattered[2000] = '2';
  struct Case {
    std::string name, base, next;
    size_t ranges;  // how many the diff should take
    size_t atMost;  // bytes in them
  };
  const Case cases[] = {
      {"same", page, page, 0, 0},
      {"new file", "", "hello", 1, 5},
      {"appended", page, appended, 1, 4},
      {"header bytes near each other are one range", page, header, 1, 10},
      {"far apart bytes are two ranges", page, scattered, 2, 2},
      {"change at the end and appended", page.substr(0, 4095) + "b", page + "more", 1, 5},
      {"shorter", appended, page, 0, 0},
      {"emptied", page, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileWrite write{"f", c.next.size(), Diff(c.base, c.next)};
    EXPECT_EQ(write.ranges.size(), c.ranges);
    EXPECT_LE(Bytes(write.ranges), c.atMost);
    EXPECT_EQ(Apply(c.base, write), c.next);
  }
}

TEST(LogDiff, RandomEditsRoundTrip) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string base(random() % 3000, '\0');
    for (char& c : base) c = static_cast<char>('a' + random() % 3);
    std::string next = base;
    for (int edits = static_cast<int>(random() % 6); edits > 0 && !next.empty(); --edits) {
      // Drawn from four letters where the base has three, so an edit may also leave the byte as it
      // was.
      next[random() % next.size()] = static_cast<char>('a' + random() % 4);
    }
    // About half of the rounds also get a new length from 0 to 3999, which brings in truncation
    // and appended tails, sometimes close to an edit.
    if (random() % 2) next.resize(random() % 4000, 'z');
    FileWrite write{"f", next.size(), Diff(base, next)};
    ASSERT_EQ(Apply(base, write), next) << round;
  }
}

// The second write has length 0 and no ranges, which must survive the round trip as well. Encoded,
// the record takes 178 bytes, so its frame is 24 + 178 = 202 bytes, padded to 208.
Record Sample() {
  Record r;
  r.madeDirectories = {"events", "indexes/a"};
  r.writes.push_back({"events/0.kvla", 10, {{0, "0123"}, {8, "89"}}});
  r.writes.push_back({"empty", 0, {}});
  r.removals = {"indexes/old"};
  return r;
}

TEST(LogRecord, PayloadRoundTripsAndRefusesWhatNoStoreWrote) {
  std::string payload;
  Sample().EncodePayload(payload);
  EXPECT_EQ(payload.size(), Sample().PayloadSize());
  auto back = Record::DecodePayload(payload);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->madeDirectories, Sample().madeDirectories);
  ASSERT_EQ(back->writes.size(), 2u);
  EXPECT_EQ(back->writes[0].ranges[1].offset, 8u);
  EXPECT_EQ(back->writes[0].ranges[1].bytes, "89");
  EXPECT_EQ(back->removals, Sample().removals);

  auto refused = [](const Record& r) {
    std::string p;
    r.EncodePayload(p);
    return !Record::DecodePayload(p).has_value();
  };
  Record outside = Sample();
  outside.writes[0].path = "../outside";
  EXPECT_TRUE(refused(outside));
  Record absolute = Sample();
  absolute.removals = {"/etc"};
  EXPECT_TRUE(refused(absolute));
  Record pastEnd = Sample();
  // Offset 9 plus 8 bytes reaches 17, past the file's length of 10.
  pastEnd.writes[0].ranges.push_back({9, "too long"});
  EXPECT_TRUE(refused(pastEnd));
  // Every cut of a valid payload is refused, never read past its end.
  for (size_t n = 0; n < payload.size(); ++n) {
    EXPECT_FALSE(Record::DecodePayload(std::string_view(payload).substr(0, n))) << n;
  }
}

std::string LogOf(uint64_t epoch, uint64_t firstSequence, int records, size_t room = 1 << 16) {
  std::string bytes = FileStart(epoch);
  // Sequences count up without a gap, since Parse would take a gap as the end of the log.
  for (int i = 0; i < records; ++i) Frame(epoch, firstSequence + static_cast<uint64_t>(i), Sample(), bytes);
  // The max keeps records that outgrow room from being cut off.
  bytes.resize(std::max(bytes.size(), room), '\0');
  return bytes;
}

TEST(LogFile, ParseFindsTheRecordsUpToATornTail) {
  const std::string three = LogOf(5, 40, 3);
  auto parsed = Parse(three);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->epoch, 5u);
  ASSERT_EQ(parsed->records.size(), 3u);
  EXPECT_EQ(parsed->records[0].sequence, 40u);
  EXPECT_EQ(parsed->records[2].sequence, 42u);
  const size_t end = parsed->end;

  // The last record torn at every length: the two before it stand.
  std::string two = LogOf(5, 40, 2);
  // At 208 bytes a record, the third starts at 4096 + 416 = 4512 and ends at 4720.
  const size_t lastStart = Parse(two)->end;
  // (Past its payload a record has only its zero padding.)
  for (size_t cut = lastStart; cut + 8 <= end; cut += 7) {
    std::string torn = three;
    std::fill(torn.begin() + static_cast<ptrdiff_t>(cut), torn.begin() + static_cast<ptrdiff_t>(end), '\0');
    auto got = Parse(torn);
    ASSERT_TRUE(got) << cut << ": " << got.error().Message();
    EXPECT_EQ(got->records.size(), 2u) << cut;
  }
}

TEST(LogFile, OldRecordsZerosAndGarbageNeverCount) {
  // A file reused with a new epoch still holds the records of its last use past the first.
  std::string reused = LogOf(8, 10, 4);
  const std::string fresh = FileStart(9);
  std::copy(fresh.begin(), fresh.end(), reused.begin());
  // Just the first old header is wiped; the three records behind it keep CRCs that were right for
  // epoch 8. Parse meets their magic while probing, and computing the CRC with epoch 9 makes them
  // fail, so no corruption is reported.
  std::fill_n(reused.begin() + kRecordsOffset, kRecordHeaderSize, '\0');
  auto parsed = Parse(reused);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->epoch, 9u);
  EXPECT_TRUE(parsed->records.empty());

  // A record that went bad in the middle is corruption, not the end of the log.
  std::string garbled = LogOf(3, 0, 3);
  // Flips a bit in the third payload byte of the first record. The second record, at 4304, still
  // validates, which turns the failure at 4096 into an error.
  garbled[kRecordsOffset + kRecordHeaderSize + 2] ^= 0x01;
  auto refused = Parse(garbled);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("is corrupt: a valid record follows it"));

  std::string badHeader = LogOf(3, 0, 1);
  badHeader[10] ^= 0x01;
  EXPECT_FALSE(Parse(badHeader));
  // Shorter than kRecordsOffset, so Parse refuses it before it looks at the header.
  EXPECT_FALSE(Parse(std::string(100, '\0')));
}

TEST(LogCRC32C, MatchesTheStandardCheckValue) {
  // CRC-32C of "123456789" with the standard initial value and final xor.
  EXPECT_EQ(CRC32C(0xFFFFFFFFu, "123456789") ^ 0xFFFFFFFFu, 0xE3069283u);
  std::string long_(1000, 'x');
  uint32_t whole = CRC32C(0xFFFFFFFFu, long_);
  // Neither 333 nor 667 is a multiple of 8, so the hardware path also has to run its bytewise
  // remainder in the middle of the data.
  uint32_t parts = CRC32C(CRC32C(0xFFFFFFFFu, std::string_view(long_).substr(0, 333)), std::string_view(long_).substr(333));
  EXPECT_EQ(whole, parts);
}

}  // namespace
}  // namespace korvala::old::storage::modules::journaling::log
