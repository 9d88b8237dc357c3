#include "old/storage/datastructures/fileheader/fileheader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "old/storage/datastructures/fileheader/kinds.hpp"
#include "old/storage/datastructures/version/version.hpp"

namespace korvala::old::storage::datastructures::fileheader {
namespace {

using version::Version;

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(Version, ComparisonsAndText) {
  Version v{1, 2, 3};
  EXPECT_EQ(v.String(), "1.2.3");
  EXPECT_EQ((Version{0, 0, 0}).String(), "0.0.0");
  EXPECT_EQ((Version{65535, 10, 7}).String(), "65535.10.7");
  EXPECT_TRUE(v.IsCompatibleTo({1, 9, 0}));
  EXPECT_FALSE(v.IsEqualTo({1, 9, 0}));
  EXPECT_TRUE(v.IsSameMajorVersionAs({1, 0, 0}));
  EXPECT_FALSE(v.IsSameMajorVersionAs({2, 2, 3}));
  EXPECT_TRUE(v.IsSameMinorVersionAs({1, 2, 9}));
  EXPECT_FALSE(v.IsSameMinorVersionAs({1, 3, 3}));
  EXPECT_TRUE(v.IsEqualTo({1, 2, 3}));
  EXPECT_FALSE(v.IsEqualTo({1, 2, 4}));
  EXPECT_FALSE(v.IsCompatibleTo({0, 2, 3}));
}

// The bytes of every kind's fresh header, spelled out field by field.
template <class K>
std::string ExpectedFreshHeader(std::string_view phrase, std::string_view typeByte, std::string_view version) {
  std::string out = "kvla\r\n";
  out += phrase;
  out += "\r\n\x1A";
  out += typeByte;
  out += version;
  // SHA-256 of no bytes.
  const unsigned char empty[32] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                   0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                   0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
  out.append(reinterpret_cast<const char*>(empty), 32);
  return out;
}

TEST(FileHeader, FreshHeadersOfEveryKindAreByteExact) {
  const std::string zeros(6, '\0');
  EXPECT_EQ(IndexFileHeader().Bytes(),
            ExpectedFreshHeader<IndexFileKind>("It can only be attributable to human error.", "", zeros));
  EXPECT_EQ(TreeFileHeader().Bytes(),
            ExpectedFreshHeader<TreeFileKind>("It can only be attributable to human error.", "", zeros));
  EXPECT_EQ(NodeFileHeader::WithType(kLeafNodeType).Bytes(),
            ExpectedFreshHeader<NodeFileKind>("It can only be attributable to human error.", std::string(1, '\0'),
                                              zeros));
  EXPECT_EQ(NodeFileHeader::WithType(kInternalNodeType).Bytes(),
            ExpectedFreshHeader<NodeFileKind>("It can only be attributable to human error.", "\x01", zeros));
  EXPECT_EQ(ListNodeFileHeader().Bytes(),
            ExpectedFreshHeader<ListNodeFileKind>("Ei gude, wie? Wo machst dann du hie?", "", zeros));
  EXPECT_EQ(JournalFileHeader().Bytes(),
            ExpectedFreshHeader<JournalFileKind>("I've just picked up a fault in the AE-35 unit.", "", zeros));
  EXPECT_EQ(EventsFileHeader().Bytes(),
            ExpectedFreshHeader<EventsFileKind>("My God, it's full of stars.", "", zeros));
  EXPECT_EQ(BatchFileHeader().Bytes(), ExpectedFreshHeader<BatchFileKind>("My God, it's full of stars.", "",
                                                                          std::string("\x00\x01\x00\x00\x00\x00", 6)));

  EXPECT_EQ(IndexFileHeader().Size(), 90u);
  EXPECT_EQ(NodeFileHeader().Size(), 91u);
  EXPECT_EQ(ListNodeFileHeader().Size(), 83u);
  EXPECT_EQ(JournalFileHeader().Size(), 93u);
  EXPECT_EQ(EventsFileHeader().Size(), 74u);
  EXPECT_EQ(Hex(IndexFileHeader().ChecksumField()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileHeader, BodyOperationsRewriteTheChecksumOverTheWholeBody) {
  EventsFileHeader f;
  f.AppendToBody("abc");
  EXPECT_EQ(f.Body(), "abc");
  EXPECT_EQ(f.ParseChecksum().Hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  f.AppendToBody("def");
  EXPECT_EQ(f.ParseChecksum(), crypto::NewSHA256(std::string_view("abcdef")));
  f.SetBody("x");
  EXPECT_EQ(f.Size(), 75u);
  EXPECT_EQ(f.ParseChecksum(), crypto::NewSHA256(std::string_view("x")));
  EXPECT_FALSE(f.Validate(EventsFileKind::kCurrentVersion));
  f.SetBody("");
  EXPECT_EQ(f.ParseChecksum(), EmptyBodyChecksum());
}

// Large bodies are remembered with their hash state; every digest must still be that of the bytes
// given, whatever was remembered before: a prefix, a body of the same size and edges that differs
// inside, a longer one, one pushed out by many others.
TEST(BodyDigest, AlwaysTheDigestOfTheBytesGiven) {
  auto plain = [](std::string_view bytes) { return utils::cryptoutils::Sum256(bytes); };
  std::string a(70000, 'a');
  for (size_t i = 0; i < a.size(); i += 97) a[i] = static_cast<char>('0' + i % 10);
  std::string twin = a;
  twin[35000] ^= 1;  // same size, same first and last bytes
  std::string longer = a + std::string(500, 'z');
  std::string shorter = a.substr(0, 60000);
  struct Step {
    const std::string* body;
    bool remember;
  };
  const std::vector<Step> steps = {
      {&a, true},      {&a, false},       {&twin, false}, {&twin, true}, {&a, false},  {&longer, false},
      {&longer, true}, {&shorter, false}, {&a, false},    {&twin, false}, {&a, true},  {&longer, false},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(BodyDigest(*steps[i].body, steps[i].remember), plain(*steps[i].body)) << "step " << i;
  }
  // Growing one body by appends, with many other bodies remembered in between.
  std::string grown(5000, 'g');
  for (int round = 0; round < 50; ++round) {
    grown += std::to_string(round) + std::string(300, static_cast<char>('a' + round % 26));
    ASSERT_EQ(BodyDigest(grown, true), plain(grown)) << "round " << round;
    std::string other(4096 + static_cast<size_t>(round) * 10, static_cast<char>('A' + round % 26));
    ASSERT_EQ(BodyDigest(other, true), plain(other)) << "round " << round;
  }
  EXPECT_EQ(BodyDigest(a, false), plain(a));
  EXPECT_EQ(BodyDigest("", true), plain(""));
}

// A memo holds no more bodies and bytes than it is given room for, the ones unused longest going
// first; whatever it holds, every digest is right.
TEST(BodyDigest, AMemoStaysWithinItsBounds) {
  detail::BodyMemo memo(4, 50000);
  auto plain = [](std::string_view bytes) { return utils::cryptoutils::Sum256(bytes); };
  auto body = [](int n, size_t size) { return std::to_string(n) + std::string(size, static_cast<char>('a' + n % 26)); };
  for (int n = 0; n < 6; ++n) ASSERT_EQ(memo.Sum(body(n, 10000), true), plain(body(n, 10000))) << n;
  EXPECT_EQ(memo.Entries(), 4u);
  EXPECT_EQ(memo.Bytes(), 4 * body(0, 10000).size());

  // Extending the newest keeps both: the oldest goes to make room.
  std::string grown = body(5, 10000) + std::string(5000, '+');
  ASSERT_EQ(memo.Sum(grown, true), plain(grown));
  EXPECT_EQ(memo.Entries(), 4u);
  EXPECT_EQ(memo.Bytes(), 3 * body(0, 10000).size() + grown.size());

  // Over the byte bound: the oldest go until the new one fits.
  std::string big = body(7, 30000);
  ASSERT_EQ(memo.Sum(big, true), plain(big));
  EXPECT_LE(memo.Bytes(), 50000u);
  EXPECT_EQ(memo.Sum(big, false), plain(big));
  EXPECT_EQ(memo.Sum(grown, false), plain(grown));
  // Dropped bodies and one larger than the whole bound are hashed as they are.
  for (int n = 0; n < 6; ++n) EXPECT_EQ(memo.Sum(body(n, 10000), false), plain(body(n, 10000))) << n;
  std::string huge = body(8, 60000);
  EXPECT_EQ(memo.Sum(huge, true), plain(huge));
  EXPECT_LE(memo.Bytes(), 50000u);

  // A larger memo kept full makes room an eighth at a time, never below seven eighths of its room.
  detail::BodyMemo many(64, 1 << 24);
  for (int n = 0; n < 300; ++n) {
    ASSERT_EQ(many.Sum(body(n, 5000), true), plain(body(n, 5000))) << n;
    ASSERT_LE(many.Entries(), 64u) << n;
    if (n >= 64) {
      ASSERT_GE(many.Entries(), 56u) << n;
    }
  }
  for (int n = 0; n < 300; n += 7) EXPECT_EQ(many.Sum(body(n, 5000), false), plain(body(n, 5000))) << n;
}

// Files of one content (a subject's ledger and its parents') are extended one after the other: the
// body each extends stays known until the last has extended it, and a file's own versions never
// take more than a few places.
TEST(BodyDigest, FilesOfOneContentExtendTheSameBodyInTurn) {
  detail::BodyMemo memo(64, 1 << 24);
  auto plain = [](std::string_view bytes) { return utils::cryptoutils::Sum256(bytes); };
  std::string body(8192, 'l');
  ASSERT_EQ(memo.Sum(body, true), plain(body));
  std::string next = body + std::string(48, 'n');
  ASSERT_EQ(memo.Sum(next, true), plain(next));
  EXPECT_EQ(memo.Entries(), 2u) << "the extended body went, though other files still hold it";
  for (int round = 0; round < 20; ++round) {
    next += std::string(48, static_cast<char>('a' + round));
    ASSERT_EQ(memo.Sum(next, true), plain(next)) << round;
    ASSERT_EQ(memo.Sum(next, false), plain(next)) << round;
  }
  EXPECT_LE(memo.Entries(), 4u);
}

// A file extended as a shared buffer has the bytes of the same file extended in place, whether its
// hash state was remembered with the buffer (a chain of extensions, one past the memo's smallest
// body) or not (a buffer read from elsewhere, a small one); and the old buffer is left as it was.
TEST(SharedFile, ExtendingGivesTheBytesOfAnAppendInPlace) {
  using File = IndexFileHeader;
  auto copyOf = [](const SharedBytes& bytes) { return std::make_shared<const std::string>(*bytes); };
  File inPlace;
  SharedBytes shared = std::make_shared<const std::string>(inPlace.Bytes());
  for (int round = 0; round < 300; ++round) {
    const std::string more(24 * (1 + round % 5), static_cast<char>('a' + round % 26));
    const std::string before = *shared;
    // Every tenth round starts from an unknown buffer of the same bytes.
    const SharedBytes from = round % 10 == 9 ? copyOf(shared) : shared;
    if (round % 7 == 6) {
      // A commit that failed after extending: the next one extends the same old buffer again.
      SharedBytes abandoned = File::ExtendShared(from, std::string(24, '!'), 0x11000);
      File other{std::string(before)};
      other.AppendToBody(std::string(24, '!'));
      ASSERT_EQ(*abandoned, other.Bytes()) << "round " << round;
    }
    SharedBytes next = File::ExtendShared(from, more, 0x11000);
    inPlace.AppendToBody(more);
    ASSERT_EQ(*next, inPlace.Bytes()) << "round " << round;
    ASSERT_EQ(*from, before) << "round " << round;
    ASSERT_FALSE(File::ValidateShared(next, IndexFileKind::kCurrentVersion, true)) << "round " << round;
    shared = std::move(next);
  }
  EXPECT_GT(shared->size(), 8192u) << "the chain never reached bodies the memo keeps";
}

// A shared buffer let go leaves its room for the next extension, unless it is too small to be worth
// keeping, or the room asked for is far smaller or larger than it.
TEST(SharedFile, ABufferLetGoLendsItsRoomToALaterOne) {
  struct Case {
    std::string name;
    size_t given;  // the room of the buffer let go
    size_t asked;
    bool kept;
    bool taken;
  };
  const Case cases[] = {
      {"the room asked for", 0x11000, 0x11000, true, true},
      {"a room up to twice as large", 0x20000, 0x11000, true, true},
      {"a room more than twice as large", 0x30000, 0x11000, true, false},
      {"a room too small for what is asked", 0x11000, 0x12000, true, false},
      {"a room too small to keep", kRecycledRoom - 1, kRecycledRoom - 1, false, false},
      {"the smallest room kept", kRecycledRoom, kRecycledRoom, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetRecycledRooms();
    std::string bytes;
    bytes.reserve(c.given);
    bytes.assign(100, 'x');
    const char* buffer = bytes.data();
    SharedBytes shared = ShareRecycled(std::move(bytes));
    SharedBytes reader = shared;  // another holder: the room is not free while it reads
    shared.reset();
    EXPECT_EQ(RecycledRooms(), 0u);
    EXPECT_EQ(*reader, std::string(100, 'x'));
    reader.reset();
    EXPECT_EQ(RecycledRooms(), c.kept ? 1u : 0u);

    std::string room = TakeRoom(c.asked);
    EXPECT_TRUE(room.empty());
    EXPECT_GE(room.capacity(), c.asked);
    // A room not kept went back to the allocator, which may well hand out the same bytes again.
    if (c.kept) {
      EXPECT_EQ(room.data() == buffer, c.taken);
    }
    EXPECT_EQ(RecycledRooms(), c.kept && !c.taken ? 1u : 0u);
  }
  ForgetRecycledRooms();
}

// Files of one content (a leaf subject's ledgers, and its parents' while only it is written) are
// extended one after another, commit after commit: each one's latest buffer stays known by the
// buffer, so that its next check is a look-up, not a comparison or a hash of the whole body.
TEST(SharedFile, FilesOfOneContentKeepTheirLatestBuffersKnown) {
  using File = IndexFileHeader;
  File start;
  start.SetBody(std::string(24 * 300, 's'));  // as read from disk: nothing of it remembered
  for (bool alike : {false, true}) {  // each file its own buffer, or one shared by all
    std::vector<SharedBytes> files;
    for (int f = 0; f < 4; ++f) files.push_back(std::make_shared<const std::string>(start.Bytes()));
    for (int round = 0; round < 12; ++round) {
      const std::string more(24, static_cast<char>(alike ? 'A' + round : 'a' + round));
      for (SharedBytes& file : files) file = File::ExtendShared(file, more, 0x11000, alike);
      for (size_t f = 0; f < files.size(); ++f) {
        ASSERT_TRUE(SharedBodyDigest(files[f].get(), File::kHeaderSize).has_value())
            << "alike " << alike << " round " << round << " file " << f;
        ASSERT_FALSE(File::ValidateShared(files[f], IndexFileKind::kCurrentVersion, false)) << "round " << round;
      }
    }
  }
}

// Two files of one content, read apart, extended alike come out as one buffer, and stay one through
// later extensions; a file that differs anywhere, or is extended by other bytes, gets its own, and
// every buffer holds the bytes of an append in place.
TEST(SharedFile, FilesOfOneContentExtendedAlikeShareOneBuffer) {
  using File = IndexFileHeader;
  File start;
  start.AppendToBody(std::string(24 * 200, 'u'));
  auto fresh = [](std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); };
  auto appended = [](const std::string& bytes, std::string_view more) {
    File file{bytes};
    file.AppendToBody(more);
    return std::move(file).Bytes();
  };
  const std::string more(48, 'm');
  SharedBytes first = File::ExtendShared(fresh(start.Bytes()), more, 0x11000, true);
  SharedBytes second = File::ExtendShared(fresh(start.Bytes()), more, 0x11000, true);
  ASSERT_EQ(*first, appended(start.Bytes(), more));
  EXPECT_EQ(first.get(), second.get()) << "the second file of the same bytes made a buffer of its own";
  for (int round = 0; round < 5; ++round) {
    const std::string next(24, static_cast<char>('a' + round));
    const std::string expected = appended(*first, next);
    first = File::ExtendShared(first, next, 0x11000, true);
    second = File::ExtendShared(second, next, 0x11000, true);
    ASSERT_EQ(*first, expected) << round;
    ASSERT_EQ(first.get(), second.get()) << round;
  }

  File otherBody;
  otherBody.AppendToBody(std::string(24 * 199, 'u') + std::string(24, 'v'));
  struct Case {
    std::string name;
    std::string bytes;
    std::string more;
    bool alike;
  };
  const std::vector<Case> apart = {
      {"other body of the same size", otherBody.Bytes(), more, true},
      {"other bytes appended", start.Bytes(), std::string(48, 'n'), true},
      {"not extended as alike", start.Bytes(), more, false},
  };
  const SharedBytes made = File::ExtendShared(fresh(start.Bytes()), more, 0x11000, true);
  for (const Case& c : apart) {
    SharedBytes got = File::ExtendShared(fresh(c.bytes), c.more, 0x11000, c.alike);
    EXPECT_NE(got.get(), made.get()) << c.name;
    EXPECT_EQ(*got, appended(c.bytes, c.more)) << c.name;
    EXPECT_FALSE(File::ValidateShared(got, IndexFileKind::kCurrentVersion, false)) << c.name;
  }
}

// A check by the buffer never passes bytes the checksum does not match: a changed copy of a
// remembered file (same size, same edges), a file whose checksum field is wrong, a buffer checked
// before and a fresh one of the same bytes.
TEST(SharedFile, ValidatingFindsEveryMismatch) {
  using File = IndexFileHeader;
  const Version current = IndexFileKind::kCurrentVersion;
  File file;
  file.AppendToBody(std::string(24 * 400, 'e'));
  SharedBytes good = File::ExtendShared(std::make_shared<const std::string>(file.Bytes()), std::string(24, 'f'), 0);
  std::string changed = *good;
  changed[changed.size() / 2] ^= 1;
  std::string badChecksum = *good;
  badChecksum[File::kLayout.ChecksumOffset()] ^= 1;
  struct Case {
    std::string name;
    SharedBytes bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"remembered", good, true},
      {"same bytes, other buffer", std::make_shared<const std::string>(*good), true},
      {"changed inside", std::make_shared<const std::string>(changed), false},
      {"wrong checksum field", std::make_shared<const std::string>(badChecksum), false},
      {"header only", std::make_shared<const std::string>(File().Bytes()), true},
      {"truncated header", std::make_shared<const std::string>(good->substr(0, 10)), false},
  };
  for (int pass = 0; pass < 2; ++pass) {  // a writer's check, then a reader's of what it remembered
    for (const Case& c : cases) {
      Error err = File::ValidateShared(c.bytes, current, pass == 0);
      EXPECT_EQ(!err, c.valid) << c.name << " (pass " << pass << "): " << err.Message();
      File copy{std::string(*c.bytes)};
      EXPECT_EQ(!copy.Validate(current), c.valid) << c.name << ": the plain check disagrees";
    }
  }
  EXPECT_TRUE(Is(File::ValidateShared(cases[2].bytes, current, false), IndexFileKind::Errors().checksumMismatch));
}

// Writers extend their bodies while readers check them, on several threads at once.
TEST(BodyDigest, SideBySide) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 300; ++i) {
        body += std::string(static_cast<size_t>(50 + i % 7), static_cast<char>('0' + i % 10));
        const bool writer = t % 2 == 0;
        if (BodyDigest(body, writer) != utils::cryptoutils::Sum256(body)) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(6, 0));
}

// A file the store wrote and whose bytes then changed on disk fails its checksum, though the body
// it had is remembered.
TEST(BodyDigest, AChangedByteOfARememberedBodyFailsTheChecksum) {
  IndexFileHeader written;
  written.AppendToBody(std::string(48 * 200, 'e'));
  written.AppendToBody(std::string(48 * 10, 'f'));
  ASSERT_FALSE(written.Validate(IndexFileKind::kCurrentVersion));
  for (size_t at : {IndexFileHeader::kHeaderSize, written.Size() / 2, written.Size() - 1}) {
    std::string bytes = written.Bytes();
    bytes[at] ^= 0x10;
    EXPECT_TRUE(Is(IndexFileHeader(bytes).Validate(IndexFileKind::kCurrentVersion), IndexFileKind::Errors().checksumMismatch))
        << "byte " << at;
  }
  EXPECT_FALSE(IndexFileHeader(written.Bytes()).Validate(IndexFileKind::kCurrentVersion));
}

TEST(FileHeader, VersionFieldByteOrderPerKind) {
  IndexFileHeader le;
  le.SetVersion({1, 2, 0x0304});
  EXPECT_EQ(Hex(le.Bytes().substr(52, 6)), "010002000403");
  EXPECT_EQ(le.ParseVersion(), (Version{1, 2, 0x0304}));
  BatchFileHeader be;
  be.SetVersion({1, 2, 0x0304});
  EXPECT_EQ(Hex(be.Bytes().substr(36, 6)), "000100020304");
  EXPECT_EQ(be.ParseVersion(), (Version{1, 2, 0x0304}));
}

TEST(FileHeader, AccessorsOnShortFilesReadNothingPastTheEnd) {
  IndexFileHeader f(std::string("kvla\r\n"));
  EXPECT_EQ(f.Header(), "kvla\r\n");
  EXPECT_EQ(f.Body(), "");
  EXPECT_EQ(f.ParseVersion(), (Version{}));
  EXPECT_EQ(f.ChecksumField(), "");
  EXPECT_EQ(f.ParseChecksum(), crypto::SHA256());
  NodeFileHeader n{std::string()};
  EXPECT_EQ(n.FileType(), 0);
  n.SetFileType(1);  // pads the header first
  EXPECT_EQ(n.Size(), 91u);
  EXPECT_EQ(n.FileType(), 1);
}

// One mutated fixture per message, each also broken in every later check so that it proves the order.
struct Case {
  std::string name;
  std::string bytes;
  Error want;  // null: validates
};

template <class K>
std::vector<Case> CommonCases(std::string_view body) {
  using File = BasicFile<K>;
  const KindErrors& e = K::Errors();
  constexpr Layout layout = K::kLayout;
  std::vector<Case> cases;

  File good;
  if constexpr (File::kHasType) good.SetFileType(kLeafNodeType);
  good.SetBody(body);
  cases.push_back({"good", good.Bytes(), Error()});

  const size_t minimum = std::max(K::kMinimumSize, layout.HeaderSize());
  cases.push_back({"one byte short of the minimum", good.Bytes().substr(0, minimum - 1), e.headerIncomplete});
  cases.push_back({"empty", "", e.headerIncomplete});

  // Each later mutation also breaks the checks after it.
  auto breakVersion = [&](std::string& b) { b[layout.VersionOffset() + 2] = 1; };  // 0.1.0 (or 1.1.0)
  auto breakChecksum = [&](std::string& b) { b[layout.ChecksumOffset()] ^= 0x55; };

  for (size_t at : {size_t{0}, size_t{4}, size_t{6}, layout.SignatureSize() - 3, layout.SignatureSize() - 1}) {
    std::string b = good.Bytes();
    b[at] ^= 0x20;
    breakVersion(b);
    breakChecksum(b);
    cases.push_back({"signature byte " + std::to_string(at), b, e.signatureInvalid});
  }
  {
    std::string b = good.Bytes();
    std::string version = K::kCurrentVersion == Version{1, 0, 0} ? std::string("\x00\x00\x00\x00\x00\x00", 6)
                                                                 : std::string("\x00\x01\x00\x00\x00\x00", 6);
    b.replace(layout.VersionOffset(), 6, version);
    breakChecksum(b);
    cases.push_back({"version", b, e.versionIncompatible});
  }
  {
    std::string b = good.Bytes();
    b[layout.VersionOffset() + 5] = 1;  // patch only
    cases.push_back({"patch version", b, e.versionIncompatible});
  }
  {
    std::string b = good.Bytes();
    breakChecksum(b);
    cases.push_back({"checksum field", b, e.checksumMismatch});
  }
  if (!body.empty()) {
    std::string b = good.Bytes();
    b.back() ^= 1;
    cases.push_back({"last body byte", b, e.checksumMismatch});
  }
  {
    std::string b = good.Bytes() + "\x07";  // a body extended without rewriting the checksum
    cases.push_back({"body extended", b, e.checksumMismatch});
  }
  return cases;
}

template <class K>
std::string WithBody(std::string_view body, int type = -1) {
  BasicFile<K> f;
  if constexpr (BasicFile<K>::kHasType) {
    if (type >= 0) f.SetFileType(static_cast<uint8_t>(type));
  }
  f.SetBody(body);
  return f.Bytes();
}

template <class K>
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    BasicFile<K> f(c.bytes);
    Error got = f.Validate(K::kCurrentVersion);
    if (c.want.IsNil()) {
      EXPECT_TRUE(got.IsNil()) << c.name << ": " << got.Message();
    } else {
      EXPECT_TRUE(got.SameAs(c.want)) << c.name << ": got \"" << got.Message() << "\", want \"" << c.want.Message()
                                      << "\"";
    }
  }
}

