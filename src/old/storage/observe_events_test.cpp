#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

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
using testing::MakeCandidate;
using testing::Open;
using utils::filesystemutils::TestDirectory;
using Peer = FileSystemStoreTestPeer;

constexpr std::string_view kOther = "io.korvala.test.other";
constexpr std::string_view kWanted = "io.korvala.test.wanted";

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> ids;
  for (int64_t i = from; i <= to; ++i) ids.push_back(i);
  return ids;
}

bool Eventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// An observation and what it delivered. Every receive is bounded, so a stream that stalls fails the
// test instead of hanging it.
struct Observation {
  Context ctx = Context::WithCancel(Context::Background());
  std::optional<Queue<shared::ReadEventsResult>> queue;

  // The next n items; stops early at an error or when the wait runs out.
  std::vector<shared::StoreItem> Take(size_t n, std::chrono::milliseconds within = 10s) {
    std::vector<shared::StoreItem> items;
    Context until = Context::WithTimeout(ctx, within);
    shared::ReadEventsResult r;
    while (items.size() < n && queue->Receive(until, r) == ChannelStatus::kOk) {
      EXPECT_FALSE(r.err) << r.err.Message();
      if (r.err) break;
      items.push_back(std::move(r.item));
    }
    return items;
  }
  std::vector<int64_t> TakeIDs(size_t n) {
    std::vector<int64_t> ids;
    for (const auto& item : Take(n)) ids.push_back(item.event.id.Value());
    return ids;
  }
  // Nothing more arrives for a while.
  bool Quiet() { return Take(1, 150ms).empty(); }
};

// Whether the write completed within a bound; when it did not, the observation ends, so that the
// writer it holds finishes and the test fails instead of hanging.
bool WentThrough(std::future<void>& writer, Observation& o) {
  if (writer.wait_for(5s) == std::future_status::ready) return true;
  o.ctx.Cancel();
  return false;
}

struct Fixture {
  TestDirectory dir;
  std::unique_ptr<FileSystemStore> store;

  explicit Fixture(Hooks hooks = {}) : store(std::move(Open(dir.Path(), std::move(hooks)).value())) {}

  void Write(std::vector<event::Candidate> candidates) {
    auto written = store->WriteEvents(std::move(candidates), {});
    if (!written) throw std::runtime_error(written.error().Message());
  }
  // Writes n events on subject, one batch.
  void WriteN(std::string_view subject, int n, std::string_view type = testing::kType) {
    std::vector<event::Candidate> batch;
    for (int i = 0; i < n; ++i) batch.push_back(MakeCandidate(subject, "{}", type));
    Write(std::move(batch));
  }
  std::unique_ptr<Observation> Observe(std::string_view subject, ObserveEventsOptions options = {}) {
    auto o = std::make_unique<Observation>();
    auto queue = store->ObserveEvents(o->ctx, testing::Subject(subject), options);
    if (!queue) throw std::runtime_error(queue.error().Message());
    o->queue.emplace(std::move(*queue));
    return o;
  }
  const modules::operationmode::ReadWriteLock& Lock() { return Peer::Gatekeeper(*store).Lock(); }
};

TEST(ObserveEvents, ReplaysThenStreamsEachNewEventOnce) {
  Fixture f;
  f.WriteN("/a", 3);
  auto o = f.Observe("/a");
  EXPECT_THAT(o->TakeIDs(3), ElementsAre(0, 1, 2));
  ASSERT_TRUE(Eventually([&] { return Peer::ObserverCount(*f.store) == 1; }));
  // The observer is registered while the lock is still held, so that no write slips in between;
  // the lock goes right after.
  EXPECT_TRUE(Eventually([&] { return f.Lock().Readers() == 0; })) << "the read lock outlived the registration";

  f.Write({MakeCandidate("/b"), MakeCandidate("/a")});
  auto fourth = o->Take(1);
  ASSERT_EQ(fourth.size(), 1u);
  EXPECT_EQ(fourth[0].event.id.Value(), 4);
  EXPECT_EQ(fourth[0].event.subject.String(), "/a");
  EXPECT_TRUE(o->Quiet()) << "an event came twice, or one of another subject came";

  // The stream stays open while its caller waits; its end drops the observer at the next batch.
  o->ctx.Cancel();
  f.WriteN("/a", 1);
  EXPECT_EQ(Peer::ObserverCount(*f.store), 0u);
}

