/*
 * Checks the journal format byte by byte, then whole files, damaged input and the path rule. Small
 * helpers build the expected or broken bytes without calling the encoders, so a mistake made alike
 * in encoding and decoding can still show. Valid records go through EncodeFile and back through
 * DecodeTransactions, while broken bodies go straight to the decoders.
 */
#include "old/storage/modules/journaling/journalfile/journalfile.hpp"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvala::old::storage::modules::journaling::journalfile {
namespace {

using ::testing::HasSubstr;

// The largest value a length field can hold; adding anything positive to it overflows a signed
// 64-bit sum.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Puts the lowest byte first: 19 becomes the byte 19 and seven zeros. The unsigned copy makes -1
// come out as eight 0xff bytes.
std::string I64(int64_t v) {
  std::string out(8, '\0');
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return out;
}

// Checks nothing about the path, so it can also build the intents that decoding has to refuse.
std::string Write(std::string_view path, std::string_view content) {
  return I64(static_cast<int64_t>(path.size())) + I64(static_cast<int64_t>(content.size())) + std::string(path) +
         std::string(content);
}
std::string Remove(std::string_view path) { return I64(static_cast<int64_t>(path.size())) + std::string(path); }
// W and R are taken from the strings given, so a broken intent can sit in a record whose own
// lengths are right, and the failure then comes from the intent.
std::string Record(const std::string& writes, const std::string& removes) {
  return I64(static_cast<int64_t>(writes.size())) + I64(static_cast<int64_t>(removes.size())) + writes + removes;
}

// The write intent takes 16 + 1 + 2 = 19 bytes and its record 16 + 19 = 35. The remove intent
// takes 8 + 6 = 14 and its record 30.
TEST(JournalFile, WorkedRecordSizes) {
  TransactionRecord write{.writeIntents = {{"a", "xy"}}};
  std::string encoded = write.Encode();
  EXPECT_EQ(encoded.size(), 35u);
  EXPECT_EQ(encoded, I64(19) + I64(0) + I64(1) + I64(2) + "a" + "xy");

  TransactionRecord remove{.removeIntents = {{"events"}}};
  encoded = remove.Encode();
  EXPECT_EQ(encoded.size(), 30u);
  EXPECT_EQ(encoded, I64(0) + I64(14) + I64(6) + "events");
}

TEST(JournalFile, HeaderOnlyFileValidatesAndHoldsNoRecords) {
  File file = NewFile();
  EXPECT_EQ(file.Size(), 93u);
  EXPECT_EQ(NewFileHeader(), file.Bytes());
  // Validate returns an Error that is false on success, so EXPECT_FALSE here means the file is
  // valid.
  EXPECT_FALSE(file.Validate(kCurrentVersion));
  auto records = DecodeTransactions(file.Body());
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(records->empty());
  auto checksum = ParseBodyChecksum(file);
  ASSERT_TRUE(checksum.has_value());
  // The SHA-256 of empty input: a new header already carries the checksum of its empty body.
  EXPECT_EQ(checksum->Hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(JournalFile, FileRoundTripKeepsRecordsInOrder) {
  // The first content begins with a NUL, so its length of 9 is given by hand; read as a C string
  // it would be empty. Both records write events/0.kvla, which shows that writes to the same path
  // are neither merged nor reordered.
  TransactionRecord first{.id = "first",
                          .writeIntents = {{"events/0.kvla", std::string("\0\1binary\xff", 9)}, {"indexes/x", ""}},
                          .removeIntents = {{"tmp"}, {"indexes/old"}}};
  TransactionRecord second{.writeIntents = {{"events/0.kvla", "newer"}}};
  File file = EncodeFile({&first, &second});
  ASSERT_FALSE(file.Validate(kCurrentVersion));
  EXPECT_EQ(file.Size(), kHeaderSize + first.EncodedSize() + second.EncodedSize());

  auto records = DecodeTransactions(file.Body());
  ASSERT_TRUE(records.has_value()) << records.error().Message();
  ASSERT_EQ(records->size(), 2u);
  const TransactionRecord& a = (*records)[0];
  EXPECT_TRUE(a.id.empty());  // not stored
  ASSERT_EQ(a.writeIntents.size(), 2u);
  EXPECT_EQ(a.writeIntents[0].path, "events/0.kvla");
  EXPECT_EQ(a.writeIntents[0].content, first.writeIntents[0].content);
  EXPECT_EQ(a.writeIntents[1].content, "");
  ASSERT_EQ(a.removeIntents.size(), 2u);
  EXPECT_EQ(a.removeIntents[1].path, "indexes/old");
  EXPECT_EQ((*records)[1].writeIntents[0].content, "newer");
  // Re-encoding gives records of the same lengths.
  EXPECT_EQ(a.Encode().size(), first.Encode().size());
  // Since the id is not stored, a record without one encodes to the same bytes after the round
  // trip.
  EXPECT_EQ((*records)[1].Encode(), second.Encode());
}

// The journal hands each file's bytes back as the next one's room: nothing of an earlier, larger
// or smaller, file may show through.
TEST(JournalFile, AFileEncodedInUsedRoomIsTheFileEncodedAfresh) {
  TransactionRecord small{.writeIntents = {{"a", "xy"}}};
  TransactionRecord large{.writeIntents = {{"events/0.kvla", std::string(5000, 'e')}}, .removeIntents = {{"tmp"}}};
  const std::string fresh = EncodeFile({&small}).Bytes();
  std::string room = EncodeFile({&large, &small}).Bytes();
  // The first round reuses the room of a larger file, the second that of a file of equal size
  // handed on by the first.
  for (int round = 0; round < 2; ++round) {
    File again = EncodeFile({&small}, std::move(room));
    EXPECT_EQ(again.Bytes(), fresh) << "round " << round;
    EXPECT_FALSE(again.Validate(kCurrentVersion));
    room = std::move(again).Bytes();
  }
  // Longer than the 93-byte header but far shorter than the file to build, so the old bytes must
  // be dropped and the room must grow.
  std::string garbage(200, '\xff');
  EXPECT_EQ(EncodeFile({&large}, std::move(garbage)).Bytes(), EncodeFile({&large}).Bytes());
}

TEST(JournalFile, DamagedBodyFailsValidation) {
  TransactionRecord r{.writeIntents = {{"a", "xy"}}};
  std::string bytes = EncodeFile({&r}).Bytes();
  // Turns the final "y" of the content into "x". The lengths still fit, so the checksum alone can
  // tell.
  bytes.back() ^= 1;
  Error err = File(bytes).Validate(kCurrentVersion);
  EXPECT_EQ(err.Message(), "file checksum does not match");
  // One byte short of the 93-byte header, which is reported before any checksum mismatch.
  EXPECT_EQ(File(bytes.substr(0, 92)).Validate(kCurrentVersion).Message(), "file header is incomplete");
}

TEST(JournalFile, ShortChecksumFieldCannotBeParsed) {
  // The cut at 70 bytes leaves fewer than the 32 checksum bytes that parsing needs.
  auto checksum = ParseBodyChecksum(File(NewFileHeader().substr(0, 70)));
  ASSERT_FALSE(checksum.has_value());
  EXPECT_THAT(checksum.error().Message(), HasSubstr("failed to parse "));
  EXPECT_THAT(checksum.error().Message(), HasSubstr(" as SHA256: "));
}

// The want pointer refers to one of the namespace's error constants and owns nothing.
struct DecodeCase {
  const char* name;
  std::string body;
  const Error* want;  // the record's error inside "failed to decode transactions: %w"
};

TEST(JournalFile, DecodeErrors) {
  // A whole record of 35 bytes. Without its last byte, W = 19 faces only 18 bytes. With its first
  // 20 bytes repeated behind it, the second record has just 4 of its 19, and the whole body fails.
  const std::string ok = Record(Write("a", "xy"), "");
  // For "W + R overflows", 8 bytes follow the lengths: W = 8 uses them up, so R no longer fits and
  // no sum is needed. For "intent runs past W into R", the section of 17 bytes holds the two
  // lengths and the path, so the one content byte is missing although the bytes of R come next.
  const std::vector<DecodeCase> cases = {
      {"ten bytes", std::string(10, '\0'), &ErrTransactionRecordIncomplete},
      {"W is -1", I64(-1) + I64(0), &ErrTransactionRecordInvalid},
      {"R is -1", I64(0) + I64(-1), &ErrTransactionRecordInvalid},
      {"cut inside the intents", ok.substr(0, ok.size() - 1), &ErrTransactionRecordIncomplete},
      {"cut after a whole record", ok + ok.substr(0, 20), &ErrTransactionRecordIncomplete},
      {"negative content length", Record(I64(1) + I64(-2) + "a", ""), &ErrTransactionRecordInvalid},
      {"negative path length", Record(I64(-1) + I64(0), ""), &ErrTransactionRecordInvalid},
      {"negative remove path length", Record("", I64(-5)), &ErrTransactionRecordInvalid},
      {"W beyond the body", I64(kMax) + I64(0), &ErrTransactionRecordIncomplete},
      {"W + R overflows", I64(8) + I64(kMax - 4) + std::string(8, '\0'), &ErrTransactionRecordIncomplete},
      {"P beyond the section", Record(I64(kMax) + I64(0), ""), &ErrTransactionRecordIncomplete},
      {"P + C overflows", Record(I64(kMax) + I64(kMax) + "xx", ""), &ErrTransactionRecordIncomplete},
      {"P + C overflows by little", Record(I64(1) + I64(kMax) + "a", ""), &ErrTransactionRecordIncomplete},
      {"intent runs past W into R", I64(17) + I64(2) + Write("a", "x").substr(0, 17) + "xy",
       &ErrTransactionRecordIncomplete},
      {"remove intent shorter than its length", Record("", I64(3) + "ab"), &ErrTransactionRecordIncomplete},
      {"remove intent header cut", Record("", I64(3).substr(0, 5)), &ErrTransactionRecordIncomplete},
      // Paths are checked: a tampered journal must not reach outside the data directory.
      {"absolute write path", Record(Write("/etc/passwd", "x"), ""), &ErrTransactionRecordInvalid},
      {"escaping write path", Record(Write("../x", "x"), ""), &ErrTransactionRecordInvalid},
      {"escaping after a detour", Record(Write("events/../../x", "x"), ""), &ErrTransactionRecordInvalid},
      {"empty write path", Record(Write("", "x"), ""), &ErrTransactionRecordInvalid},
      {"write path with NUL", Record(Write(std::string("a\0b", 3), "x"), ""), &ErrTransactionRecordInvalid},
      {"removing the data directory", Record("", Remove(".")), &ErrTransactionRecordInvalid},
      {"removing the data directory by detour", Record("", Remove("events/..")), &ErrTransactionRecordInvalid},
      {"removing its parent", Record("", Remove("..")), &ErrTransactionRecordInvalid},
      {"absolute remove path", Record("", Remove("/")), &ErrTransactionRecordInvalid},
  };
  for (const DecodeCase& c : cases) {
    auto records = DecodeTransactions(c.body);
    // Asserted because error() is read next, which needs a failed result.
    ASSERT_FALSE(records.has_value()) << c.name;
    // The wrapped error must still be recognisable by its kind. The exact text below also shows
    // that the intent's own message does not appear in it.
    EXPECT_TRUE(Is(records.error(), *c.want)) << c.name << ": " << records.error().Message();
    EXPECT_EQ(records.error().Message(), "failed to decode transactions: " + c.want->Message()) << c.name;
  }
}

// Called directly, the intent decoders give the intent errors; these turn into record errors only
// inside a record.
TEST(JournalFile, IntentDecodersReportTheirOwnErrors) {
  WriteIntent w;
  EXPECT_TRUE(Is(w.Decode(std::string(15, '\0')).error(), ErrIntentIncomplete));
  EXPECT_TRUE(Is(w.Decode(I64(0) + I64(-1)).error(), ErrIntentInvalid));
  // P promises two bytes and only one follows.
  EXPECT_TRUE(Is(w.Decode(I64(2) + I64(0) + "a").error(), ErrIntentIncomplete));
  // Trailing bytes are no error here: the returned 28 tells the caller where the next intent would
  // begin.
  auto n = w.Decode(Write("dir/f", "content") + "trailing");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 16u + 5 + 7);
  EXPECT_EQ(w.path, "dir/f");
  EXPECT_EQ(w.content, "content");

  RemoveIntent r;
  // Seven bytes, one fewer than the length field takes.
  EXPECT_TRUE(Is(r.Decode("1234567").error(), ErrIntentIncomplete));
  EXPECT_TRUE(Is(r.Decode(I64(-1)).error(), ErrIntentInvalid));
  auto m = r.Decode(Remove("events") + "x");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, 14u);
  EXPECT_EQ(r.path, "events");
}

TEST(JournalFile, SafeRelativePaths) {
  // A ".." is accepted as long as the resolved path stays inside, as in "a/../b", and so are names
  // that merely begin with two dots.
  for (const char* good : {"a", "events/0.kvla", "a/../b", "./a", "a//b/", "..a", "a/..b"}) {
    EXPECT_TRUE(IsSafeRelativePath(good)) << good;
  }
  // Both "." and "./" name the data directory itself, which is refused like a path outside it;
  // "a/../../b" resolves to "../b".
  for (const char* bad : {"", ".", "./", "..", "../a", "a/../..", "a/../../b", "/a", "//a"}) {
    EXPECT_FALSE(IsSafeRelativePath(bad)) << bad;
  }
}

}  // namespace
}  // namespace korvala::old::storage::modules::journaling::journalfile