TEST(FileHeaderValidation, IndexFile) {
  auto cases = CommonCases<IndexFileKind>(std::string(48, 'e'));
  const auto& e = IndexFileKind::Errors();
  cases.push_back({"header only", IndexFileHeader().Bytes(), Error()});
  cases.push_back({"25-byte body", WithBody<IndexFileKind>(std::string(25, 'e')), e.bodyIncomplete});
  cases.push_back({"48 bytes and a stray one", WithBody<IndexFileKind>(std::string(49, 'e')), e.bodyIncomplete});
  RunCases<IndexFileKind>(cases);
  EXPECT_EQ(e.headerIncomplete.Message(), "file header is incomplete");
  EXPECT_EQ(e.signatureInvalid.Message(), "file signature is invalid");
  EXPECT_EQ(e.versionIncompatible.Message(), "file version is incompatible");
  EXPECT_EQ(e.checksumMismatch.Message(), "file checksum does not match");
  EXPECT_EQ(e.bodyIncomplete.Message(), "file body is incomplete");
}

TEST(FileHeaderValidation, NodeFile) {
  auto cases = CommonCases<NodeFileKind>(std::string(72, '\0'));
  const auto& e = NodeFileKind::Errors();
  std::string leaf = WithBody<NodeFileKind>(std::string(64, '\0'), kLeafNodeType);
  cases.push_back({"64-byte leaf", leaf, Error()});
  cases.push_back({"63-byte leaf", WithBody<NodeFileKind>(std::string(63, '\0'), kLeafNodeType), e.bodyIncomplete});
  cases.push_back({"empty internal body", WithBody<NodeFileKind>("", kInternalNodeType), Error()});
  std::string retyped = leaf;
  retyped[52] = 1;  // the type byte lies outside the checksum
  cases.push_back({"leaf retyped as internal", retyped, Error()});
  std::string unknown = WithBody<NodeFileKind>(std::string(10, '\0'), 2);
  cases.push_back({"type byte 2", unknown, e.typeUnknown});
  unknown[52] = static_cast<char>(0xFF);
  cases.push_back({"type byte 255", unknown, e.typeUnknown});
  RunCases<NodeFileKind>(cases);
  EXPECT_EQ(e.typeUnknown.Message(), "file type is unknown");
  EXPECT_EQ(e.bodyIncomplete.Message(), "file body is incomplete");
}

