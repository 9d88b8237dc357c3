// The read as stored lines: the same events, order, refusals and lock as the decoded read, each
// event as the very line of its events file, many lines to an element.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "old/serializationutils/ndjson/ndjson.hpp"
#include "old/storage/filesystem_store.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::MakeCandidate;
using utils::filesystemutils::TestDirectory;
using Peer = FileSystemStoreTestPeer;
namespace eventsfile = modules::repositories::eventsrepository::eventsfile;

constexpr std::string_view kOther = "io.korvala.test.other";

struct Lines {
  std::string lines;
  size_t elements = 0;
  Error err;
  bool closed = false;
};

Lines Drain(Queue<StoredLines>& queue, const Context& ctx = Context::WithTimeout(Context::Background(), 20s)) {
  Lines got;
  StoredLines element;
  while (true) {
    ChannelStatus status = queue.Receive(ctx, element);
    if (status != ChannelStatus::kOk) {
      got.closed = status == ChannelStatus::kClosed;
      return got;
    }
    ++got.elements;
    got.lines += element.lines;
    if (element.err) {
      got.err = element.err;
      got.closed = queue.Receive(ctx, element) == ChannelStatus::kClosed;  // nothing after an error
      return got;
    }
  }
}

// The decoded read's items, each as the line the store writes for it.
std::string Encoded(FileSystemStore& store, const event::Subject& subject, const ReadEventsOptions& options) {
  auto queue = store.ReadEvents(Context::Background(), subject, options);
  if (!queue) return "refused: " + queue.error().Message();
  std::string out;
  shared::ReadEventsResult r;
  while (queue->Receive(Context::WithTimeout(Context::Background(), 20s), r) == ChannelStatus::kOk) {
    if (r.err) return out + "error: " + r.err.Message();
    out += *serializationutils::ndjson::MarshalItem(r.item);
  }
  return out;
}

// Ten events on /a (type kOther at 2 and 7), then /b and /a/c.
struct Fixture {
  TestDirectory dir;
  std::unique_ptr<FileSystemStore> store;

  Fixture() {
    store = std::move(testing::Open(dir.Path()).value());
    std::vector<event::Candidate> batch;
    for (int i = 0; i < 10; ++i) {
      batch.push_back(MakeCandidate("/a", R"({"i":)" + std::to_string(i) + "}", i == 2 || i == 7 ? kOther : testing::kType));
    }
    batch.push_back(MakeCandidate("/b"));
    batch.push_back(MakeCandidate("/a/c"));
    if (!store->WriteEvents(std::move(batch), {})) throw std::runtime_error("setup write failed");
  }
  const modules::operationmode::ReadWriteLock& Lock() { return Peer::Gatekeeper(*store).Lock(); }
};

