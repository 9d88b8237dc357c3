/*
 * Exercises the core store's event writing against an in-memory file system, from opening through
 * to refusals, persistence failures and concurrent writers. Each test takes a fresh Fixture, whose
 * files outlive the stores opened on them, so a test can reopen the same data or count the files
 * written. Events are built by Candidate, unwrapped by Must and checked by ExpectChained for
 * consecutive IDs and linked hashes. The fixture's counting clock makes timestamps predictable and
 * shows whether a refused write got as far as asking for the time.
 */
#include "core/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "logging/logging.hpp"
#include "persistence/filesystemstore/eventsfile/eventsfile.hpp"
#include "persistence/filesystemstore/memory_fs.hpp"
#include "persistence/filesystemstore/store.hpp"

namespace korvala::core {
namespace {

namespace fss = persistence::filesystemstore;
using fss::testing::MemoryFiles;
using fss::testing::MemoryFS;

// Unwraps a result where the test expects success. The check does not end the test by itself, and
// the error text is read only when the check fails, because the streamed part of the assertion is
// evaluated only then.
template <class T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return std::move(r).value();
}

// Source, type and default data are fixed, so tests differ only in the subjects they write. The
// subject passes through NewSubject, so the stored form can differ from the argument: "/b/" comes
// back as "/b".
event::Candidate Candidate(std::string_view subject, json::Object data = json::Object({{"n", 1}})) {
  return Must(event::NewCandidate(Must(event::NewSource("urn:example:library")), Must(event::NewSubject(subject)),
                                  Must(event::NewType("io.example.book-acquired")), Must(event::Data::FromObject(data)),
                                  std::nullopt, std::nullopt));
}

// Stores made by Open capture this fixture in their clock, so the fixture has to outlive them;
// declaring it first in each test ensures that.
struct Fixture {
  std::shared_ptr<MemoryFiles> files = std::make_shared<MemoryFiles>();
  std::atomic<int> clockReads{0};
  // Advances by one second per clock read, so the first batch is stamped 12:00:00 and the second
  // 12:00:01.
  int64_t seconds = 1740830400;  // 2025-03-01T12:00:00Z

  // Each call builds a new persistence layer over the same shared files, which is what lets a
  // second Open stand for a restart.
  std::unique_ptr<Store> Open(std::string_view mode = kOperationModeReadWrite) {
    auto persistence = Must(fss::NewStore(std::make_unique<MemoryFS>(files)));
    return NewStore(std::move(persistence), OperationMode(mode), Context::Background(), [this] {
      ++clockReads;
      // The 5000 nanoseconds show up as ".000005" in the expected timestamps.
      return event::NewTimestamp(old::event::Timestamp::FromUnix(seconds++, 5000));
    });
  }
};

// Redirects log output into a list for as long as the object lives. The sink holds a pointer to
// this object, so the destructor must remove it before the members go away.
class CapturedLogs {
 public:
  CapturedLogs() {
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLogs() { logging::SetSink(nullptr); }
  std::vector<std::string> Lines() {
    // Returns a copy made under the lock, so the caller can iterate while further lines arrive.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Walks the batch carrying the last hash along: the first event must point to the given hash, and
// each later one to the event before it. With firstID 3 and two events, the IDs must be "3" and
// "4".
void ExpectChained(const std::vector<event::Event>& events, int64_t firstID, const event::Hash& before) {
  event::Hash previous = before;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].ID().String(), std::to_string(firstID + static_cast<int64_t>(i)));
    EXPECT_EQ(events[i].PredecessorHash(), previous);
    previous = events[i].Hash();
  }
}

TEST(CoreStore, BatchesAreConsecutiveChainedAndShareOneTime) {
  Fixture f;
  auto store = f.Open();
  auto first = Must(store->WriteEvents(std::vector{Candidate("/a"), Candidate("/b/"), Candidate("/a")}, {}));
  ASSERT_EQ(first.size(), 3u);
  ExpectChained(first, 0, event::AllZerosHash());
  // One clock read for three events: the time is taken per batch, not per event.
  EXPECT_EQ(f.clockReads, 1);
  for (const auto& e : first) EXPECT_EQ(e.Time().String(), "2025-03-01T12:00:00.000005Z");
  EXPECT_EQ(first[1].Subject().String(), "/b");

  auto second = Must(store->WriteEvents(std::vector{Candidate("/c")}, {}));
  ExpectChained(second, 3, first.back().Hash());
  EXPECT_EQ(second[0].Time().String(), "2025-03-01T12:00:01.000005Z");

  // A store opened on what was written continues the same chain.
  auto reopened = f.Open();
  auto third = Must(reopened->WriteEvents(std::vector{Candidate("/d")}, {}));
  ExpectChained(third, 4, second.back().Hash());
}

TEST(CoreStore, RefusalsAreSingleErrorsAndWriteNothing) {
  Fixture f;
  {
    // Declared before the store, so it is destroyed after it and still captures whatever the store
    // logs until then.
    CapturedLogs logs;
    auto readOnly = f.Open(kOperationModeReadOnly);
    // The mode is checked before the list: an empty list is refused for the mode too.
    for (auto candidates : {std::vector<event::Candidate>{}, std::vector{Candidate("/a")}}) {
      auto r = readOnly->WriteEvents(candidates, {});
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrNotReadWrite));
      EXPECT_EQ(r.error().Message(), "store must be in read-write mode for writing events");
    }
    auto lines = logs.Lines();
    // One log line for each of the two refused writes.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
      EXPECT_NE(line.find(R"("level":"ERROR","msg":"tried to write in read-only mode","error":"store must be in read-write mode for writing events")"),
                std::string::npos)
          << line;
    }
  }
  auto store = f.Open();
  auto empty = store->WriteEvents({}, {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrEmptyCandidates));
  EXPECT_EQ(empty.error().Message(), "event candidates must not be empty");
  // Covers the refusals in both modes, since the two stores share the fixture: no file was created
  // and no timestamp was requested.
  EXPECT_TRUE(f.files->files.empty());
  EXPECT_EQ(f.clockReads, 0);
}

