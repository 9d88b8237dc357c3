/*
 * Pins down the bytes of a tree file and the message given for each kind of damage. A 90-byte
 * header, with a checksum at offsets 58 to 89, is followed by a 40-byte body: eight bytes of
 * branching factor, then a 32-byte root pointer. The tests set the fields and read them back, also
 * from the raw bytes, then spoil one part of a good file at a time.
 */
#include "old/storage/datastructures/btree/treefile/treefile.hpp"

#include <gtest/gtest.h>

namespace korvala::old::storage::datastructures::btree::treefile {
namespace {

std::string Hex(std::string_view bytes) {
  return utils::cryptoutils::HexString(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(TreeFileTest, BranchingFactorTwelveWithNilRootIsTheGolden) {
  File file = NewFile();
  EXPECT_EQ(file.Bytes().size(), 90u);
  file.SetBranchingFactor(12);
  file.SetRootNodePointer(filepointer::NilPointer);
  ASSERT_EQ(file.Bytes().size(), 130u);
  // 12 is stored little-endian in eight bytes, so 0x0c comes first. The explicit length 8 is
  // needed because the literal holds zero bytes, and the string would end at the first of them.
  EXPECT_EQ(file.Body(), std::string("\x0c\0\0\0\0\0\0\0", 8) + std::string(32, '\0'));
  EXPECT_EQ(Hex(file.Bytes().substr(58, 32)), "e50e681f92bddce04a28a909d489babd0497b424ff668069cf7b71ee86544aa5");
  EXPECT_EQ(file.Bytes().substr(0, 52), "kvla\r\nIt can only be attributable to human error.\r\n\x1a");
  EXPECT_FALSE(file.Validate(kCurrentVersion));
  EXPECT_EQ(file.BranchingFactor(), 12);
  EXPECT_EQ(file.RootNodePointer(), filepointer::NilPointer);
}

TEST(TreeFileTest, EachSetterKeepsTheOtherField) {
  Pointer::Bytes raw;
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i + 1);
  File file;
  file.SetRootNodePointer(Pointer(raw));
  EXPECT_EQ(file.Body().size(), 40u);
  EXPECT_EQ(file.BranchingFactor(), 0);
  file.SetBranchingFactor(-3);
  EXPECT_EQ(file.RootNodePointer(), Pointer(raw));
  EXPECT_EQ(file.BranchingFactor(), -3);
  File reread(file.Bytes());
  // A factor of -3 passes here: file validation does not judge the value, and
  // VerifyStructuralIntegrity tests it separately with IsValidBranchingFactor.
  EXPECT_FALSE(reread.Validate(kCurrentVersion));
  EXPECT_EQ(reread.RootNodePointer(), Pointer(raw));
}

TEST(TreeFileTest, ValidationOrder) {
  File good;
  good.SetBranchingFactor(12);
  auto withBody = [](std::string body) {
    fileheader::TreeFileHeader f;
    // SetBody renews the checksum too, which leaves the body's length as the one fault.
    f.SetBody(body);
    return std::move(f).Bytes();
  };
  std::string badVersion = good.Bytes();
  badVersion[53] = 1;
  std::string badChecksum = good.Bytes();
  // Offset 95 lies in the body, which begins at 90, so the stored checksum no longer fits.
  badChecksum[95] = 'x';
  std::string badSignature = good.Bytes();
  badSignature[0] = 'K';
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {good.Bytes().substr(0, 89), "file header is incomplete"},
      {badSignature, "file signature is invalid"},
      {badVersion, "file version is incompatible"},
      {badChecksum, "file checksum does not match"},
      {withBody(std::string(39, '\0')), "file Body is incomplete"},
      {withBody(std::string(41, '\0')), "file Body is incomplete"},
      {NewFileHeader(), "file Body is incomplete"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(File(c.bytes).Validate(kCurrentVersion).Message(), c.message) << c.bytes.size();
  }
  // Readers of an unvalidated short file get zeros, not a crash.
  EXPECT_EQ(File("kv").BranchingFactor(), 0);
  EXPECT_EQ(File("kv").RootNodePointer(), filepointer::NilPointer);
}

}  // namespace
}  // namespace korvala::old::storage::datastructures::btree::treefile