TEST(ObserveEvents, StartingPoints) {
  // /a holds IDs 0 to 9, kOther at 2 and 7; after the observation starts, /a gets 10 to 13.
  struct Case {
    std::string name;
    ObserveEventsOptions options;
    std::vector<int64_t> want;
  };
  auto with = [](auto&& set) {
    ObserveEventsOptions o;
    set(o);
    return o;
  };
  const ObserveEventsFromLatestEvent latestOther{testing::Subject("/a"), testing::Type(kOther), "wait-for-event"};
  const ObserveEventsFromLatestEvent missingEverything{testing::Subject("/a"), testing::Type("io.korvala.test.never"),
                                                       "read-everything"};
  const Case cases[] = {
      {"defaults", {}, Range(0, 13)},
      {"exclusive lower 5", with([](auto& o) { o.lowerBound = Optional(shared::LowerBound{event::ID(5), "exclusive"}); }),
       Range(6, 13)},
      {"latest event of a type, found", with([&](auto& o) { o.fromLatestEvent = Optional(latestOther); }), Range(7, 13)},
      {"latest event missing, read-everything", with([&](auto& o) { o.fromLatestEvent = Optional(missingEverything); }),
       Range(0, 13)},
      // Beyond the latest stored event: nothing is replayed, and live events below the start drop.
      {"lower above the stored events", with([](auto& o) { o.lowerBound = Optional(shared::LowerBound{event::ID(12), "inclusive"}); }),
       {12, 13}},
      {"exclusive lower at the largest ID",
       with([](auto& o) {
         o.lowerBound = Optional(shared::LowerBound{event::ID(std::numeric_limits<int64_t>::max()), "exclusive"});
       }),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<event::Candidate> batch;
    for (int i = 0; i < 10; ++i) batch.push_back(MakeCandidate("/a", "{}", i == 2 || i == 7 ? kOther : testing::kType));
    f.Write(std::move(batch));
    auto o = f.Observe("/a", c.options);
    // The replay waits for its consumer, and registers only once it was taken whole.
    const auto replayed = std::count_if(c.want.begin(), c.want.end(), [](int64_t id) { return id < 10; });
    std::vector<int64_t> got = o->TakeIDs(static_cast<size_t>(replayed));
    ASSERT_TRUE(Eventually([&] { return Peer::ObserverCount(*f.store) == 1; }));
    auto writer = std::async(std::launch::async, [&] {
      f.WriteN("/a", 2);
      f.WriteN("/a", 2);
    });
    for (int64_t id : o->TakeIDs(c.want.size() - got.size())) got.push_back(id);
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_THAT(got, ElementsAreArray(c.want));
    EXPECT_TRUE(o->Quiet());
  }
}

TEST(ObserveEvents, LowerBoundWithFromLatestEventIsABadRequest) {
  Fixture f;
  ObserveEventsOptions options;
  options.lowerBound = Optional(shared::LowerBound{event::ID(0), "inclusive"});
  options.fromLatestEvent =
      Optional(ObserveEventsFromLatestEvent{testing::Subject("/a"), testing::Type(kOther), "wait-for-event"});
  auto refused = f.store->ObserveEvents(Context::Background(), testing::Subject("/a"), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "bad request: lowerBound and fromLatestEvent must not both be set");
  EXPECT_TRUE(Is(refused.error(), BadRequestError));

  concurrency::Release lockdown = Peer::Gatekeeper(*f.store).EnterTemporaryLockdownMode();
  auto locked = f.store->ObserveEvents(Context::Background(), testing::Subject("/a"), {});
  ASSERT_FALSE(locked);
  EXPECT_TRUE(Is(locked.error(), OperationModeConflictsError));
  EXPECT_EQ(f.Lock().Readers(), 0);
  lockdown();
}

TEST(ObserveEvents, ABatchWrittenDuringALongReplayGoesThroughAndArrivesWithoutGapOrRepeat) {
  Fixture f;
  f.WriteN("/a", 700);  // several runs of the catch-up
  f.WriteN("/b", 5);
  auto o = f.Observe("/a");
  std::vector<int64_t> got = o->TakeIDs(1);  // the catch-up is under way; its consumer waits

  std::future<void> writer =
      std::async(std::launch::async, [&] { f.Write({MakeCandidate("/a"), MakeCandidate("/a")}); });
  ASSERT_TRUE(WentThrough(writer, *o)) << "the replay held the writer";
  for (int64_t id : o->TakeIDs(701)) got.push_back(id);
  std::vector<int64_t> want = Range(0, 699);
  want.push_back(705);
  want.push_back(706);
  EXPECT_THAT(got, ElementsAreArray(want));
  EXPECT_TRUE(o->Quiet());
}

TEST(ObserveEvents, RecursiveAndExactObservationsFilterLiveEvents) {
  Fixture f;
  auto exact = f.Observe("/a");
  ObserveEventsOptions recursive;
  recursive.recursive = true;
  auto below = f.Observe("/a", recursive);
  auto root = f.Observe("/", recursive);
  ASSERT_TRUE(Eventually([&] { return Peer::ObserverCount(*f.store) == 3; }));

  // Each consumer reads on while the writer feeds them all.
  auto take = [](Observation& o, size_t n) { return std::async(std::launch::async, [&o, n] { return o.TakeIDs(n); }); };
  auto fromExact = take(*exact, 1);
  auto fromBelow = take(*below, 3);
  auto fromRoot = take(*root, 6);
  f.Write({MakeCandidate("/a"), MakeCandidate("/a/b"), MakeCandidate("/ab"), MakeCandidate("/a-b"),
           MakeCandidate("/b/a"), MakeCandidate("/a/b/c")});
  EXPECT_THAT(fromExact.get(), ElementsAre(0));
  EXPECT_THAT(fromBelow.get(), ElementsAre(0, 1, 5));
  EXPECT_THAT(fromRoot.get(), ElementsAre(0, 1, 2, 3, 4, 5));
  EXPECT_TRUE(exact->Quiet());
  EXPECT_TRUE(below->Quiet());
}

TEST(ObserveEvents, WaitForEventYieldsOnlyThatSubjectAndTypeFromTheNextID) {
  Fixture f;
  f.WriteN("/a", 3);  // of the test type
  ObserveEventsOptions options;
  options.recursive = true;
  options.fromLatestEvent =
      Optional(ObserveEventsFromLatestEvent{testing::Subject("/a"), testing::Type(kWanted), "wait-for-event"});
  auto o = f.Observe("/", options);
  ASSERT_TRUE(Eventually([&] { return Peer::ObserverCount(*f.store) == 1; }));
  EXPECT_TRUE(o->Quiet()) << "something was replayed";

  f.Write({MakeCandidate("/a"), MakeCandidate("/b", "{}", kWanted), MakeCandidate("/a", "{}", kWanted),
           MakeCandidate("/a/b", "{}", kWanted)});
  f.Write({MakeCandidate("/a", "{}", kOther), MakeCandidate("/a", "{}", kWanted)});
  auto items = o->Take(2);
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    EXPECT_EQ(item.event.subject.String(), "/a");
    EXPECT_EQ(item.event.type.String(), kWanted);
  }
  EXPECT_EQ(items[0].event.id.Value(), 5);
  EXPECT_EQ(items[1].event.id.Value(), 8);
  EXPECT_TRUE(o->Quiet());
}

