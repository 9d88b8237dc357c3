#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "old/storage/filesystem_store.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::MakeCandidate;
using utils::filesystemutils::TestDirectory;
using Peer = FileSystemStoreTestPeer;

constexpr auto kLong = 10s;  // something that must happen

struct Fixture {
  TestDirectory dir;
  std::unique_ptr<FileSystemStore> store;

  Fixture() { Reopen(); }
  void Reopen() {
    store.reset();
    auto opened = testing::Open(dir.Path());
    if (!opened) throw std::runtime_error(opened.error().Message());
    store = std::move(*opened);
  }
  void Write(std::vector<event::Candidate> batch) {
    auto written = store->WriteEvents(std::move(batch), {});
    if (!written) throw std::runtime_error(written.error().Message());
  }
  void WriteSubjects(std::initializer_list<std::string_view> subjects) {
    std::vector<event::Candidate> batch;
    for (std::string_view s : subjects) batch.push_back(MakeCandidate(s));
    Write(std::move(batch));
  }
};

// Everything a stream gives until it closes; a failed element is kept as "error: <message>".
template <class T, class Text>
std::vector<std::string> Drain(Queue<T>& queue, Text text) {
  std::vector<std::string> got;
  while (auto item = queue.Receive(Context::Background())) {
    got.push_back(item->err ? "error: " + item->err.Message() : text(*item));
  }
  return got;
}

std::vector<std::string> Subjects(FileSystemStore& store, std::string_view base) {
  auto queue = store.ReadSubjects(Context::Background(), testing::Subject(base));
  if (!queue) throw std::runtime_error(queue.error().Message());
  return Drain(*queue, [](const ReadSubjectsResult& r) { return r.subject.String(); });
}

std::string TypeLine(const ReadEventTypesResult& r) {
  return r.eventSchema.eventType.String() + (r.isPhantom ? " phantom " : " ") + r.eventSchema.schema;
}

std::vector<std::string> EventTypes(FileSystemStore& store) {
  auto queue = store.ReadEventTypes(Context::Background());
  if (!queue) throw std::runtime_error(queue.error().Message());
  return Drain(*queue, TypeLine);
}

