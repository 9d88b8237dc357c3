// Integrity verification: every structural, referential and placement check of the repositories
// and indexes over one snapshot, each named in what it reports. The checks are independent of
// one another and only read, so they run side by side: the placement checks along the events
// repository's structural pass, which reads every events file once for all of them, the other
// structural checks beside it, and then the referential checks. The results are listed in the
// checks' own order. No check's failure keeps another from running.
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "old/storage/filesystem_store.hpp"
#include "old/storage/modules/repositories/eventsrepository/event_resolver.hpp"
#include "old/transactions/read_cache.hpp"
#include "old/transactions/write_through.hpp"

namespace korvala::old::storage {

namespace {

using transactions::Transaction;
namespace eventsrepository = modules::repositories::eventsrepository;

template <class Verifier>
struct Named {
  std::string_view name;
  Verifier* verifier;
};

void Gather(IntegrityReport& report, std::string_view kind, std::string_view name, verification::Findings findings) {
  for (std::string& warning : findings.warnings) report.findings.push_back(std::move(warning));
  if (findings.error) {
    report.errors.push_back(
        Wrapf(findings.error, "{} verification of {} failed: {}", kind, Quote(name), findings.error));
  }
}

// One placement check while the walk runs, and what it gave.
struct RunningCheck {
  std::string_view name;
  std::unique_ptr<verification::PlacementCheck> check;
  bool reading = true;  // still takes events
  Error readError;      // the read error that ended its stream
  verification::Findings findings;
};

// One placement check on a thread of its own. It takes the events file by file from a short
// queue, in order, until it fails or the stream ends, and then finishes. What it is given, and so
// what it reports, is what a stream of its own would give it: a check that fails takes no more
// events, and a read error that ends the stream reaches it only if it was still reading.
class CheckThread {
 public:
  CheckThread(Transaction& tx, RunningCheck& running) : tx_(tx), running_(running), thread_([this] { Run(); }) {}
  CheckThread(const CheckThread&) = delete;
  CheckThread& operator=(const CheckThread&) = delete;
  ~CheckThread() {
    End(Error());
    thread_.join();
  }

  // Waits while the queue is full. False once the check takes no more events.
  bool Push(std::shared_ptr<const std::vector<shared::StoreItem>> items) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return done_ || queue_.size() < kQueueFiles; });
    if (done_ || ended_) return false;
    queue_.push_back(std::move(items));
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // The stream ends, with the error that ended it or none; later calls change nothing.
  void End(Error err) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      endError_ = std::move(err);
    }
    ready_.notify_one();
  }

 private:
  static constexpr size_t kQueueFiles = 8;

  void Run() {
    while (true) {
      std::shared_ptr<const std::vector<shared::StoreItem>> items;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !queue_.empty() || ended_; });
        if (queue_.empty()) {
          running_.readError = endError_;
          break;
        }
        items = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
      for (const shared::StoreItem& item : *items) {
        if (Error err = running_.check->Next(tx_, item.event)) {
          running_.findings.error = err;
          running_.reading = false;
          break;
        }
      }
      if (!running_.reading) break;
    }
    if (running_.reading) running_.findings = running_.check->Finish(tx_);
    running_.check.reset();  // a temporary map goes now
    {
      std::lock_guard lock(mu_);
      done_ = true;
      queue_.clear();
    }
    room_.notify_all();
  }

  Transaction& tx_;
  RunningCheck& running_;  // touched only by the thread until it is done
  std::mutex mu_;
  std::condition_variable ready_;  // a file or the end is queued
  std::condition_variable room_;   // a file was taken, or the check is done
  std::deque<std::shared_ptr<const std::vector<shared::StoreItem>>> queue_;
  bool ended_ = false;
  Error endError_;
  bool done_ = false;
  std::thread thread_;  // last: it starts once everything else is in place
};

// Every placement check needs every stored event in ID order, and the resolver every events file:
// the structural check of the events repository reads and decodes each file once and hands it
// here, to the resolver and to every check still reading, each on its own thread.
class PlacementFeed final : public eventsrepository::EventsFileVisitor {
 public:
  PlacementFeed(Transaction& tx, eventsrepository::EventResolver& resolver, std::vector<RunningCheck>& checks)
      : resolver_(resolver) {
    for (RunningCheck& running : checks) {
      if (running.reading) threads_.push_back(std::make_unique<CheckThread>(tx, running));
    }
  }

  bool File(int64_t earliestEventID, std::string_view bytes,
            std::shared_ptr<const std::vector<shared::StoreItem>> items) override {
    resolver_.Learn(earliestEventID, bytes, *items);
    bool wanted = false;
    for (auto& thread : threads_) wanted = thread->Push(items) || wanted;
    return wanted;
  }