TEST(ObserveEvents, AReplayHoldsNoLockWhileItsConsumerWaitsAndEndsWithIt) {
  // Cancelled while the replay waits on its consumer, and dropped without a cancel.
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "dropped");
    Fixture f;
    f.WriteN("/a", 600);
    auto o = f.Observe("/a");
    ASSERT_EQ(o->Take(2).size(), 2u);
    EXPECT_TRUE(Eventually([&] { return f.Lock().Readers() == 0; })) << "the replay kept the read lock";
    std::future<void> writer = std::async(std::launch::async, [&] { f.WriteN("/a", 1); });
    ASSERT_TRUE(WentThrough(writer, *o)) << "the replay held the writer";
    if (cancel) {
      o->ctx.Cancel();
    } else {
      o->queue.reset();
    }
    EXPECT_TRUE(Eventually([&] { return f.Lock().Readers() == 0; }));
    f.WriteN("/a", 1);
    EXPECT_TRUE(Eventually([&] {
      f.WriteN("/b", 1);
      return Peer::ObserverCount(*f.store) == 0;
    })) << "an ended observation stayed registered";
  }
}

TEST(ObserveEvents, AnObserverThatStopsReadingNeverHoldsAWriter) {
  Hooks hooks;
  hooks.observerBuffer = 4;
  Fixture f(hooks);
  auto o = f.Observe("/a");
  ASSERT_TRUE(Eventually([&] { return Peer::ObserverCount(*f.store) == 1; }));
  // Far more than the stream and the observer's buffer hold, each batch bounded in time.
  for (int i = 0; i < 200; ++i) {
    std::future<void> writer = std::async(std::launch::async, [&] { f.WriteN("/a", 3); });
    ASSERT_TRUE(WentThrough(writer, *o)) << "batch " << i << " waited for the observer";
  }
  // Having fallen behind, it catches up: everything, once, in order.
  EXPECT_THAT(o->TakeIDs(600), ElementsAreArray(Range(0, 599)));
  f.WriteN("/a", 1);
  EXPECT_THAT(o->TakeIDs(1), ElementsAre(600));
  EXPECT_TRUE(o->Quiet());
  o->ctx.Cancel();
  f.WriteN("/a", 1);
  EXPECT_EQ(Peer::ObserverCount(*f.store), 0u);
}

