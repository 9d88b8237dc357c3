// Queries over the real store: their nested reads and the writers that wait meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "old/ostrel/evaluate.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::ostrel {
namespace {

using namespace std::chrono_literals;
using storage::testing::MakeCandidate;
using Peer = storage::FileSystemStoreTestPeer;

bool Eventually(const std::function<bool()>& condition) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

struct Fixture {
  utils::filesystemutils::TestDirectory dir;
  std::unique_ptr<storage::FileSystemStore> store;

  // Store streams of small runs, so that a read of these few events still holds the lock while
  // its consumer waits.
  explicit Fixture(int events) {
    storage::Hooks hooks;
    hooks.readRun = 16;
    store = std::move(storage::testing::Open(dir.Path(), std::move(hooks)).value());
    std::vector<event::Candidate> batch;
    for (int i = 0; i < events; ++i) batch.push_back(MakeCandidate("/books/" + std::to_string(i % 4)));
    EXPECT_TRUE(store->WriteEvents(std::move(batch), {}));
  }
  const storage::modules::operationmode::ReadWriteLock& Lock() { return Peer::Gatekeeper(*store).Lock(); }
  std::future<bool> WriteInBackground() {
    return std::async(std::launch::async, [this] { return store->WriteEvents({MakeCandidate("/late")}, {}).has_value(); });
  }
};

TEST(EvaluateQueryOnTheStore, ACrossProductOfEventsGoesOnWhileAWriterWaits) {
  // More events than a store stream runs ahead, so that both reads hold the lock.
  constexpr size_t kEvents = 150;
  Fixture f(kEvents);
  auto stream = EvaluateQuery(Context::Background(), *f.store,
                              "FROM a IN events FROM b IN events PROJECT INTO a.id + '-' + b.id", 100);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->Next());  // both reads are open now

  std::future<bool> writer = f.WriteInBackground();
  ASSERT_TRUE(Eventually([&] { return f.Lock().WaitingWriters() == 1; }));

  // Every further inner pass opens a read of its own while the writer waits: they join the
  // query's open read instead of queueing behind the writer.
  auto rest = std::async(std::launch::async, [&] {
    size_t rows = 1;
    while (auto item = stream->Next()) {
      if (item->Error) return size_t{0};
      ++rows;
    }
    return rows;
  });
  ASSERT_EQ(rest.wait_for(30s), std::future_status::ready) << "the query's nested reads deadlocked";
  EXPECT_EQ(rest.get(), kEvents * kEvents);  // the waiting write is not part of the snapshot
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(writer.get());
}

TEST(EvaluateQueryOnTheStore, AResultDroppedMidStreamLetsAWriteThroughAtOnce) {
  Fixture f(300);
  for (const char* query : {"FROM e IN events PROJECT INTO e", "FROM a IN subjects FROM e IN events PROJECT INTO e",
                            "FROM x IN (FROM e IN events PROJECT INTO e.id) PROJECT INTO x"}) {
    SCOPED_TRACE(query);
    {
      auto started = EvaluateQuery(Context::Background(), *f.store, query, 100);
      ASSERT_TRUE(started);
      std::optional<ResultStream> stream(std::move(*started));
      ASSERT_TRUE(stream->Next());
      EXPECT_GE(f.Lock().Readers(), 1);
      std::future<bool> blocked = f.WriteInBackground();
      EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout) << "a write ran while the query read";
      // Dropping the stream below ends the evaluation, its reads and the lock.
      stream.reset();
      ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready) << "the read lock was not given back";
      EXPECT_TRUE(blocked.get());
    }
    EXPECT_EQ(f.Lock().Readers(), 0);
    // So does the end of the request.
    Context request = Context::WithCancel(Context::Background());
    auto stream = EvaluateQuery(request, *f.store, query, 100);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->Next());
    request.Cancel();
    EXPECT_TRUE(Eventually([&] { return f.Lock().Readers() == 0; }));
    EXPECT_TRUE(f.store->WriteEvents({MakeCandidate("/after")}, {}));
  }
}

}  // namespace
}  // namespace korvala::old::ostrel