bool Eventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(ReadStoredLines, TheSameReadAsTheDecodedOneLineForLine) {
  Fixture f;
  const std::string file = f.dir.Get("events/0.kvla");
  auto with = [](auto&& set) {
    ReadEventsOptions o;
    set(o);
    return o;
  };
  const struct {
    const char* name;
    const char* subject;
    ReadEventsOptions options;
    size_t lines;  // in the answer; refusals: 0
  } cases[] = {
      {"defaults", "/a", {}, 10},
      {"recursive root", "/", with([](auto& o) { o.recursive = true; }), 12},
      {"backwards within bounds", "/a", with([](auto& o) {
         o.order = Optional<ordering::Order>(ordering::Order(ordering::Antichronological));
         o.lowerBound = Optional(shared::LowerBound{event::ID(3), "exclusive"});
         o.upperBound = Optional(shared::UpperBound{event::ID(8), "inclusive"});
       }),
       5},
      {"from the latest event of a type", "/a", with([](auto& o) {
         o.fromLatestEvent = Optional(ReadEventsFromLatestEvent{testing::Subject("/a"), testing::Type(kOther), "read-nothing"});
       }),
       3},
      {"read-nothing without such an event", "/a", with([](auto& o) {
         o.fromLatestEvent = Optional(
             ReadEventsFromLatestEvent{testing::Subject("/a"), testing::Type("io.korvala.test.never"), "read-nothing"});
       }),
       0},
      {"upper below lower", "/a", with([](auto& o) { o.upperBound = Optional(shared::UpperBound{event::ID(0), "exclusive"}); }),
       0},
      {"fromLatestEvent beyond upper", "/a", with([](auto& o) {
         o.fromLatestEvent = Optional(ReadEventsFromLatestEvent{testing::Subject("/a"), testing::Type(kOther), "read-nothing"});
         o.upperBound = Optional(shared::UpperBound{event::ID(5), "inclusive"});
       }),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = Encoded(*f.store, testing::Subject(c.subject), c.options);
    auto queue = f.store->ReadStoredLines(Context::Background(), testing::Subject(c.subject), c.options);
    if (want.starts_with("refused: ")) {
      ASSERT_FALSE(queue);
      EXPECT_EQ("refused: " + queue.error().Message(), want);
      continue;
    }
    ASSERT_TRUE(queue) << queue.error().Message();
    Lines got = Drain(*queue);
    EXPECT_TRUE(got.closed);
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.lines, want);
    EXPECT_EQ(static_cast<size_t>(std::count(got.lines.begin(), got.lines.end(), '\n')), c.lines);
    // Each is the file's own line.
    for (size_t pos = 0, nl; (nl = got.lines.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      EXPECT_NE(file.find(got.lines.substr(pos, nl + 1 - pos)), std::string::npos);
    }
  }
  EXPECT_TRUE(Eventually([&] { return f.Lock().Readers() == 0; }));
}

// A file the store did not write in its own shape still reads: that line is decoded and handed on
// in the shape the store writes.
TEST(ReadStoredLines, ALineOfAnotherShapeIsHandedOnInTheStoredShape) {
  Fixture f;
  std::string want = Encoded(*f.store, testing::Subject("/a"), {});
  const std::string bytes = f.dir.Get("events/0.kvla");
  std::string body = bytes.substr(eventsfile::kHeaderSize);
  // The second line with its two members swapped: as long as before, so every offset still holds.
  size_t start = body.find('\n') + 1;
  size_t end = body.find('\n', start);
  std::string line = body.substr(start, end - start);
  size_t hashAt = line.rfind(R"(,"hash":)");
  std::string event = line.substr(9, hashAt - 9);
  std::string hash = line.substr(hashAt + 1, line.size() - hashAt - 2);
  std::string swapped = "{" + hash + R"(,"event":)" + event + "}";
  ASSERT_EQ(swapped.size(), line.size());
  body.replace(start, line.size(), swapped);
  eventsfile::File file = eventsfile::NewFile(eventsfile::NewFileHeader());
  file.AppendToBody(body);
  f.dir.Put("events/0.kvla", std::move(file).Bytes());

  auto queue = f.store->ReadStoredLines(Context::Background(), testing::Subject("/a"), {});
  ASSERT_TRUE(queue);
  Lines got = Drain(*queue);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.lines, want);
  EXPECT_EQ(got.lines.find(swapped), std::string::npos);
}

TEST(ReadStoredLines, AFileThatFailsItsChecksumEndsTheStreamWithAnError) {
  Fixture f;
  std::string file = f.dir.Get("events/0.kvla");
  file[file.size() - 5] ^= 0x01;
  f.dir.Put("events/0.kvla", file);
  auto queue = f.store->ReadStoredLines(Context::Background(), testing::Subject("/a"), {});
  ASSERT_TRUE(queue);
  Lines got = Drain(*queue);
  EXPECT_TRUE(got.lines.empty());
  ASSERT_TRUE(got.err);
  EXPECT_THAT(got.err.Message(), HasSubstr("events/0.kvla"));
  EXPECT_THAT(got.err.Message(), HasSubstr("checksum"));
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(Eventually([&] { return f.Lock().Readers() == 0; }));
}

