// Events files read and validated on a few threads shared by every read stream, ahead of the reader
// that will need them. Checking a file's SHA-256 costs more than decoding the few lines a reader of
// a sparse subject takes of it, and files check side by side; a reader of consecutive events has
// the next file checked while it decodes the one at hand.
//
// A job that no thread has taken yet is run by whoever asks for its file first, so a reader never
// waits behind other streams' jobs; an abandoned job that has not started never runs. Whoever
// submits a job keeps what its load touches alive until the job is taken or abandoned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "old/storage/modules/repositories/eventsrepository/eventsfile/eventsfile.hpp"

namespace korvala::old::storage {

class ReadAhead {
 public:
  using FileResult = Result<std::shared_ptr<const modules::repositories::eventsrepository::eventsfile::File>>;
  using Load = std::function<FileResult()>;

  class Job {
   public:
    explicit Job(Load load) : load_(std::move(load)) {}
    // The load's outcome: run on this thread when no worker has taken it yet, else waited for.
    FileResult Take();
    // After this returns the load is not running and never will.
    void Abandon();

   private:
    friend class ReadAhead;
    enum State { kQueued, kRunning, kDone, kAbandoned };
    // Runs the load unless somebody else took the job first.
    void Run();

    std::atomic<int> state_{kQueued};
    Load load_;
    std::mutex mu_;
    std::condition_variable done_;
    std::optional<FileResult> result_;
  };

  // The process's pool, its threads started with the first job.
  static ReadAhead& Shared();
  std::shared_ptr<Job> Submit(Load load);

  // How many files a reader may have read ahead at once.
  size_t Workers() const { return workers_; }

 private:
  explicit ReadAhead(size_t workers) : workers_(workers) {}
  void Work();

  const size_t workers_;
  std::once_flag started_;
  std::mutex mu_;
  std::condition_variable queued_;
  std::deque<std::shared_ptr<Job>> jobs_;
};

}  // namespace korvala::old::storage
