/*
 * Feeds file loads from one queue to detached workers, while a submitter may run or drop its own
 * job first. Whoever moves state_ out of kQueued by compare-exchange decides the load's fate; a
 * job settled early stays queued, and the worker that pops it passes over it.
 */
#include "old/storage/read_ahead.hpp"

#include <algorithm>
#include <thread>

#include "base/thread_priority.hpp"
#include "base/wait_profile.hpp"

namespace korvala::old::storage {

// Call at most once, and not after Abandon: the result is moved out, and an abandoned job never
// gets one to wait for.
ReadAhead::FileResult ReadAhead::Job::Take() {
  Run();  // unless a worker has it already
  std::unique_lock lock(mu_);
  WaitProfiled(done_, lock, [&] { return result_.has_value(); }, WaitKind::kBlock, "read-ahead (waiting for a file)");
  return std::move(*result_);
}

void ReadAhead::Job::Abandon() {
  int queued = kQueued;
  if (state_.compare_exchange_strong(queued, kAbandoned, std::memory_order_acq_rel)) {
    load_ = nullptr;
    return;
  }
  // The failed exchange left the actual state in queued; kDone needs no wait, since Run drops the
  // load before setting it.
  if (queued != kRunning) return;
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return result_.has_value(); });
}

void ReadAhead::Job::Run() {
  int queued = kQueued;
  if (!state_.compare_exchange_strong(queued, kRunning, std::memory_order_acq_rel)) return;
  FileResult result = load_();
  // The load's captures go before anybody learns it is done: they may point into the submitter.
  load_ = nullptr;
  {
    std::lock_guard lock(mu_);
    result_.emplace(std::move(result));
    state_.store(kDone, std::memory_order_release);
  }
  done_.notify_all();
}

ReadAhead& ReadAhead::Shared() {
  // Never destroyed: its threads wait for jobs until the process ends.
  static ReadAhead* pool = [] {
    const unsigned cores = std::thread::hardware_concurrency();
    // 4 cores give 2 workers, 16 give 6, and an unknown count, reported as 0, gives 1.
    return new ReadAhead(std::clamp<size_t>(cores > 2 ? cores - 2 : 1, 1, 6));
  }();
  return *pool;
}

std::shared_ptr<ReadAhead::Job> ReadAhead::Submit(Load load) {
  std::call_once(started_, [this] {
    for (size_t i = 0; i < workers_; ++i) std::thread([this] { Work(); }).detach();
  });
  auto job = std::make_shared<Job>(std::move(load));
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(job);
  }
  queued_.notify_one();
  return job;
}

void ReadAhead::Work() {
  LowerThisThreadForReads();
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      queued_.wait(lock, [&] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Outside the lock, so other workers can pop and submitters can queue during a load.
    job->Run();
  }
}

}  // namespace korvala::old::storage