  void End(Error err) override {
    for (auto& thread : threads_) thread->End(err);
  }

  // Ends every stream not ended yet and waits until every check has finished.
  void Wait() { threads_.clear(); }

 private:
  eventsrepository::EventResolver& resolver_;
  std::vector<std::unique_ptr<CheckThread>> threads_;
};

// The checks read every index file several times over (structurally, for references, for
// placement); within this much, each is read from the disk once.
constexpr int64_t kIndexReadCacheBudget = 128 << 20;

}  // namespace

IntegrityReport FileSystemStore::VerifyIntegrity(const Context& ctx) {
  IntegrityReport report;
  auto snapshot = acquireSnapshot(ctx);
  if (!snapshot) {
    report.err = snapshot.error();
    return report;
  }
  transactions::ReadCache tx(**snapshot, {"indexes"}, kIndexReadCacheBudget);
  eventsrepository::EventResolver resolver(eventsRepository_, tx);

  std::vector<RunningCheck> placement;
  placement.push_back({"*eventsbysubject.Index", eventsBySubjectIndex_.NewPlacementCheck()});
  placement.push_back({"*eventsrecursive.Index", recursiveIndex_.NewPlacementCheck()});
  placement.push_back({"*latesteventoftype.Index", latestEventOfTypeIndex_.NewPlacementCheck()});
  placement.push_back({"*latestevent.Index", latestEventIndex_.NewPlacementCheck()});
  placement.push_back({"*subjects.Index", subjectsIndex_.NewPlacementCheck()});
  placement.push_back({"*eventtypes.Index", eventTypesIndex_.NewPlacementCheck()});
  for (RunningCheck& running : placement) {
    if (Error err = running.check->Start(tx)) {
      running.findings.error = err;
      running.reading = false;
    }
  }
  // The structural checks of the other repository and of the indexes need nothing of the events
  // pass: each runs on a thread of its own beside it.
  const Named<verification::StructuralVerifier> structural[] = {
      {"*schemarepository.SchemaRepository", &schemaRepository_},
      {"*eventsbysubject.Index", &eventsBySubjectIndex_},
      {"*eventsrecursive.Index", &recursiveIndex_},
      {"*latesteventoftype.Index", &latestEventOfTypeIndex_},
      {"*latestevent.Index", &latestEventIndex_},
      {"*subjects.Index", &subjectsIndex_},
      {"*eventtypes.Index", &eventTypesIndex_},
  };
  verification::Findings eventsFindings;
  std::vector<verification::Findings> structuralFindings(std::size(structural));
  {
    std::vector<std::jthread> checks;
    for (size_t i = 0; i < std::size(structural); ++i) {
      checks.emplace_back([&, i] { structuralFindings[i] = structural[i].verifier->VerifyStructuralIntegrity(ctx, tx); });
    }
    PlacementFeed feed(tx, resolver, placement);
    eventsFindings = eventsRepository_.VerifyStructuralIntegrity(ctx, tx, feed);
    feed.Wait();
  }
  for (RunningCheck& running : placement) running.check.reset();  // those that never started

  // The referential checks share the resolver, which has learned the events files by now.
  verification::ReferenceResolver resolve = [&resolver](const shared::IndexEntry& entry) {
    return resolver.Resolve(entry);
  };
  const Named<verification::ReferentialVerifier> referential[] = {
      {"*eventsbysubject.Index", &eventsBySubjectIndex_},
      {"*eventsrecursive.Index", &recursiveIndex_},
      {"*latesteventoftype.Index", &latestEventOfTypeIndex_},
      {"*latestevent.Index", &latestEventIndex_},
  };
  std::vector<verification::Findings> referentialFindings(std::size(referential));
  {
    std::vector<std::jthread> checks;
    for (size_t i = 0; i < std::size(referential); ++i) {
      checks.emplace_back(
          [&, i] { referentialFindings[i] = referential[i].verifier->VerifyReferentialIntegrity(ctx, tx, resolve); });
    }
  }

  // The results keep the order of the checks: structural, referential, then placement.
  Gather(report, "structural", "*eventsrepository.EventsRepository", std::move(eventsFindings));
  for (size_t i = 0; i < std::size(structural); ++i) {
    Gather(report, "structural", structural[i].name, std::move(structuralFindings[i]));
  }
  for (size_t i = 0; i < std::size(referential); ++i) {
    Gather(report, "referential", referential[i].name, std::move(referentialFindings[i]));
  }

  for (RunningCheck& running : placement) {
    if (running.readError) report.errors.push_back(running.readError);
    Gather(report, "placement", running.name, std::move(running.findings));
  }

  auto latest = getLatestEvent(tx);
  if (!latest) {
    report.err = latest.error();
    return report;
  }
  report.latest = std::move(*latest);
  return report;
}

}  // namespace korvala::old::storage
