// Queries over the real store: their reads share one snapshot and hold no writer off.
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

  // Store streams of small runs, so that a read of these few events is still open while its
  // consumer waits.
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

TEST(EvaluateQueryOnTheStore, ACrossProductOfEventsHoldsNoWriterOffAndKeepsToItsSnapshot) {
  // More events than a store stream runs ahead, so that both reads are still open.
  constexpr size_t kEvents = 150;
  Fixture f(kEvents);
  auto stream = EvaluateQuery(Context::Background(), *f.store,
                              "FROM a IN events FROM b IN events PROJECT INTO a.id + '-' + b.id", 100);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->Next());  // both reads are open now
  EXPECT_EQ(f.Lock().Readers(), 0);

  // The write goes through while the query reads; every further inner pass reads the query's
  // snapshot, which does not have it.
  std::future<bool> writer = f.WriteInBackground();
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready) << "a write waited for the query";
  EXPECT_TRUE(writer.get());
  size_t rows = 1;
  while (auto item = stream->Next()) {
    ASSERT_FALSE(item->Error);
    ++rows;
  }
  EXPECT_EQ(rows, kEvents * kEvents);
}

TEST(EvaluateQueryOnTheStore, AResultDroppedMidStreamClosesItsSnapshot) {
  Fixture f(300);
  auto closed = [&] { return Eventually([&] { return f.store->SnapshotFigures().open == 0; }); };
  for (const char* query : {"FROM e IN events PROJECT INTO e", "FROM a IN subjects FROM e IN events PROJECT INTO e",
                            "FROM x IN (FROM e IN events PROJECT INTO e.id) PROJECT INTO x"}) {
    SCOPED_TRACE(query);
    {
      auto started = EvaluateQuery(Context::Background(), *f.store, query, 100);
      ASSERT_TRUE(started);
      std::optional<ResultStream> stream(std::move(*started));
      ASSERT_TRUE(stream->Next());
      EXPECT_GE(f.store->SnapshotFigures().open, 1u);
      std::future<bool> written = f.WriteInBackground();
      ASSERT_EQ(written.wait_for(10s), std::future_status::ready) << "a write waited for the query";
      EXPECT_TRUE(written.get());
      // Dropping the stream below ends the evaluation, its reads and its snapshot.
      stream.reset();
      EXPECT_TRUE(closed());
    }
    // So does the end of the request.
    Context request = Context::WithCancel(Context::Background());
    auto stream = EvaluateQuery(request, *f.store, query, 100);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->Next());
    request.Cancel();
    EXPECT_TRUE(closed());
    EXPECT_EQ(f.store->SnapshotFigures().preImageBytes, 0u);
  }
}

// Rows made on the scan threads hold literals of the query; each thread makes its own, since the
// rows go to the evaluation thread and a value's count is not atomic (ThreadSanitizer tells a
// shared one; here every row must still come out whole and in order).
TEST(EvaluateQueryOnTheStore, RowsMadeOnTheScanThreadsKeepTheirLiteralsToThemselves) {
  constexpr int kEvents = 3000;  // many events files, so that every scan thread makes rows
  Fixture f(kEvents);
  for (const char* query : {"FROM e IN events PROJECT INTO {kind: 'book', n: 7, x: 1.5, id: e.id}",
                            "FROM e IN events WHERE (e.id AS INT) % 2 == 0 PROJECT INTO {kind: 'book', id: e.id}",
                            "FROM e IN events WHERE e.subject != 'none' PROJECT INTO 'book'"}) {
    SCOPED_TRACE(query);
    auto stream = EvaluateQuery(Context::Background(), *f.store, query, 100);
    ASSERT_TRUE(stream);
    const bool every = std::string_view(query).find("% 2") == std::string_view::npos;
    int next = 0;
    while (auto item = stream->Next()) {
      ASSERT_FALSE(item->Error) << item->Error->Message;
      if (std::string_view(query).ends_with("'book'")) {
        EXPECT_EQ(item->Result, "\"book\"");
      } else if (every) {
        EXPECT_EQ(item->Result, R"({"id":")" + std::to_string(next) + R"(","kind":"book","n":7,"x":1.5})");
      } else {
        EXPECT_EQ(item->Result, R"({"id":")" + std::to_string(next) + R"(","kind":"book"})");
      }
      next += every ? 1 : 2;
    }
    EXPECT_EQ(next, kEvents);
  }
}

}  // namespace
}  // namespace korvala::old::ostrel