TEST(FileHeaderValidation, TreeFile) {
  auto cases = CommonCases<TreeFileKind>(std::string(40, '\x0C'));
  const auto& e = TreeFileKind::Errors();
  for (size_t n : {0u, 39u, 41u, 80u}) {
    cases.push_back({std::to_string(n) + "-byte body", WithBody<TreeFileKind>(std::string(n, 'x')), e.bodyIncomplete});
  }
  RunCases<TreeFileKind>(cases);
  EXPECT_EQ(e.bodyIncomplete.Message(), "file Body is incomplete");
}

TEST(FileHeaderValidation, ListNodeFile) {
  auto cases = CommonCases<ListNodeFileKind>(std::string(64, '\0') + "items");
  const auto& e = ListNodeFileKind::Errors();
  cases.push_back({"146 bytes", WithBody<ListNodeFileKind>(std::string(63, '\0')), e.headerIncomplete});
  cases.push_back({"header and both pointers", WithBody<ListNodeFileKind>(std::string(64, '\0')), Error()});
  RunCases<ListNodeFileKind>(cases);
  EXPECT_EQ(e.signatureInvalid.Message(), "invalid file signature");
  EXPECT_EQ(e.versionIncompatible.Message(), "invalid file version");
  EXPECT_EQ(e.checksumMismatch.Message(), "invalid body checksum");
}