// A long read goes in elements of many lines; its stream holds no writer off, and gives the same
// bytes as alone however much is written to its subject meanwhile.
TEST(ReadStoredLines, ALongReadGoesInFewElementsAndHoldsNoWriterOff) {
  Fixture f;
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<event::Candidate> candidates;
    for (int i = 0; i < 200; ++i) candidates.push_back(MakeCandidate("/long", R"({"pad":")" + std::string(300, 'p') + R"("})"));
    ASSERT_TRUE(f.store->WriteEvents(std::move(candidates), {}));
  }
  {
    auto queue = f.store->ReadStoredLines(Context::Background(), testing::Subject("/long"), {});
    ASSERT_TRUE(queue);
    Lines got = Drain(*queue);
    EXPECT_EQ(std::count(got.lines.begin(), got.lines.end(), '\n'), 2000);
    EXPECT_EQ(got.lines, Encoded(*f.store, testing::Subject("/long"), {}));
    // About 1.3 MB: in elements of 64 KiB or a little more.
    EXPECT_GE(got.elements, got.lines.size() / (80 * 1024));
    EXPECT_LE(got.elements, got.lines.size() / (64 * 1024) + 1);
  }
  const std::string alone = Encoded(*f.store, testing::Subject("/long"), {});
  Context ctx = Context::WithCancel(Context::Background());
  auto queue = f.store->ReadStoredLines(ctx, testing::Subject("/long"), {});
  ASSERT_TRUE(queue);
  StoredLines first;
  ASSERT_EQ(queue->Receive(ctx, first), ChannelStatus::kOk);
  for (int i = 0; i < 20; ++i) {
    auto writer = std::async(std::launch::async, [&] { return f.store->WriteEvents({MakeCandidate("/long")}, {}).has_value(); });
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready) << "a write waited for an open read stream";
    EXPECT_TRUE(writer.get());
  }
  Lines rest = Drain(*queue);
  EXPECT_TRUE(first.lines + rest.lines == alone) << "the stream saw the writes made after it began";
}

// A subject with a few events in each of several files: a read keeps the lines it took from the
// validated files, and the next reads of them come from memory, the same bytes decoded or stored,
// with the events written since from their file. A read that takes most of each file keeps
// nothing, and a reset forgets what was kept.
TEST(ReadStoredLines, ASparseSubjectsLinesAreKeptForTheNextRead) {
  TestDirectory dir;
  auto store = std::move(testing::Open(dir.Path()).value());
  auto write = [&](char pad, int n) {
    std::vector<event::Candidate> batch;
    for (int i = 0; i < n; ++i) {
      batch.push_back(MakeCandidate(i % 30 == 0 ? "/sparse" : "/dense", R"({"pad":")" + std::string(300, pad) + R"("})"));
    }
    return static_cast<bool>(store->WriteEvents(std::move(batch), {}));
  };
  auto read = [&](std::string_view subject) {
    auto queue = store->ReadStoredLines(Context::Background(), testing::Subject(subject), {});
    return queue ? Drain(*queue) : Lines{"", 0, queue.error(), false};
  };
  ASSERT_TRUE(write('p', 600));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path() + "/events")) files += entry.is_regular_file();
  ASSERT_GE(files, 3u);
  auto& kept = Peer::Events(*store).Lines();
  using modules::repositories::eventsrepository::LineCache;

  Lines dense = read("/dense");
  ASSERT_FALSE(dense.err) << dense.err.Message();
  EXPECT_EQ(kept.Bytes(), 0);

  Lines sparse = read("/sparse");
  ASSERT_FALSE(sparse.err) << sparse.err.Message();
  ASSERT_EQ(std::count(sparse.lines.begin(), sparse.lines.end(), '\n'), 20);
  EXPECT_EQ(kept.Bytes(), static_cast<int64_t>(sparse.lines.size()) + 20 * LineCache::kEntryOverhead);
  EXPECT_EQ(read("/sparse").lines, sparse.lines);
  EXPECT_EQ(Encoded(*store, testing::Subject("/sparse"), {}), sparse.lines);
  // A refused write (an event too large for an events file) changes no file: what was kept stays.
  const int64_t keptBytes = kept.Bytes();
  std::vector<event::Candidate> tooLarge{MakeCandidate("/sparse", R"({"pad":")" + std::string(70000, 'z') + R"("})")};
  ASSERT_FALSE(store->WriteEvents(std::move(tooLarge), {}));
  EXPECT_EQ(kept.Bytes(), keptBytes);

  ASSERT_TRUE(write('p', 30));
  Lines more = read("/sparse");
  ASSERT_FALSE(more.err) << more.err.Message();
  EXPECT_EQ(std::count(more.lines.begin(), more.lines.end(), '\n'), 21);
  EXPECT_EQ(more.lines.substr(0, sparse.lines.size()), sparse.lines);
  EXPECT_EQ(Encoded(*store, testing::Subject("/sparse"), {}), more.lines);

  // A changed byte in a line of the first file that no kept line holds: the sparse read is served
  // from what was checked before, the read that needs the file finds it broken.
  std::string file = dir.Get("events/0.kvla");
  file[file.find("ppp", file.rfind("/dense"))] = 'x';
  dir.Put("events/0.kvla", file);
  EXPECT_EQ(read("/sparse").lines, more.lines);
  Lines broken = read("/dense");
  ASSERT_TRUE(broken.err);
  EXPECT_THAT(broken.err.Message(), HasSubstr("checksum"));

  ASSERT_FALSE(Peer::Reset(*store));
  EXPECT_EQ(kept.Bytes(), 0);
  ASSERT_TRUE(write('q', 600));
  Lines fresh = read("/sparse");
  ASSERT_FALSE(fresh.err) << fresh.err.Message();
  EXPECT_EQ(std::count(fresh.lines.begin(), fresh.lines.end(), '\n'), 20);
  EXPECT_EQ(fresh.lines.find("ppp"), std::string::npos);
  EXPECT_EQ(Encoded(*store, testing::Subject("/sparse"), {}), fresh.lines);
}