TEST(ReadSubjects, TheBaseAndEverythingBelowItInKeyOrder) {
  Fixture f;
  f.WriteSubjects({"/books/42", "/a/b/c", "/a-b", "/a"});
  f.WriteSubjects({"/b", "/a/b", "/books/42/loans/"});
  struct Case {
    std::string base;
    std::vector<std::string> subjects;
  };
  const Case cases[] = {
      {"/", {"/", "/a", "/a-b", "/a/b", "/a/b/c", "/b", "/books", "/books/42", "/books/42/loans"}},
      // /a-b continues the base's last segment: it is not below /a and must not end the listing.
      {"/a", {"/a", "/a/b", "/a/b/c"}},
      {"/a/", {"/a", "/a/b", "/a/b/c"}},
      {"/books", {"/books", "/books/42", "/books/42/loans"}},
      {"/a/b/c", {"/a/b/c"}},
      {"/bo", {}},  // a prefix of a subject is no subject
      {"/never/written", {}},
      {"/books/42/loans/x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_THAT(Subjects(*f.store, c.base), ElementsAreArray(c.subjects));
  }
}

TEST(ReadSubjects, AnEmptyStoreListsNothingNotEvenTheRoot) {
  Fixture f;
  EXPECT_THAT(Subjects(*f.store, "/"), IsEmpty());
}

TEST(ReadEventTypes, TypesWithEventsFirstThenSchemaOnlyTypes) {
  Fixture f;
  f.dir.Put("schemas/eventType__io.korvala.test.zeta.json", R"({"type":"object"})");
  f.dir.Put("schemas/eventType__io.korvala.test.alpha.json", R"({"type":"object","properties":{}})");
  f.dir.Put("schemas/eventType__io.korvala.test.with-events.json", R"({"required":["n"]})");
  f.dir.Put("schemas/notes.txt", "no schema");  // skipped with a warning, never an error
  f.Reopen();
  f.Write({MakeCandidate("/a", R"({"n":1})", "io.korvala.test.with-events"), MakeCandidate("/a", "{}", "io.korvala.b.c"),
           MakeCandidate("/a", "{}", "io.korvala.test.without-schema")});

  EXPECT_THAT(EventTypes(*f.store), ElementsAre("io.korvala.b.c ",  // no schema: listed with an empty text
                                                "io.korvala.test.with-events {\"required\":[\"n\"]}",
                                                "io.korvala.test.without-schema ",
                                                "io.korvala.test.alpha phantom {\"type\":\"object\",\"properties\":{}}",
                                                "io.korvala.test.zeta phantom {\"type\":\"object\"}"));

  // A phantom's first event makes it an ordinary type in key order.
  f.Write({MakeCandidate("/a", "{}", "io.korvala.test.zeta")});
  EXPECT_THAT(EventTypes(*f.store), ElementsAre("io.korvala.b.c ", "io.korvala.test.with-events {\"required\":[\"n\"]}",
                                                "io.korvala.test.without-schema ",
                                                "io.korvala.test.zeta {\"type\":\"object\"}",
                                                "io.korvala.test.alpha phantom {\"type\":\"object\",\"properties\":{}}"));
}

TEST(ReadEventTypes, AnEmptyStoreListsNothing) {
  Fixture f;
  EXPECT_THAT(EventTypes(*f.store), IsEmpty());
}

// A failure after the stream started is its last element; what came before it stays delivered.
TEST(ReadEventTypes, AFailureEndsTheStreamAsItsLastElement) {
  struct Case {
    std::string name;
    std::string brokenSchemaType;  // a schema file that cannot be read
    std::vector<std::string> before;
    std::string errorStart;
  };
  const Case cases[] = {
      {"schema of a type with events", "io.korvala.test.b", {"io.korvala.test.a "},
       "error: failed to load schema: "},
      {"schema file of a phantom", "io.korvala.test.p",
       {"io.korvala.test.a ", "io.korvala.test.b ", "io.korvala.test.c "}, "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Write({MakeCandidate("/a", "{}", "io.korvala.test.a"), MakeCandidate("/a", "{}", "io.korvala.test.b"),
             MakeCandidate("/a", "{}", "io.korvala.test.c")});
    // A link to itself: listed as a file, but every read of it fails with a loop.
    std::string name = "schemas/eventType__" + c.brokenSchemaType + ".json";
    ASSERT_EQ(::symlink(("eventType__" + c.brokenSchemaType + ".json").c_str(), (f.dir / name).c_str()), 0);
    f.Reopen();
    std::vector<std::string> got = EventTypes(*f.store);
    ASSERT_EQ(got.size(), c.before.size() + 1) << ::testing::PrintToString(got);
    EXPECT_THAT(std::vector<std::string>(got.begin(), got.end() - 1), ElementsAreArray(c.before));
    EXPECT_THAT(got.back(), StartsWith(c.errorStart));
  }
}

TEST(ReadCatalog, LockdownRefusesBothListingsBeforeTheyStart) {
  Fixture f;
  f.WriteSubjects({"/a"});
  auto lockdown = Peer::Gatekeeper(*f.store).EnterTemporaryLockdownMode();
  auto subjects = f.store->ReadSubjects(Context::Background(), event::Subject::Root());
  auto types = f.store->ReadEventTypes(Context::Background());
  const std::string expected = "the current operation mode conflicts with the given request: "
                               "reading is not permitted at this time";
  ASSERT_FALSE(subjects);
  ASSERT_FALSE(types);
  for (const Error& err : {subjects.error(), types.error()}) {
    EXPECT_EQ(err.Message(), expected);
    EXPECT_TRUE(Is(err, OperationModeConflictsError));
    EXPECT_TRUE(Is(err, modules::operationmode::ErrReadingNotPermitted));
  }
  lockdown();
  EXPECT_THAT(Subjects(*f.store, "/"), ElementsAre("/", "/a"));
}

// A read-only store still lists.
TEST(ReadCatalog, ReadOnlyModeStillLists) {
  Fixture f;
  f.WriteSubjects({"/a"});
  f.store->PutIntoReadOnlyMode();
  EXPECT_THAT(Subjects(*f.store, "/"), ElementsAre("/", "/a"));
  EXPECT_THAT(EventTypes(*f.store), ElementsAre(std::string(testing::kType) + " "));
}

