/*
 * Pins the node file format byte by byte and checks how damaged files are refused. Layout tests
 * build a file through the setters, compare its bytes with hand-made ones and decode them again.
 * Failure tests either damage a good file, to reach the header checks, or wrap a bad body in a
 * correct checksum, so that validation passes and only the decoder can object.
 */
#include "old/storage/datastructures/btree/nodefile/nodefile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "old/storage/datastructures/encoding/little_endian.hpp"

namespace korvala::old::storage::datastructures::btree::nodefile {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Hex(std::string_view bytes) { return utils::cryptoutils::HexString(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())); }

// A pointer of one repeated byte is easy to tell from another, so swapped left and right pointers
// would show up.
Pointer Filled(uint8_t b) {
  Pointer::Bytes raw;
  raw.fill(b);
  return Pointer(raw);
}

// A node file with the given type byte and body and a correct checksum, whatever the body says.
std::string Craft(uint8_t type, std::string_view body) {
  fileheader::NodeFileHeader file = fileheader::NodeFileHeader::WithType(type);
  file.SetBody(body);
  return std::move(file).Bytes();
}

std::string Int64(int64_t v) {
  std::string out;
  encoding::AppendInt64LE(out, v);
  return out;
}

TEST(NodeFileTest, EmptyLeafFileIsTheGolden) {
  File file = NewLeafNodeFile();
  file.SetLeafNodeBody({}, {}, filepointer::NilPointer, filepointer::NilPointer);
  // The size is 91 bytes of header, 64 for the two pointers and 8 for the zero length of the empty
  // keys item.
  ASSERT_EQ(file.Bytes().size(), 163u);
  EXPECT_EQ(file.Body().size(), 72u);
  EXPECT_EQ(file.FileType(), kLeafNode);
  // The checksum fills bytes 59 to 90, the end of the header. A different value here means that
  // the body bytes or the hashing changed, and with them the format on disk.
  EXPECT_EQ(Hex(file.Bytes().substr(59, 32)), "834a709ba2534ebe3ee1397fd4f7bd288b2acc1d20a08d6c862dcd99b6f04400");
  EXPECT_EQ(file.Bytes().substr(0, 52), "kvla\r\nIt can only be attributable to human error.\r\n\x1a");
  // The version lies between the type byte at 52 and the checksum at 59.
  EXPECT_EQ(file.Bytes().substr(53, 6), std::string(6, '\0'));
  EXPECT_FALSE(file.Validate(kCurrentVersion));

  auto body = DecodeLeafNodeBody(file.Body());
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_TRUE(body->keys.empty());
  EXPECT_TRUE(body->data.empty());
}