TEST(CoreStore, FailedPersistenceWritesNothingAndUsesNoID) {
  Fixture f;
  auto store = f.Open();
  auto first = Must(store->WriteEvents(std::vector{Candidate("/a")}, {}));
  // Makes the in-memory file system fail its move step until the error is cleared below.
  f.files->moveError = Error::New("no space left on device");
  auto failed = store->WriteEvents(std::vector{Candidate("/a"), Candidate("/b")}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no space left on device");
  f.files->moveError = Error();
  auto next = Must(store->WriteEvents(std::vector{Candidate("/b")}, {}));
  // The failed batch of two would have taken IDs 1 and 2; the next write still gets 1 and links to
  // the last event that was stored.
  ExpectChained(next, 1, first.back().Hash());
}

TEST(CoreStore, LatestIDThatIsNoNumberStopsTheWrite) {
  Fixture f;
  auto persistence = Must(fss::NewStore(std::make_unique<MemoryFS>(f.files)));
  auto odd = Must(event::NewEvent(event::ID("seven"), Must(event::NewSource("urn:x")), Must(event::NewSubject("/a")),
                                  Must(event::NewType("io.example.thing-done")), event::AllZerosHash(),
                                  event::Timestamp(), Must(event::Data::FromObject(json::Object())), std::nullopt,
                                  std::nullopt));
  // Written straight through the persistence layer, which accepts the ID "seven". It returns an
  // error value, so false means success here.
  ASSERT_FALSE(persistence->WriteEvents(std::vector{odd.first}));
  auto store = NewStore(std::move(persistence), OperationMode(kOperationModeReadWrite), Context::Background());
  auto r = store->WriteEvents(std::vector{Candidate("/a")}, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("seven"), std::string::npos) << r.error().Message();
  EXPECT_EQ(f.files->files.size(), 1u);
}

TEST(CoreStore, ConcurrentWritersGetContiguousChainedRanges) {
  Fixture f;
  auto store = f.Open();
  constexpr int kThreads = 8, kWrites = 50;
  // Sized up front so that each thread assigns to its own slots, t * kWrites + i, without a lock
  // and without the vector reallocating.
  std::vector<std::vector<event::Event>> batches(kThreads * kWrites);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        // Batches of 1 to 3 events, so that ranges of different lengths interleave.
        std::vector<event::Candidate> candidates(static_cast<size_t>(1 + (t + i) % 3),
                                                 Candidate("/t" + std::to_string(t)));
        auto r = store->WriteEvents(candidates, {});
        ASSERT_TRUE(r) << r.error().Message();
        batches[static_cast<size_t>(t * kWrites + i)] = std::move(*r);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<const std::vector<event::Event>*> ordered;
  for (const auto& b : batches) ordered.push_back(&b);
  // Threads finish in no fixed order, so batches are sorted by their first ID before the chain is
  // checked across their borders.
  std::sort(ordered.begin(), ordered.end(),
            [](auto* a, auto* b) { return *a->front().ID().Int() < *b->front().ID().Int(); });
  int64_t nextID = 0;
  event::Hash previous = event::AllZerosHash();
  for (const auto* batch : ordered) {
    ExpectChained(*batch, nextID, previous);
    for (const auto& e : *batch) EXPECT_EQ(e.Time(), batch->front().Time());
    nextID += static_cast<int64_t>(batch->size());
    previous = batch->back().Hash();
  }
  EXPECT_EQ(f.files->files.size(), static_cast<size_t>(kThreads * kWrites));
  auto reopened = Must(fss::NewStore(std::make_unique<MemoryFS>(f.files)));
  // The batch sizes add up to 800 events in 400 files, and a fresh read of those files must agree
  // with what the writers were told.
  EXPECT_EQ(reopened->HotEventCount(), static_cast<size_t>(nextID));
  EXPECT_EQ(reopened->ReadLatestEvent()->Hash(), previous);
}

TEST(CoreStore, Preconditions) {
  auto pristine = [](std::string_view s) { return IsSubjectPristinePrecondition(Must(event::NewSubject(s))); };
  auto onID = [](std::string_view s, std::string id) {
    return IsSubjectOnEventIDPrecondition(Must(event::NewSubject(s)), event::ID(std::move(id)));
  };
  // The store holds /a at 0, /a/b at 1 and /a again at 2.
  struct Case {
    const char* name;
    Preconditions preconditions;
    bool passes;
  };
  // Subjects are matched exactly: "/" is pristine although /a lies beneath it, and event 1 belongs
  // to /a/b, not to /a. IDs compare as numbers, so "002" matches 2.
  Case cases[] = {
      {"none", {}, true},
      {"pristine subject", NewPreconditions({pristine("/c"), pristine("/")}, {}), true},
      {"parent of a written subject is pristine", NewPreconditions({pristine("/a/b/c")}, {}), true},
      {"written subject", NewPreconditions({pristine("/c"), pristine("/a")}, {}), false},
      {"on its latest event", NewPreconditions({}, {onID("/a", "2"), onID("/a/b", "1")}), true},
      {"ID with leading zeros", NewPreconditions({}, {onID("/a", "002")}), true},
      {"on an earlier event", NewPreconditions({}, {onID("/a", "0")}), false},
      {"on a child's event", NewPreconditions({}, {onID("/a", "1")}), false},
      {"subject without events", NewPreconditions({}, {onID("/c", "0")}), false},
      {"ID that is no number", NewPreconditions({}, {onID("/a", "two")}), false},
      {"both kinds, one failing", NewPreconditions({pristine("/c")}, {onID("/a", "1")}), false},
  };
  for (const Case& c : cases) {
    // A new fixture per case keeps the history at IDs 0 to 2 in one file, so a passing write must
    // get ID 3.
    Fixture f;
    auto store = f.Open();
    ASSERT_TRUE(store->WriteEvents(std::vector{Candidate("/a"), Candidate("/a/b"), Candidate("/a")}, {}));
    auto r = store->WriteEvents(std::vector{Candidate("/c")}, c.preconditions);
    EXPECT_EQ(r.has_value(), c.passes) << c.name;
    if (!c.passes) {
      EXPECT_TRUE(Is(r.error(), ErrPreconditionFailed)) << c.name;
      EXPECT_EQ(r.error().Message(), "precondition failed");
      EXPECT_EQ(f.files->files.size(), 1u) << c.name;
      // No ID was used up.
      EXPECT_EQ(Must(store->WriteEvents(std::vector{Candidate("/d")}, {}))[0].ID().String(), "3") << c.name;
    } else {
      EXPECT_EQ((*r)[0].ID().String(), "3");
    }
  }
}

TEST(CoreStore, PreconditionsSeeTheLatestWrite) {
  Fixture f;
  auto store = f.Open();
  auto pristine = NewPreconditions({IsSubjectPristinePrecondition(Must(event::NewSubject("/x")))}, {});
  // The same precondition object is used twice: the first write makes it false for the second. The
  // refused write takes no ID, so the on0 check then finds event 0 as the latest and its own write
  // turns that into 1.
  ASSERT_TRUE(store->WriteEvents(std::vector{Candidate("/x")}, pristine));
  EXPECT_FALSE(store->WriteEvents(std::vector{Candidate("/x")}, pristine));
  auto on0 = NewPreconditions({}, {IsSubjectOnEventIDPrecondition(Must(event::NewSubject("/x")), event::ID("0"))});
  ASSERT_TRUE(store->WriteEvents(std::vector{Candidate("/x")}, on0));
  EXPECT_FALSE(store->WriteEvents(std::vector{Candidate("/x")}, on0));
}

TEST(CoreStore, ClosedStoreRefusesWrites) {
  Fixture f;
  auto store = f.Open();
  store->Close();
  auto r = store->WriteEvents(std::vector{Candidate("/a")}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrStoreClosed));
  EXPECT_TRUE(f.files->files.empty());
}

}  // namespace
}  // namespace korvala::core