// A listing holds the read lock while it is open; a consumer that stops, by ending its context or
// by dropping the stream, must let a writer that waits for the lock through at once.
// A listing whose consumer stops reading holds no writer off; cancelled or dropped, it closes its
// snapshot.
TEST(ReadCatalog, AConsumerThatStopsMidStreamHoldsNoWriterOff) {
  struct Case {
    std::string name;
    std::function<Result<bool>(FileSystemStore&, const Context&)> open;  // true once one item was taken
  };
  // Each keeps its stream in a holder so that the case decides when it goes.
  std::shared_ptr<void> holder;
  const Case cases[] = {
      {"subjects",
       [&](FileSystemStore& s, const Context& ctx) -> Result<bool> {
         auto q = s.ReadSubjects(ctx, event::Subject::Root());
         if (!q) return Unexpected(q.error());
         auto shared = std::make_shared<Queue<ReadSubjectsResult>>(std::move(*q));
         holder = shared;
         auto first = shared->Receive(Context::Background());
         return first.has_value() && !first->err;
       }},
      {"event types",
       [&](FileSystemStore& s, const Context& ctx) -> Result<bool> {
         auto q = s.ReadEventTypes(ctx);
         if (!q) return Unexpected(q.error());
         auto shared = std::make_shared<Queue<ReadEventTypesResult>>(std::move(*q));
         holder = shared;
         auto first = shared->Receive(Context::Background());
         return first.has_value() && !first->err;
       }},
  };
  for (const Case& c : cases) {
    for (bool dropInsteadOfCancel : {false, true}) {
      SCOPED_TRACE(c.name + (dropInsteadOfCancel ? ", dropped" : ", cancelled"));
      Fixture f;
      f.Write({MakeCandidate("/a", "{}", "io.korvala.test.a"), MakeCandidate("/b", "{}", "io.korvala.test.b"),
               MakeCandidate("/c", "{}", "io.korvala.test.c")});
      Context ctx = Context::WithCancel(Context::Background());
      auto opened = c.open(*f.store, ctx);
      ASSERT_TRUE(opened && *opened);

      auto& lock = Peer::Gatekeeper(*f.store).Lock();
      EXPECT_EQ(lock.Readers(), 0);
      auto writer = std::async(std::launch::async, [&] { return f.store->WriteEvents({MakeCandidate("/d")}, {}); });
      ASSERT_EQ(writer.wait_for(kLong), std::future_status::ready) << "the open stream held the writer off";
      EXPECT_TRUE(writer.get());

      if (dropInsteadOfCancel) {
        holder.reset();
      } else {
        ctx.Cancel();
      }
      auto deadline = std::chrono::steady_clock::now() + kLong;
      while (f.store->SnapshotFigures().open > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      EXPECT_EQ(f.store->SnapshotFigures().open, 0u) << "the stopped stream kept its snapshot";
      holder.reset();
    }
  }
}

// Listings running beside writers each see one consistent state: whole batches, every subject's
// parents before it, nothing twice.
TEST(ReadCatalog, ListingsBesideWritersSeeWholeBatches) {
  Fixture f;
  constexpr int kBatches = 40;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kBatches; ++i) {
      std::string n = std::to_string(i);
      f.Write({MakeCandidate("/w/" + n + "/x/y", "{}", "io.korvala.t" + n + ".happened"),
               MakeCandidate("/v/" + n, "{}", "io.korvala.t" + n + ".happened")});
    }
    done = true;
  });
  int listings = 0;
  bool consistent = true;
  while (consistent && (!done || listings < 2)) {
    std::vector<std::string> subjects = Subjects(*f.store, "/");
    std::vector<std::string> types = EventTypes(*f.store);  // listed later, so never fewer batches
    ++listings;
    // Each batch adds /v/n, /w/n, /w/n/x and /w/n/x/y below "/", "/v" and "/w".
    size_t batches = subjects.empty() ? 0 : (subjects.size() - 3) / 4;
    std::vector<std::string> expected;
    if (batches > 0) expected = {"/", "/v"};
    std::vector<std::string> v, w;
    for (size_t i = 0; i < batches; ++i) {
      std::string n = std::to_string(i);
      v.push_back("/v/" + n);
      for (std::string sub : {"", "/x", "/x/y"}) w.push_back("/w/" + n + sub);
    }
    std::sort(v.begin(), v.end());
    std::sort(w.begin(), w.end());
    expected.insert(expected.end(), v.begin(), v.end());
    if (batches > 0) expected.push_back("/w");
    expected.insert(expected.end(), w.begin(), w.end());
    EXPECT_EQ(subjects, expected);
    EXPECT_GE(types.size(), batches);
    EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
    consistent = subjects == expected && types.size() >= batches;
  }
  writer.join();
  EXPECT_EQ(EventTypes(*f.store).size(), static_cast<size_t>(kBatches));
}

}  // namespace
}  // namespace korvala::old::storage