TEST(NodeFileTest, FreshHeadersCarryTheirTypeByte) {
  EXPECT_EQ(NewLeafNodeFileHeader().size(), 91u);
  // Byte 52, right after the signature, is the type: 0 for a leaf, 1 for an internal node.
  EXPECT_EQ(NewLeafNodeFileHeader()[52], '\0');
  EXPECT_EQ(NewInternalNodeFileHeader()[52], '\1');
  EXPECT_EQ(NewInternalNodeFile().FileType(), kInternalNode);
  // The checksum of the empty body.
  EXPECT_EQ(Hex(NewLeafNodeFileHeader().substr(59)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(NodeFileTest, LeafBodyLayout) {
  File file = NewLeafNodeFile();
  std::vector<std::string> keys{"a", "bc"};
  std::vector<VarData> values{vardata::Encode("x"), vardata::Encode("")};
  file.SetLeafNodeBody(keys, values, Filled(1), Filled(2));
  std::string_view body = file.Body();
  // The parts are 64 bytes of pointers, 8 + 4 for the keys item, 8 + 1 for the value "x" and 8 for
  // the empty value.
  ASSERT_EQ(body.size(), 93u);
  EXPECT_EQ(body.substr(0, 32), Filled(1).Binary());
  EXPECT_EQ(body.substr(32, 32), Filled(2).Binary());
  // The explicit length 4 is needed because a plain literal would end at the zero byte between the
  // keys.
  EXPECT_EQ(body.substr(64, 12), Int64(4) + std::string("a\0bc", 4));
  // An empty value still takes an item of its own, a bare zero length, so that values and keys
  // keep matching one to one.
  EXPECT_EQ(body.substr(76), Int64(1) + "x" + Int64(0));

  auto decoded = DecodeLeafNodeBody(body);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->left, Filled(1));
  EXPECT_EQ(decoded->right, Filled(2));
  EXPECT_THAT(decoded->keys, ElementsAre("a", "bc"));
  ASSERT_EQ(decoded->data.size(), 2u);
  EXPECT_EQ(decoded->data[0].Data(), "x");
  EXPECT_EQ(decoded->data[1].Data(), "");
}

TEST(NodeFileTest, InternalBodyLayout) {
  File file = NewLeafNodeFile();  // setting an internal body also sets the type byte
  std::vector<std::string> keys{"m"};
  std::vector<Pointer> pointers{Filled(0xAA), Filled(0xBB)};
  // An Error is true when something failed, so ASSERT_FALSE here means success.
  ASSERT_FALSE(file.SetInternalNodeBody(keys, pointers));
  EXPECT_EQ(file.FileType(), kInternalNode);
  EXPECT_EQ(file.Body(), Int64(64) + std::string(Filled(0xAA).Binary()) + std::string(Filled(0xBB).Binary()) + Int64(1) + "m");
  // The parts are 8 for the pointers length, 64 for two pointers, 8 for the keys length and 1 for
  // "m".
  EXPECT_EQ(file.Body().size(), 81u);
  EXPECT_FALSE(file.Validate(kCurrentVersion));

  auto decoded = DecodeInternalNodeBody(file.Body());
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_THAT(decoded->keys, ElementsAre("m"));
  EXPECT_THAT(decoded->pointers, ElementsAre(Filled(0xAA), Filled(0xBB)));
}

TEST(NodeFileTest, InternalBodyNeedsOneMorePointerThanKeys) {
  File file = NewInternalNodeFile();
  // A full copy, so that the last check can show that the refused call changed no byte of header
  // or body.
  std::string before = file.Bytes();
  std::vector<std::string> keys{"a", "b"};
  std::vector<Pointer> pointers{Filled(1), Filled(2)};
  Error err = file.SetInternalNodeBody(keys, pointers);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "#pointers (2) is not equal to #keys+1 (3): internal nodes with n keys must contain exactly n+1 pointers");
  // The longer message must not hide the general error from callers that test for it.
  EXPECT_TRUE(Is(err, ErrPointerCount));
  EXPECT_EQ(file.Bytes(), before);
}

TEST(NodeFileTest, ValidationOrder) {
  // A valid leaf of 163 bytes, the base for the damaged copies below. Its body starts at byte 91.
  std::string leaf = Craft(kLeafNode, std::string(72, '\0'));
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // nullptr: valid
  };
  std::string badSignature = leaf;
  badSignature[10] = 'X';
  std::string badVersion = leaf;
  badVersion[54] = 1;  // 0.1.0, as the second-generation files write 1.0.0 big-endian
  std::string badBody = leaf;
  // Byte 100 lies in the body, so signature, version and type stay intact and the checksum is what
  // fails.
  badBody[100] = 1;
  std::string retyped = leaf;
  // Still valid as a file, since an internal body has no minimum length. Decoding would refuse it:
  // the zero bytes read as no pointers and no keys, where one pointer is needed.
  retyped[52] = 1;  // outside the checksum
  // Sizes sit just below the limits: 90 bytes is one short of a header and 63 one short of two
  // pointers. The case with both signature and version broken fixes which of the two is reported.
  const Case cases[] = {
      {"90 bytes", leaf.substr(0, 90), "file header is incomplete"},
      {"signature", badSignature, "file signature is invalid"},
      {"signature before version", [&] { std::string b = badSignature; b[54] = 1; return b; }(), "file signature is invalid"},
      {"version", badVersion, "file version is incompatible"},
      {"checksum", badBody, "file checksum does not match"},
      {"type 2 with a right checksum", Craft(2, std::string(72, '\0')), "file type is unknown"},
      {"leaf body of 63 bytes", Craft(kLeafNode, std::string(63, '\0')), "file body is incomplete"},
      {"internal body of 0 bytes", Craft(kInternalNode, ""), nullptr},
      {"type changed from 0 to 1", retyped, nullptr},
      {"header only", NewLeafNodeFileHeader().substr(0, 91), "file body is incomplete"},
  };
  for (const Case& c : cases) {
    Error err = File(c.bytes).Validate(kCurrentVersion);
    if (c.message == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.message) << c.name;
    }
  }
}

