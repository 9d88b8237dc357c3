/*
 * Checks the stored layout byte by byte, the round trip through Join and Split, which items own
 * their bytes, and the rejection of malformed input. Expected prefixes come from a separate
 * little-endian writer, so a mistake in the encoder is not repeated in what it is compared with.
 */
#include "old/storage/datastructures/vardata/vardata.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvala::old::storage::datastructures::vardata {
namespace {

// Takes the lowest byte first: 300 is 0x012C, giving 2C, 01 and six zeros. The cast to unsigned
// makes -1 eight FF bytes.
std::string LE(int64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
  return out;
}

TEST(VarData, EncodeLaysOutPrefixAndData) {
  VarData abc = Encode("abc");
  // The length 11 is spelled out because the literal contains zero bytes; without it the string
  // would end after the 03.
  EXPECT_EQ(abc.Binary(), std::string("\x03\0\0\0\0\0\0\0abc", 11));
  EXPECT_EQ(abc.Length(), 11);
  EXPECT_EQ(abc.DataLength(), 3);
  EXPECT_EQ(abc.Data(), "abc");

  VarData empty = Encode("");
  EXPECT_EQ(empty.Binary(), std::string(8, '\0'));
  EXPECT_EQ(empty.Length(), 8);
  EXPECT_EQ(empty, VarData());

  std::string big(300, 'z');
  EXPECT_EQ(Encode(big).Binary().substr(0, 8), LE(300));
}

TEST(VarData, SplitAndJoinRoundTrip) {
  // The first item has a zero byte inside and the second has no data: lengths alone, not content,
  // mark where items end.
  std::string bytes = Join(std::vector<VarData>{Encode(std::string_view("k1\0k2", 5)), Encode(""), Encode(std::string(1000, 'v'))});
  auto items = Split(bytes);
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].Data(), std::string_view("k1\0k2", 5));
  EXPECT_EQ((*items)[1].DataLength(), 0);
  EXPECT_EQ((*items)[2].Data(), std::string(1000, 'v'));
  EXPECT_EQ(Join(*items), bytes);
  EXPECT_EQ(StoredLength(*items), bytes.size());
  // Split items are views of the bytes they came from.
  EXPECT_EQ((*items)[2].Binary().data(), bytes.data() + 8 + 5 + 8);

  auto none = Split("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto zero = Split(std::string(8, '\0'));
  ASSERT_TRUE(zero);
  ASSERT_EQ(zero->size(), 1u);
  EXPECT_EQ((*zero)[0].Data(), "");
}

TEST(VarData, CopyOutlivesItsSource) {
  VarData kept;
  {
    std::string bytes(Encode("value").Binary());
    auto item = Decode(bytes);
    ASSERT_TRUE(item);
    kept = item->Copy();
    // Overwritten at the same size, so an item still looking at these bytes would read X's even
    // before the string is destroyed.
    bytes.assign(bytes.size(), 'X');
  }
  EXPECT_EQ(kept.Data(), "value");
  VarData shared = kept;  // copies of an owning item share its bytes
  EXPECT_EQ(shared.Binary().data(), kept.Binary().data());
}

TEST(VarData, MalformedSequencesGiveInvalidLength) {
  // The two largest prefixes are followed by a single byte and must fail by comparison with what
  // remains. In the last two cases the first item is well formed, and the whole split still fails.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"7 bytes", std::string(7, '\0')},
      {"prefix 5, 4 data bytes", LE(5) + "abcd"},
      {"negative prefix", LE(-1) + "abcdefgh"},
      {"most negative prefix", LE(INT64_MIN)},
      {"prefix that overflows 8 + L", LE(INT64_MAX) + "x"},
      {"prefix one less than overflow", LE(INT64_MAX - 7) + "x"},
      {"second item short", std::string(Encode("ok").Binary()) + LE(3) + "ab"},
      {"trailing partial prefix", std::string(Encode("ok").Binary()) + "\x01\x02"},
  };
  for (const auto& [name, bytes] : cases) {
    auto split = Split(bytes);
    ASSERT_FALSE(split) << name;
    EXPECT_TRUE(split.error().SameAs(ErrInvalidLength)) << name;
  }
  EXPECT_EQ(ErrInvalidLength.Message(), "invalid length");
  // The item takes 10 of the 14 bytes. The "cdef" left over is too short for a prefix, so Split
  // would refuse this input while Decode accepts it.
  const std::string two = LE(2) + "abcdef";
  auto decoded = Decode(two);  // the first item only
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Data(), "ab");
}

}  // namespace
}  // namespace korvala::old::storage::datastructures::vardata
