/*
 * Pins the batch file's byte layout, what its checksum covers and how its name is padded. Files
 * are built through File, altered by flipping single bits or cutting them short, and read back
 * with FromBytes and Verify, where EXPECT_FALSE means no error.
 */
#include "persistence/filesystemstore/eventsfile/eventsfile.hpp"

#include <gtest/gtest.h>

#include "utils/cryptoutils/sha256.hpp"

namespace korvala::persistence::filesystemstore::eventsfile {
namespace {

TEST(BatchFile, FreshFileIsTheBareHeader) {
  File f;
  ASSERT_EQ(f.Bytes().size(), 74u);
  // The explicit lengths matter: the version bytes start with a NUL, which would otherwise end the
  // literal at once.
  std::string want = std::string("kvla\r\nMy God, it's full of stars.\r\n\x1A", 36) + std::string("\0\1\0\0\0\0", 6);
  auto empty = utils::cryptoutils::Sum256(std::string_view());
  want.append(reinterpret_cast<const char*>(empty.data()), 32);
  EXPECT_EQ(f.Bytes(), want);
  EXPECT_EQ(f.GetHeader().Version(), NewVersion(1, 0, 0));
  // 0x0102 has two different bytes, so a swapped byte order would show.
  EXPECT_EQ(NewVersion(0x0102, 3, 0xFFFF), std::string("\x01\x02\x00\x03\xFF\xFF", 6));
  EXPECT_FALSE(f.Verify());
  EXPECT_TRUE(f.Body().empty());
}

TEST(BatchFile, ChecksumCoversTheBodyOnly) {
  File f;
  // Two appends must give the same file as one, since the checksum is taken over the whole body.
  f.Append("[");
  f.Append("{\"a\":1}]");
  File once;
  once.Append("[{\"a\":1}]");
  EXPECT_EQ(f.Bytes(), once.Bytes());
  EXPECT_FALSE(f.Verify());

  // The body is 9 bytes, 74 to 82: its first byte, one inside and its last.
  for (size_t at : {size_t{74}, size_t{80}, f.Bytes().size() - 1}) {
    std::string bytes = f.Bytes();
    bytes[at] ^= 0x01;
    Error err = File::FromBytes(bytes).Verify();
    EXPECT_TRUE(Is(err, ErrChecksumMismatch)) << at;
    EXPECT_EQ(err.Message(), "checksums must match");
  }
  // Signature word, phrase, separator and version are written but not checked.
  for (size_t at : {0u, 10u, 35u, 36u, 41u}) {
    std::string bytes = f.Bytes();
    bytes[at] ^= 0x01;
    EXPECT_FALSE(File::FromBytes(bytes).Verify()) << at;
  }
  std::string bytes = f.Bytes();
  bytes[50] ^= 0x01;  // the checksum itself
  EXPECT_TRUE(Is(File::FromBytes(bytes).Verify(), ErrChecksumMismatch));
}

TEST(BatchFile, ShortFileHasNoCompleteChecksum) {
  // 73 is one byte short of a header.
  for (size_t size : {0u, 50u, 73u}) {
    Error err = File::FromBytes(File().Bytes().substr(0, size)).Verify();
    EXPECT_EQ(err.Message(), "saved checksum must be of correct length") << size;
  }
}

TEST(BatchFile, NamesPadButNeverCut) {
  EXPECT_EQ(FileName("0"), "0000000000.kvla");
  EXPECT_EQ(FileName("42"), "0000000042.kvla");
  EXPECT_EQ(FileName("1234567890"), "1234567890.kvla");
  EXPECT_EQ(FileName("12345678901"), "12345678901.kvla");
}

}  // namespace
}  // namespace korvala::persistence::filesystemstore::eventsfile