TEST(NodeFileTest, InconsistentBodiesAreErrorsNotCrashes) {
  // Stands for a leaf's left and right pointers, so that the leaf cases differ only in the items
  // that follow.
  std::string pointers(64, '\0');
  std::string p1(Filled(1).Binary());
  struct Case {
    const char* name;
    bool leaf;
    std::string body;
    const char* fragment;
  };
  // Some lengths probe one check each. Adding 8 to the largest value minus 7 would overflow an
  // int64, so it shows that the bound is compared without that sum. A length of 31 does fit its
  // body and fails only as a part of a pointer. The stray "z" follows a complete empty keys item
  // and is too short to hold another length.
  const Case cases[] = {
      {"leaf without keys item", true, pointers, "leaf has no keys item"},
      {"leaf with fewer values than keys", true, pointers + Int64(3) + std::string("a\0b", 3) + Int64(1) + "x",
       "leaf has 2 keys but 1 values"},
      {"leaf with more values than keys", true, pointers + Int64(1) + "a" + Int64(0) + Int64(0), "leaf has 1 keys but 2 values"},
      {"leaf item running past the end", true, pointers + Int64(5) + "abcd", "invalid length"},
      {"leaf item of huge length", true, pointers + Int64(std::numeric_limits<int64_t>::max()) + "ab", "invalid length"},
      {"leaf item of negative length", true, pointers + Int64(-1), "invalid length"},
      {"leaf with a stray byte", true, pointers + Int64(0) + "z", "invalid length"},
      {"internal without length", false, "", "pointers length is missing"},
      {"internal negative pointers", false, Int64(-32) + Int64(0), "pointers length -32 is negative"},
      {"internal pointers not whole", false, Int64(31) + std::string(31, 'p') + Int64(0), "not a multiple of 32"},
      {"internal pointers past the end", false, Int64(64) + p1 + Int64(0), "runs past the end"},
      {"internal pointers of huge length", false, Int64(std::numeric_limits<int64_t>::max() - 7) + p1, "runs past the end"},
      {"internal without keys length", false, Int64(32) + p1, "keys length is missing"},
      {"internal keys past the end", false, Int64(32) + p1 + Int64(2) + "a", "keys length 2 runs past the end"},
      {"internal keys of huge length", false, Int64(32) + p1 + Int64(std::numeric_limits<int64_t>::max()), "runs past the end"},
      {"internal negative keys", false, Int64(32) + p1 + Int64(-1), "keys length -1 is negative"},
      {"internal with fewer pointers than keys+1", false, Int64(32) + p1 + Int64(3) + std::string("a\0b", 3),
       "#pointers (1) is not equal to #keys+1 (3)"},
      {"internal with more pointers than keys+1", false, Int64(96) + p1 + p1 + p1 + Int64(1) + "a",
       "#pointers (3) is not equal to #keys+1 (2)"},
  };
  for (const Case& c : cases) {
    // Every case passes the file's own validation: only decoding can tell.
    File file(Craft(c.leaf ? kLeafNode : kInternalNode, c.body));
    ASSERT_FALSE(file.Validate(kCurrentVersion)) << c.name;
    // Stays empty when decoding succeeds, so a body that is wrongly accepted fails the assertion
    // after the branches.
    Error err;
    if (c.leaf) {
      if (auto leaf = DecodeLeafNodeBody(file.Body()); !leaf) err = leaf.error();
    } else if (auto internal = DecodeInternalNodeBody(file.Body()); !internal) {
      err = internal.error();
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.Message(), HasSubstr(c.fragment)) << c.name;
    // Holds for the "invalid length" cases too: that error comes from splitting the items, and the
    // leaf decoder wraps it together with ErrBodyMalformed.
    EXPECT_TRUE(Is(err, ErrBodyMalformed)) << c.name;
  }
}

TEST(NodeFileTest, InternalLayoutIgnoresTrailingBytesAndEmptyKeys) {
  std::string p1(Filled(1).Binary());
  // One pointer and no keys is the smallest node that the full decoding accepts.
  auto node = DecodeInternalNodeBody(Int64(32) + p1 + Int64(0) + "trailing");
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_TRUE(node->keys.empty());
  EXPECT_EQ(node->pointers.size(), 1u);
  // The layout alone accepts counts that the full decoding refuses.
  auto layout = DecodeInternalNodeLayout(Int64(64) + p1 + p1 + Int64(3) + std::string("a\0b", 3));
  ASSERT_TRUE(layout);
  // Two keys would need three pointers, and this body has two.
  EXPECT_THAT(layout->keys, ElementsAre("a", "b"));
}

TEST(NodeFileTest, SplitKeys) {
  EXPECT_TRUE(SplitKeys("").empty());
  EXPECT_THAT(SplitKeys("abc"), ElementsAre("abc"));
  // Two zero bytes in a row enclose an empty key, which must be kept or the keys after it would no
  // longer line up with their values or pointers.
  EXPECT_THAT(SplitKeys(std::string("a\0\0b", 4)), ElementsAre("a", "", "b"));
}

}  // namespace
}  // namespace korvala::old::storage::datastructures::btree::nodefile