// The lines of one subject as the events files hold them, file by file in ID order: what a read of
// it must give, found without the read road.
std::vector<std::string> SubjectLinesByFile(const std::string& root, std::string_view subject) {
  std::vector<std::pair<int64_t, std::string>> files;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/events")) {
    files.emplace_back(std::stoll(entry.path().stem().string()), entry.path().string());
  }
  std::sort(files.begin(), files.end());
  const std::string mark = R"("subject":")" + std::string(subject) + R"(")";
  std::vector<std::string> out;
  for (const auto& [id, path] : files) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    eventsfile::File file(std::move(bytes));
    std::string lines;
    for (size_t at = 0, end; at < file.Body().size(); at = end + 1) {
      end = file.Body().find('\n', at);
      std::string_view line = file.Body().substr(at, end - at + 1);
      if (line.find(mark) != std::string_view::npos) lines.append(line);
    }
    out.push_back(std::move(lines));
  }
  return out;
}

// The first read of a sparse subject reads the files it needs ahead of its turn, on other threads:
// the same lines in the same order; a broken file among them ends the read with the lines before
// it; and reads let go of while files are being read ahead give the lock back and leave the store
// as it was.
TEST(ReadStoredLines, AFirstReadOfASparseSubjectReadsItsFilesAhead) {
  TestDirectory dir;
  auto store = std::move(testing::Open(dir.Path()).value());
  int sparse = 0;
  for (int batch = 0; batch < 6; ++batch) {
    std::vector<event::Candidate> candidates;
    for (int i = 0; i < 500; ++i) {
      sparse += i % 30 == 0;
      candidates.push_back(MakeCandidate(i % 30 == 0 ? "/sparse" : "/dense", R"({"pad":")" + std::string(300, 'p') + R"("})"));
    }
    ASSERT_TRUE(store->WriteEvents(std::move(candidates), {}));
  }
  auto& kept = Peer::Events(*store).Lines();
  auto read = [&] {
    kept.Clear();
    auto queue = store->ReadStoredLines(Context::Background(), testing::Subject("/sparse"), {});
    return queue ? Drain(*queue) : Lines{"", 0, queue.error(), false};
  };
  std::vector<std::string> byFile = SubjectLinesByFile(dir.Path(), "/sparse");
  ASSERT_GE(byFile.size(), 20u);
  std::string all;
  for (const std::string& lines : byFile) all += lines;
  ASSERT_EQ(std::count(all.begin(), all.end(), '\n'), sparse);

  Lines whole = read();
  ASSERT_FALSE(whole.err) << whole.err.Message();
  EXPECT_EQ(whole.lines, all);
  kept.Clear();
  EXPECT_EQ(Encoded(*store, testing::Subject("/sparse"), {}), all);

  // Readers that stop after their first element, with files still on their way.
  for (int round = 0; round < 20; ++round) {
    kept.Clear();
    Context ctx = Context::WithCancel(Context::Background());
    auto queue = store->ReadEvents(ctx, testing::Subject("/sparse"), {});
    ASSERT_TRUE(queue);
    shared::ReadEventsResult first;
    ASSERT_EQ(queue->Receive(ctx, first), ChannelStatus::kOk);
    ASSERT_FALSE(first.err) << first.err.Message();
    ctx.Cancel();
  }
  ASSERT_TRUE(Eventually([&] {
    return Peer::Gatekeeper(*store).Lock().Readers() == 0;
  })) << "a read stream kept its lock";
  ASSERT_TRUE(store->WriteEvents({MakeCandidate("/sparse")}, {}));
  Lines after = read();
  ASSERT_FALSE(after.err) << after.err.Message();
  EXPECT_EQ(std::count(after.lines.begin(), after.lines.end(), '\n'), sparse + 1);
  EXPECT_EQ(after.lines.substr(0, all.size()), all);

  // A changed byte in a middle file's other lines: the read gives the lines before that file.
  const size_t broken = byFile.size() / 2;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path() + "/events")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return std::stoll(a) < std::stoll(b); });
  std::string file = dir.Get("events/" + names[broken]);
  file[file.find("ppp", file.rfind("/dense"))] = 'x';
  dir.Put("events/" + names[broken], file);
  std::string before;
  for (size_t i = 0; i < broken; ++i) before += byFile[i];
  Lines cut = read();
  ASSERT_TRUE(cut.err);
  EXPECT_THAT(cut.err.Message(), HasSubstr("events/" + names[broken]));
  EXPECT_THAT(cut.err.Message(), HasSubstr("checksum"));
  EXPECT_EQ(cut.lines, before);
  EXPECT_TRUE(cut.closed);
}