// What writers wrote to the subjects below /w, in ID order, read back once they are done.
std::vector<int64_t> StoredBelowW(Fixture& f, bool exact) {
  std::vector<int64_t> ids;
  for (const auto& item : testing::ReadAllEvents(f.dir.Path())) {
    const std::string& subject = item.event.subject.String();
    if (exact ? subject == "/w" : subject.starts_with("/w/") || subject == "/w") ids.push_back(item.event.id.Value());
  }
  return ids;
}

// Observations that fall behind again and again while writers go on, for ThreadSanitizer as well:
// a small buffer, a consumer that stops reading for long at its first item, one that stops now and
// then, and one that never stops. Each sees every event of its selection once, in order, and the
// writers go on through the long stop.
TEST(ObserveEvents, ObservationsThatFallBehindCatchUpAndRejoinWithoutGapOrRepeat) {
  Hooks hooks;
  hooks.observerBuffer = 8;
  Fixture f(hooks);
  f.WriteN("/w/stored", 300);  // a replay of more than one run
  constexpr int kWriters = 3, kBatches = 100;
  std::atomic<int> batches = 0;
  std::atomic<bool> longStopDone = false;
  std::atomic<int> writtenDuringLongStop = -1;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kBatches || !longStopDone; ++i) {
        f.Write({MakeCandidate("/w"), MakeCandidate("/w/" + std::to_string(w)), MakeCandidate("/x")});
        ++batches;
        if (i % 8 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  struct Watch {
    bool recursive;
    std::chrono::milliseconds longStop;  // at the first item
    std::chrono::milliseconds pause;     // after every 50 items
    std::vector<int64_t> ids;
  };
  Watch watches[] = {{true, 1500ms, 0ms, {}}, {false, 0ms, 60ms, {}}, {true, 0ms, 0ms, {}}};
  std::atomic<size_t> targets[3];
  for (auto& t : targets) t = std::numeric_limits<size_t>::max();
  std::vector<std::thread> readers;
  for (size_t n = 0; n < std::size(watches); ++n) {
    readers.emplace_back([&, n] {
      Watch& watch = watches[n];
      ObserveEventsOptions options;
      options.recursive = watch.recursive;
      auto o = f.Observe("/w", options);
      for (auto until = std::chrono::steady_clock::now() + 30s;
           watch.ids.size() < targets[n] && std::chrono::steady_clock::now() < until;) {
        auto items = o->Take(1, 200ms);
        if (items.empty()) continue;
        watch.ids.push_back(items[0].event.id.Value());
        if (watch.longStop > 0ms && watch.ids.size() == 1) {
          const int before = batches;
          std::this_thread::sleep_for(watch.longStop);
          writtenDuringLongStop = batches - before;
          longStopDone = true;
        }
        if (watch.pause > 0ms && watch.ids.size() % 50 == 0) std::this_thread::sleep_for(watch.pause);
      }
    });
  }
  for (auto& t : writers) t.join();
  const std::vector<int64_t> below = StoredBelowW(f, false), exact = StoredBelowW(f, true);
  targets[0] = below.size();
  targets[1] = exact.size();
  targets[2] = below.size();
  for (auto& t : readers) t.join();
  EXPECT_EQ(watches[0].ids, below);
  EXPECT_EQ(watches[1].ids, exact);
  EXPECT_EQ(watches[2].ids, below);
  EXPECT_GE(below.size(), 300u + kWriters * kBatches * 2);
  // An observer that held writers would have let through at most a batch or two.
  EXPECT_GE(writtenDuringLongStop.load(), 10);
}

// Writers and observations that start at random moments, for ThreadSanitizer as well: each
// observation sees every event from its start on, in order, once.
TEST(ObserveEvents, ObservationsStartedDuringWritesSeeAGaplessSequence) {
  Fixture f;
  constexpr int kBatches = 60;
  constexpr int64_t kLast = kBatches * 3 - 1;
  std::atomic<int> violations = 0;
  std::thread writer([&] {
    for (int i = 0; i < kBatches; ++i) {
      f.Write({MakeCandidate("/w/a"), MakeCandidate("/w/b"), MakeCandidate("/w/a/c")});
      if (i % 10 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> observers;
  for (int n = 0; n < 4; ++n) {
    observers.emplace_back([&, n] {
      std::this_thread::sleep_for(std::chrono::milliseconds(3 * n));
      ObserveEventsOptions options;
      options.recursive = true;
      auto o = f.Observe("/w", options);
      std::vector<int64_t> ids;
      while (ids.empty() || ids.back() < kLast) {
        auto items = o->Take(1);
        if (items.empty()) break;
        ids.push_back(items[0].event.id.Value());
      }
      if (ids != Range(0, kLast)) ++violations;
    });
  }
  writer.join();
  for (auto& t : observers) t.join();
  EXPECT_EQ(violations, 0);
}

}  // namespace
}  // namespace korvala::old::storage