TEST(FileHeaderValidation, JournalAndEventsFiles) {
  RunCases<JournalFileKind>(CommonCases<JournalFileKind>("records"));
  RunCases<JournalFileKind>(CommonCases<JournalFileKind>(""));
  RunCases<EventsFileKind>(CommonCases<EventsFileKind>("{\"line\":1}\n"));
}

TEST(FileHeaderValidation, SecondGenerationVersionIsRefusedByEveryFirstGenerationKind) {
  const std::string v100("\x00\x01\x00\x00\x00\x00", 6);
  auto check = [&]<class K>(K) {
    BasicFile<K> f;
    if constexpr (BasicFile<K>::kHasType) f.SetFileType(kInternalNodeType);
    f.SetBody(std::string(64, '\0'));
    std::string b = std::move(f).Bytes();
    b.replace(K::kLayout.VersionOffset(), 6, v100);
    EXPECT_TRUE(BasicFile<K>(b).Validate(K::kCurrentVersion).SameAs(K::Errors().versionIncompatible));
  };
  check(IndexFileKind{});
  check(NodeFileKind{});
  check(TreeFileKind{});
  check(ListNodeFileKind{});
  check(JournalFileKind{});
  check(EventsFileKind{});
}

TEST(FileHeaderValidation, BatchFilesAreVerifiedByChecksumAlone) {
  const auto& e = BatchFileKind::Errors();
  BatchFileHeader f;
  f.SetBody("[]");
  EXPECT_TRUE(f.VerifyChecksum().IsNil());

  std::string b = f.Bytes();
  b[0] = 'X';                 // signature and version are not looked at
  b.replace(36, 6, std::string(6, '\x09'));
  EXPECT_TRUE(BatchFileHeader(b).VerifyChecksum().IsNil());

  b.back() = '}';
  EXPECT_TRUE(BatchFileHeader(b).VerifyChecksum().SameAs(e.checksumMismatch));
  EXPECT_TRUE(BatchFileHeader(f.Bytes().substr(0, 73)).VerifyChecksum().SameAs(e.checksumLength));
  EXPECT_TRUE(BatchFileHeader(std::string(10, 'k')).VerifyChecksum().SameAs(e.checksumLength));
  EXPECT_EQ(e.checksumLength.Message(), "saved checksum must be of correct length");
  EXPECT_EQ(e.checksumMismatch.Message(), "checksums must match");
}

TEST(FileHeaderValidation, EveryKindHasErrorValuesOfItsOwn) {
  EXPECT_EQ(IndexFileKind::Errors().checksumMismatch.Message(), TreeFileKind::Errors().checksumMismatch.Message());
  EXPECT_FALSE(Is(IndexFileKind::Errors().checksumMismatch, TreeFileKind::Errors().checksumMismatch));
  EXPECT_FALSE(Is(IndexFileKind::Errors().checksumMismatch, NodeFileKind::Errors().checksumMismatch));
  EXPECT_FALSE(Is(JournalFileKind::Errors().headerIncomplete, EventsFileKind::Errors().headerIncomplete));
}

}  // namespace
}  // namespace korvala::old::storage::datastructures::fileheader