// An index chunk that fails its checksum, reached while the entries before it wait to be read: their
// lines come first, then the error, and nothing after it.
TEST(ReadStoredLines, AnIndexErrorAfterEntriesTakenAheadComesAfterTheirLines) {
  TestDirectory dir;
  auto store = std::move(testing::Open(dir.Path()).value());
  for (int batch = 0; batch < 7; ++batch) {
    std::vector<event::Candidate> candidates;
    for (int i = 0; i < 500; ++i) candidates.push_back(MakeCandidate("/x"));
    ASSERT_TRUE(store->WriteEvents(std::move(candidates), {}));
  }
  // The subject's index directory is the one with more than one chunk.
  std::string chunks;
  std::vector<int64_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path() + "/indexes/events-by-subject")) {
    std::vector<int64_t> found;
    for (const auto& chunk : std::filesystem::directory_iterator(entry.path())) {
      found.push_back(std::stoll(chunk.path().stem().string()));
    }
    if (found.size() > ids.size()) {
      ids = found;
      chunks = std::filesystem::relative(entry.path(), dir.Path()).string();
    }
  }
  std::sort(ids.begin(), ids.end());
  ASSERT_GE(ids.size(), 2u) << "the test needs an index of two chunks";
  const int64_t second = ids[1];
  const std::string broken = chunks + "/" + std::to_string(second) + ".kvlx";
  std::string bytes = dir.Get(broken);
  bytes[bytes.size() - 3] ^= 0x01;
  dir.Put(broken, bytes);

  ReadEventsOptions options;
  options.lowerBound = Optional(shared::LowerBound{event::ID(second - 10), "inclusive"});
  auto queue = store->ReadStoredLines(Context::Background(), testing::Subject("/x"), options);
  ASSERT_TRUE(queue);
  Lines got = Drain(*queue);
  ASSERT_TRUE(got.err);
  EXPECT_THAT(got.err.Message(), HasSubstr("checksum"));
  EXPECT_TRUE(got.closed);
  ASSERT_EQ(std::count(got.lines.begin(), got.lines.end(), '\n'), 10);
  EXPECT_THAT(got.lines, HasSubstr(R"("id":")" + std::to_string(second - 10) + R"(")"));
  EXPECT_THAT(got.lines, HasSubstr(R"("id":")" + std::to_string(second - 1) + R"(")"));
}

}  // namespace
}  // namespace korvala::old::storage
