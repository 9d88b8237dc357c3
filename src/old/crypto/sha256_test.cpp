/*
 * Checks that the raw, hexadecimal and short forms of a digest agree, using the known SHA-256 of
 * "abc", and that parsing takes 32 bytes only.
 */
#include "old/crypto/sha256.hpp"

#include <gtest/gtest.h>

namespace korvala::old::crypto {
namespace {

TEST(SHA256, RawAndHexAgree) {
  SHA256 digest = NewSHA256FromString("abc");
  EXPECT_EQ(digest.Hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest.Raw()[0], 0xba);
  EXPECT_EQ(digest.Raw()[31], 0xad);
  // Three bytes give six hexadecimal digits.
  EXPECT_EQ(digest.Short().String(), "ba7816");
  EXPECT_EQ(NewSHA256(std::string_view("abc")), digest);
}

TEST(SHA256, ParseFromByteSliceTakesExactly32Bytes) {
  SHA256 digest = NewSHA256FromString("abc");
  auto parsed = ParseSHA256FromByteSlice(digest.RawView());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Hex(), digest.Hex());
  EXPECT_EQ(*parsed, digest);

  // Covers empty input and the lengths just below and above 32.
  for (size_t length : {0u, 31u, 33u}) {
    auto bad = ParseSHA256FromByteSlice(std::string(length, 'x'));
    ASSERT_FALSE(bad.has_value()) << length;
    EXPECT_EQ(bad.error().Message(), "invalid hash length");
  }
}

TEST(SHA256, AllZeros) {
  SHA256 zeros = GetSHA256AllZeros();
  // The default constructor sets the text separately from the bytes, so both are checked.
  EXPECT_EQ(zeros.Hex(), std::string(64, '0'));
  EXPECT_EQ(zeros.RawView(), std::string(32, '\0'));
  EXPECT_EQ(zeros.Short().String(), "000000");
}

}  // namespace
}  // namespace korvala::old::crypto
