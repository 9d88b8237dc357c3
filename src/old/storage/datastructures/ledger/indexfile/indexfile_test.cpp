/*
 * Pins the byte layout of index files with golden values, then checks the reading and validation
 * built on it. Files are made through AppendEntry and AppendEntries, which keep the checksum
 * right; the validation cases then damage such bytes on purpose and compare the result with the
 * fixed errors of FileErrors.
 */
#include "old/storage/datastructures/ledger/indexfile/indexfile.hpp"

#include <gtest/gtest.h>

#include "old/crypto/sha256.hpp"
#include "old/shared/index_entry.hpp"

namespace korvala::old::storage::datastructures::ledger::indexfile {
namespace {

// Used for its printing alone: the bytes are shown as hex, not hashed, so 24 bytes give 48 digits.
std::string Hex(std::string_view bytes) { return crypto::SHA256Short(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())).String(); }

TEST(IndexFile, FreshFileGolden) {
  File f = NewFile();
  EXPECT_EQ(f.Size(), 90u);
  EXPECT_EQ(NewFileHeader(), f.Bytes());
  EXPECT_EQ(crypto::NewSHA256(f.Bytes()).Hex(), "313d51477016db25a78d47edd3cc7664947faf306d82345a499aac238055a65d");
  EXPECT_TRUE(f.Validate(CurrentVersion).IsNil());
  EXPECT_EQ(f.Body().EntriesCount(), 0u);
}

TEST(IndexFile, OneEntryGolden) {
  EXPECT_EQ(Hex(EncodeIndexEntry(7, 5, 74)), "070000000000000005000000000000004a00000000000000");
  File f;
  f.AppendEntry({7, 5, 74});
  EXPECT_EQ(f.Size(), 114u);
  // The checksum is the last 32 of the 90 header bytes, at 58 to 89.
  EXPECT_EQ(Hex(f.Bytes().substr(58, 32)), "a3829a505472e4c1cf797950dbb982ecd38384a6ec6b7906041862976955b214");
  EXPECT_TRUE(f.Validate(CurrentVersion).IsNil());
  ASSERT_EQ(f.Body().EntriesCount(), 1u);
  IndexEntry e = f.Body().Entry(0);
  EXPECT_EQ(e.EventID(), 7);
  EXPECT_EQ(e.EarliestEventID(), 5);
  EXPECT_EQ(e.Offset(), 74);
}

TEST(IndexFile, EntriesAreReadAtTheirPlace) {
  File f;
  f.AppendEntry({1, 0, 74});
  f.AppendEntries(std::vector<IndexEntry>{{2, 0, 300}, {-3, INT64_MAX, INT64_MIN}});
  EXPECT_EQ(f.Size(), 162u);
  ASSERT_EQ(f.Body().EntriesCount(), 3u);
  // Entry 2 starts at 90 + 2 * 24 = 138. Its negative ID and the two int64 extremes show that the
  // sign and all eight bytes survive.
  EXPECT_EQ(f.Body().Entry(2), IndexEntry::Decode(std::string_view(f.Bytes()).substr(138, 24)));
  EXPECT_EQ(f.Body().Entry(2), (IndexEntry{-3, INT64_MAX, INT64_MIN}));
  EXPECT_EQ(f.Body().Entry(1), (IndexEntry{2, 0, 300}));
  EXPECT_EQ(f.Body().Entry(3), IndexEntry{});  // past the end: nothing read

  // Appending in one go gives the same bytes as one at a time.
  File oneByOne;
  for (IndexEntry e : {IndexEntry{1, 0, 74}, IndexEntry{2, 0, 300}, IndexEntry{-3, INT64_MAX, INT64_MIN}}) {
    oneByOne.AppendEntry(e);
  }
  EXPECT_EQ(oneByOne.Bytes(), f.Bytes());
}

TEST(IndexFile, ValidationFailures) {
  const auto& e = FileErrors();
  File good;
  good.AppendEntries(std::vector<IndexEntry>{{1, 0, 74}, {2, 0, 100}});
  std::string extended = good.Bytes() + EncodeIndexEntry(3, 0, 120);  // checksum not rewritten
  // AppendToBody rewrites the checksum, so this file passes that check and fails only because 49
  // bytes are not a multiple of 24.
  fileheader::IndexFileHeader stray(good.Bytes());
  stray.AppendToBody("x");  // 48 + 1 with a correct checksum
  std::string phrase = NewFileHeader();
  phrase[20] = 'X';

  // The first case breaks both the length and the signature; expecting headerIncomplete fixes that
  // the length is checked first.
  struct Case {
    std::string name;
    std::string bytes;
    Error want;
  } cases[] = {
      {"89 bytes of anything", std::string(89, 'k'), e.headerIncomplete},
      {"89 bytes of a good header", NewFileHeader().substr(0, 89), e.headerIncomplete},
      {"one letter of the phrase", phrase, e.signatureInvalid},
      {"extended without checksum", extended, e.checksumMismatch},
      {"stray byte", std::move(stray).Bytes(), e.bodyIncomplete},
  };
  for (const Case& c : cases) {
    Error got = File(c.bytes).Validate(CurrentVersion);
    EXPECT_TRUE(got.SameAs(c.want)) << c.name << ": " << got.Message();
  }
  // The file itself is intact here; only the version the caller expects differs.
  EXPECT_TRUE(File(good.Bytes()).Validate({0, 0, 1}).SameAs(e.versionIncompatible));
}

TEST(IndexFile, SharedNameIsTheSameType) {
  shared::IndexEntry fromShared{7, 5, 74};
  IndexEntry here = fromShared;
  EXPECT_EQ(here.Encode(), EncodeIndexEntry(7, 5, 74));
}

}  // namespace
}  // namespace korvala::old::storage::datastructures::ledger::indexfile
