/*
 * Checks the node format on bytes in memory, and the list on node files in a test directory. The
 * list tests share a fixture whose transaction writes into that directory, so a test can append
 * through the list, read or damage a node file directly, and then drain the list to see which
 * values and which error come out. Sizes are chosen right at the node limit to pin down when a new
 * node starts.
 */
#include "old/storage/datastructures/linkedlist/linkedlist.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "old/transactions/write_through.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage::datastructures::linkedlist {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// A value whose byte form is its text; "bad" bytes refuse to decode.
struct Text {
  std::string text;
  Result<std::string> MarshalBinary() const {
    // Append encodes the value before it loads the tail, so this failure leaves the files and the
    // length as they were.
    if (text == "unmarshalable") return Unexpected(Error::New("cannot marshal"));
    return text;
  }
  Error UnmarshalBinary(std::string_view bytes) {
    if (bytes == "bad") return Error::New("cannot unmarshal");
    text = std::string(bytes);
    return Error();
  }
};

std::string Hex(std::string_view bytes) {
  return utils::cryptoutils::HexString(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Says the first few names it is asked about exist, to show that a taken name is drawn again.
class TakenNames : public transactions::Transaction {
 public:
  // Borrows the inner transaction, which has to outlive this one.
  TakenNames(transactions::Transaction& inner, int taken) : inner_(inner), taken_(taken) {}
  Error Mkdir(std::string_view p) override { return inner_.Mkdir(p); }
  Result<std::vector<transactions::FileInfo>> ReadDir(std::string_view p) override { return inner_.ReadDir(p); }
  Result<std::string> ReadFile(std::string_view p) override { return inner_.ReadFile(p); }
  Error Remove(std::string_view p) override { return inner_.Remove(p); }
  Error RemoveAll(std::string_view p) override { return inner_.RemoveAll(p); }
  Result<transactions::FileInfo> Stat(std::string_view p) override {
    ++stats;
    // With taken_ at 2, the first two calls report a file and the third asks the inner
    // transaction.
    if (taken_-- > 0) return transactions::FileInfo{};
    return inner_.Stat(p);
  }
  Error WriteFile(std::string_view p, std::string c) override { return inner_.WriteFile(p, std::move(c)); }
  int stats = 0;

 private:
  transactions::Transaction& inner_;
  int taken_;
};

class LinkedListTest : public ::testing::Test {
 protected:
  // NewLinkedList writes into the directory but does not make it.
  void SetUp() override { dir_.MakeDir("list"); }

  LinkedList<Text> NewList() {
    auto list = LinkedList<Text>::NewLinkedList(tx_, "list");
    EXPECT_TRUE(list) << list.error().Message();
    return std::move(*list);
  }
  struct Drained {
    std::vector<std::string> values;
    Error err;
  };
  // Reads the stream to its end. An error is kept rather than ending the loop, so that an item
  // delivered after it fails the test.
  Drained Drain(const LinkedList<Text>& list) {
    Drained out;
    auto stream = list.Entries(Context::Background(), tx_);
    while (auto item = stream.Next()) {
      EXPECT_FALSE(out.err) << "an error must be the last item";
      if (item->IsError()) {
        out.err = item->Err();
      } else {
        out.values.push_back(item->Data().text);
      }
    }
    return out;
  }
  // Does not validate, so a test can also load a node it means to change or check itself.
  Node ReadNode(const std::string& name) { return Node(dir_.Get("list/" + name)); }

  // Declared before tx_, whose initializer needs its path.
  utils::filesystemutils::TestDirectory dir_;
  transactions::WriteThrough tx_ = transactions::NewWriteThrough(fsutil::NewDirectory(dir_.Path()));
};

TEST(ListNodeTest, AFreshNodeIsTheGolden) {
  Node node = NewNode();
  const std::string& bytes = node.Bytes();
  // 83 bytes of header and two pointers of 32 bytes each.
  ASSERT_EQ(bytes.size(), 147u);
  EXPECT_EQ(bytes.substr(0, 45), "kvla\r\nEi gude, wie? Wo machst dann du hie?\r\n\x1a");
  EXPECT_EQ(bytes.substr(45, 6), std::string(6, '\0'));
  // The checksum fills bytes 51 to 82, the end of the header, and covers the body of two nil
  // pointers.
  EXPECT_EQ(Hex(bytes.substr(51, 32)), "f5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b");
  EXPECT_EQ(bytes.substr(83), std::string(64, '\0'));
  EXPECT_FALSE(node.Validate(0, 0, 0));
  EXPECT_TRUE(filepointer::IsNilPointer(node.NextPointer()));
  EXPECT_TRUE(filepointer::IsNilPointer(node.PreviousPointer()));
  auto entries = node.Entries();
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

TEST(ListNodeTest, ChangesRenewTheChecksum) {
  Node node;
  Pointer::Bytes raw;
  raw.fill(7);
  node.SetNextPointer(Pointer(raw));
  node.AppendEntry("abc");
  node.AppendEntry("");
  EXPECT_FALSE(node.Validate(0, 0, 0));
  EXPECT_EQ(node.NextPointer(), Pointer(raw));
  // "abc" takes 8 bytes of length and 3 of text; the empty value takes its length alone.
  EXPECT_EQ(node.Bytes().size(), 147u + 11 + 8);
  auto entries = node.Entries();
  ASSERT_TRUE(entries);
  ASSERT_THAT(*entries, SizeIs(2));
  EXPECT_EQ((*entries)[0].Data(), "abc");
  EXPECT_EQ((*entries)[1].Data(), "");
}

// Each damaged copy keeps the old checksum. The cases with two faults show which one is reported
// first.
TEST(ListNodeTest, ValidationOrder) {
  Node good;
  good.AppendEntry("x");
  std::string badSignature = good.Bytes();
  // Turns the "E" of the signature into a small letter.
  badSignature[6] = 'e';
  std::string badVersion = good.Bytes();
  // Byte 45 is the first one after the signature, where the version starts.
  badVersion[45] = 1;
  std::string badBody = good.Bytes();
  // The last byte belongs to the value "x", so only the body is wrong.
  badBody.back() = 'y';
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty", "", "file is shorter than a node"},
      {"header only", good.Bytes().substr(0, 83), "file is shorter than a node"},
      {"one pointer short", good.Bytes().substr(0, 146), "file is shorter than a node"},
      {"signature", badSignature, "invalid file signature"},
      {"signature before version", [&] { std::string b = badSignature; b[45] = 1; return b; }(), "invalid file signature"},
      {"version", badVersion, "invalid file version"},
      {"version before body", [&] { std::string b = badVersion; b.back() = 'y'; return b; }(), "invalid file version"},
      {"body", badBody, "invalid body checksum"},
  };
  for (const Case& c : cases) EXPECT_EQ(Node(c.bytes).Validate(0, 0, 0).Message(), c.message) << c.name;
  // A different patch number alone is enough to refuse the file.
  EXPECT_EQ(good.Validate(0, 0, 1).Message(), "invalid file version");
}

TEST_F(LinkedListTest, ANewListIsOneFreshNode) {
  LinkedList<Text> list = NewList();
  auto names = dir_.Names("list");
  ASSERT_THAT(names, SizeIs(1));
  EXPECT_EQ(names[0].size(), 64u);
  EXPECT_EQ(names[0].find_first_not_of("0123456789abcdef"), std::string::npos);
  // A new list writes its head at once, so even an empty list has a node to read.
  EXPECT_EQ(dir_.Get("list/" + names[0]), NewNode().Bytes());
  EXPECT_EQ(list.Len(), 0);
  Drained all = Drain(list);
  EXPECT_TRUE(all.values.empty());
  EXPECT_FALSE(all.err);
}

TEST_F(LinkedListTest, ValuesComeBackInOrderAcrossNodes) {
  LinkedList<Text> list = NewList();
  std::vector<std::string> want;
  // Values of 300,000 bytes fit three to a node of 1 MiB.
  for (int i = 0; i < 7; ++i) {
    want.push_back(std::string(300'000, static_cast<char>('a' + i)));
    // Three values bring a node to 147 + 3 * 300,008 = 900,171 bytes; a fourth would pass
    // 1,048,576 and goes to a new node.
    ASSERT_FALSE(list.Append(tx_, Text{want.back()}));
  }
  want.push_back("small");
  ASSERT_FALSE(list.Append(tx_, Text{want.back()}));
  EXPECT_EQ(list.Len(), 8);
  Drained all = Drain(list);
  ASSERT_FALSE(all.err) << all.err.Message();
  EXPECT_EQ(all.values, want);
  // The nodes hold three values, three values, and the seventh together with "small".
  EXPECT_THAT(dir_.Names("list"), SizeIs(3));
  auto pull = list.Iterate(tx_);
  auto first = pull.Next(Context::Background());
  // The first test is for an error, the second for the end of the list.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->text, want[0]);
}

TEST_F(LinkedListTest, AFullTailStartsALinkedNode) {
  LinkedList<Text> list = NewList();
  std::string head = dir_.Names("list")[0];
  // 147 + 8 + 1,048,000 leaves room below 1 MiB for 421 more bytes of a value, not for 422.
  ASSERT_FALSE(list.Append(tx_, Text{std::string(1'048'000, 'a')}));
  // The sum checked is 1,048,155 + 421 = 1,048,576, which is just allowed. The length prefix is
  // not part of it, so the file ends up at 1,048,584 bytes.
  ASSERT_FALSE(list.Append(tx_, Text{std::string(421, 'b')}));
  EXPECT_THAT(dir_.Names("list"), SizeIs(1));
  // The tail is already longer than the limit, so this value goes to a new node whatever its
  // length.
  ASSERT_FALSE(list.Append(tx_, Text{std::string(422, 'c')}));
  auto names = dir_.Names("list");
  ASSERT_THAT(names, SizeIs(2));
  // Names are drawn without regard to age, so the tail is found as the one that is not the head.
  std::string tail = names[0] == head ? names[1] : names[0];

  Node headNode = ReadNode(head);
  Node tailNode = ReadNode(tail);
  // The head was changed again when the second node was linked to it, so its checksum must have
  // been renewed.
  EXPECT_FALSE(headNode.Validate(0, 0, 0));
  EXPECT_FALSE(tailNode.Validate(0, 0, 0));
  EXPECT_EQ(headNode.NextPointer().Hex(), tail);
  EXPECT_TRUE(filepointer::IsNilPointer(headNode.PreviousPointer()));
  EXPECT_EQ(tailNode.PreviousPointer().Hex(), head);
  EXPECT_TRUE(filepointer::IsNilPointer(tailNode.NextPointer()));
  auto entries = tailNode.Entries();
  ASSERT_TRUE(entries);
  ASSERT_THAT(*entries, SizeIs(1));
  EXPECT_EQ((*entries)[0].Data(), std::string(422, 'c'));
}

TEST_F(LinkedListTest, AHugeFirstValueLeavesTheHeadEmpty) {
  LinkedList<Text> list = NewList();
  // 147 + 1,048,430 is 1,048,577, one byte over the limit, so the value skips even the empty head
  // and lands in a second node.
  ASSERT_FALSE(list.Append(tx_, Text{std::string(1'048'430, 'h')}));
  ASSERT_THAT(dir_.Names("list"), SizeIs(2));
  // The iterator has to pass over a node without items instead of taking it for the end.
  Drained all = Drain(list);
  ASSERT_FALSE(all.err);
  ASSERT_THAT(all.values, SizeIs(1));
  EXPECT_EQ(all.values[0].size(), 1'048'430u);
}

TEST_F(LinkedListTest, FailuresEndTheStreamAsItsLastItem) {
  LinkedList<Text> list = NewList();
  ASSERT_FALSE(list.Append(tx_, Text{"one"}));
  Error unmarshalable = list.Append(tx_, Text{"unmarshalable"});
  EXPECT_EQ(unmarshalable.Message(), "cannot marshal");
  EXPECT_EQ(list.Len(), 1);
  // These bytes are stored without complaint; they fail only when they are decoded on reading.
  ASSERT_FALSE(list.Append(tx_, Text{"bad"}));
  ASSERT_FALSE(list.Append(tx_, Text{"never read"}));
  Drained all = Drain(list);
  EXPECT_THAT(all.values, ElementsAre("one"));
  EXPECT_EQ(all.err.Message(), "cannot unmarshal");

  // A damaged node file ends the stream with its validation error.
  std::string name = dir_.Names("list")[0];
  std::string bytes = dir_.Get("list/" + name);
  // All values share one node, so a single flipped bit keeps back even "one", which could be read
  // before.
  bytes.back() ^= 1;
  dir_.Put("list/" + name, bytes);
  Drained damaged = Drain(list);
  EXPECT_TRUE(damaged.values.empty());
  EXPECT_EQ(damaged.err.Message(), "invalid body checksum");
}

TEST_F(LinkedListTest, ACycleOfNodesEndsTheStream) {
  LinkedList<Text> list = NewList();
  ASSERT_FALSE(list.Append(tx_, Text{"x"}));
  std::string name = dir_.Names("list")[0];
  Node node = ReadNode(name);
  Pointer::Bytes raw;
  // Turns the 64 hex digits of the file name back into the 32 bytes of the pointer, two digits to
  // a byte.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(std::stoi(name.substr(2 * i, 2), nullptr, 16));
  node.SetNextPointer(Pointer(raw));  // names itself
  // Setting the pointer renewed the checksum, so the node passes validation and only the record of
  // visited nodes can stop the walk.
  dir_.Put("list/" + name, node.Bytes());
  Drained all = Drain(list);
  EXPECT_THAT(all.values, ElementsAre("x"));
  EXPECT_TRUE(Is(all.err, ErrNodeCycle)) << all.err.Message();
}

TEST_F(LinkedListTest, AStoppedConsumerEndsTheProducer) {
  LinkedList<Text> list = NewList();
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(list.Append(tx_, Text{std::to_string(i)}));
  Context ctx = Context::WithCancel(Context::Background());
  auto stream = list.Entries(ctx, tx_);
  // Taking one value first shows that the producer is running before the context is canceled.
  auto first = stream.Receive(ctx);
  ASSERT_TRUE(first && first->IsData());
  EXPECT_EQ(first->Data().text, "0");
  ctx.Cancel();
  // An offer made before the cancellation may still be taken; then the context's error, at most.
  coreutils::result::Result<Text> item;
  std::vector<coreutils::result::Result<Text>> more;
  while (stream.Receive(Context::Background(), item) == ChannelStatus::kOk) more.push_back(item);
  // At most one value that was already on offer, and then the error.
  EXPECT_LE(more.size(), 2u);
  for (size_t i = 0; i < more.size(); ++i) {
    if (more[i].IsError()) {
      EXPECT_EQ(i + 1, more.size()) << "an error must be the last item";
      EXPECT_TRUE(Is(more[i].Err(), ErrCanceled));
    }
  }
}

TEST_F(LinkedListTest, ATakenNameIsDrawnAgain) {
  TakenNames tx(tx_, 2);
  auto list = LinkedList<Text>::NewLinkedList(tx, "list");
  ASSERT_TRUE(list);
  // Two names reported as taken and one that is free.
  EXPECT_EQ(tx.stats, 3);
  // The refused names were never written, so they leave no files behind.
  EXPECT_THAT(dir_.Names("list"), SizeIs(1));
}

}  // namespace
}  // namespace korvala::old::storage::datastructures::linkedlist
