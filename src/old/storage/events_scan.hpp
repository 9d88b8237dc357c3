// A read of every event of the store within ID bounds, in ascending ID order, straight from the
// events files instead of through the recursive index of "/": a query over all events reads every
// file anyway. The files of the range are read and checked (SHA-256) on a few threads of the
// scan's own, several files ahead of its reader, and their events handed out in ID order: decoded
// on the reader's thread for a decoded read, made into what a work makes on the threads. The
// reader reads a run itself when no thread has taken it yet (the first always), and each run it
// asks for after the first starts one more thread: a query that ends after its first rows starts
// none.
//
// The workers only read: they touch the scan's transaction (which has no state), the repository's
// const side and the slots below under the scan's lock. Ending or dropping the scan stops them
// and waits for them, so no file is read after the owner lets go of its snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "old/transactions/transaction.hpp"
#include "old/shared/store_item.hpp"
#include "old/storage/store.hpp"
#include "old/storage/modules/repositories/eventsrepository/eventsrepository.hpp"

namespace korvala::old::storage {

class EventsScan {
 public:
  // The threads one scan reads with besides its reader: a query's scan shares the machine with
  // other queries and with writers.
  static constexpr size_t kWorkers = 3;

  // The events with IDs in [lower, upper], read through tx (which any thread may use); the
  // repository must outlive the scan.
  EventsScan(std::shared_ptr<transactions::Transaction> tx,
             const modules::repositories::eventsrepository::EventsRepository& events, int64_t lower, int64_t upper,
             size_t workers = kWorkers);
  // The same read with the events of each run of a few files given to the work of the thread
  // that read them (the reader's own among them); read only with NextRun. Once started, the scan
  // lets tx go when stopWhen ends, as its reads stop, after which NextRun gives its error.
  EventsScan(std::shared_ptr<transactions::Transaction> tx,
             const modules::repositories::eventsrepository::EventsRepository& events, int64_t lower, int64_t upper,
             MakeScanWork makeWork, size_t workers, Context stopWhen);
  EventsScan(const EventsScan&) = delete;
  EventsScan& operator=(const EventsScan&) = delete;
  ~EventsScan();

  // The events of the next run appended to out, which is empty: kOk with them (and, as the last,
  // the error that ends the reading, ctx's own among them), kClosed at the end, or kEmpty without
  // wait when another thread is still reading the run. A run may hold no events.
  ChannelStatus NextEvents(const Context& ctx, std::vector<shared::ReadEventsResult>& out, bool wait);
  // The next run, as ScanRuns::Next gives it.
  Result<bool> NextRun(const Context& ctx, ScanRun& run);

 private:
  struct State;
  // Starts the threads on the first call; an error (the context's too) ends the scan.
  Error begin(const Context& ctx);
  std::unique_ptr<State> state_;
};

// Whether decoded reads of every event scan the events files (the default). For tests that compare
// the two roads: false has them walk the recursive index like every other read. Process-wide.
void SetScanEveryEvent(bool scan);
bool ScanEveryEvent();

}  // namespace korvala::old::storage
