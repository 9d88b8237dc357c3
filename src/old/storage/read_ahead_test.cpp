// The shared pool that reads events files ahead of their readers: a job runs once, for whoever asks
// first; an abandoned one never runs, or has finished when Abandon returns.
#include "old/storage/read_ahead.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvala::old::storage {
namespace {

using namespace std::chrono_literals;
namespace eventsfile = modules::repositories::eventsrepository::eventsfile;

ReadAhead::FileResult AFile(std::string bytes) { return std::make_shared<const eventsfile::File>(std::move(bytes)); }

// Holds every worker of the pool until released, so that the jobs after it wait in the queue.
struct BusyPool {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<size_t> started{0};
  std::vector<std::shared_ptr<ReadAhead::Job>> jobs;

  BusyPool() {
    ReadAhead& pool = ReadAhead::Shared();
    for (size_t i = 0; i < pool.Workers(); ++i) {
      jobs.push_back(pool.Submit([this] {
        ++started;
        released.wait();
        return AFile("busy");
      }));
    }
    for (auto until = std::chrono::steady_clock::now() + 5s;
         started < jobs.size() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~BusyPool() {
    release.set_value();
    for (auto& job : jobs) (void)job->Take();
  }
};

TEST(ReadAhead, AJobGivesItsLoadsOutcomeOnceWhoeverRunsIt) {
  // Taken at once (most likely run here) and taken after a worker had time to run it.
  for (auto wait : {0ms, 50ms}) {
    std::atomic<int> runs{0};
    auto ok = ReadAhead::Shared().Submit([&] {
      ++runs;
      return AFile("bytes");
    });
    auto failed = ReadAhead::Shared().Submit([&]() -> ReadAhead::FileResult {
      ++runs;
      return Unexpected(Error::New("failed to read events file"));
    });
    std::this_thread::sleep_for(wait);
    auto got = ok->Take();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->Bytes(), "bytes");
    auto err = failed->Take();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message(), "failed to read events file");
    EXPECT_EQ(runs, 2);
  }
}

TEST(ReadAhead, AJobWaitingBehindOthersRunsForItsTaker) {
  BusyPool busy;
  ASSERT_EQ(busy.started, busy.jobs.size()) << "the pool's workers did not all start";
  std::thread::id ranOn;
  auto job = ReadAhead::Shared().Submit([&] {
    ranOn = std::this_thread::get_id();
    return AFile("mine");
  });
  auto got = job->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Bytes(), "mine");
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(ReadAhead, AnAbandonedJobNeverRunsAndARunningOneHasEndedWhenAbandonReturns) {
  std::atomic<int> runs{0};
  {
    BusyPool busy;
    ASSERT_EQ(busy.started, busy.jobs.size()) << "the pool's workers did not all start";
    auto job = ReadAhead::Shared().Submit([&] {
      ++runs;
      return AFile("never");
    });
    job->Abandon();
  }
  // The workers are free again and have passed the abandoned job by now.
  auto after = ReadAhead::Shared().Submit([] { return AFile("after"); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(after->Take());
  EXPECT_EQ(runs, 0);

  std::promise<void> running;
  std::atomic<bool> finished{false};
  auto slow = ReadAhead::Shared().Submit([&] {
    running.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
    return AFile("slow");
  });
  ASSERT_EQ(running.get_future().wait_for(5s), std::future_status::ready);
  slow->Abandon();
  EXPECT_TRUE(finished) << "Abandon returned while the load was running";
}

}  // namespace
}  // namespace korvala::old::storage
