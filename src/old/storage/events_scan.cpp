#include "old/storage/events_scan.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/thread_priority.hpp"
#include "old/transactions/write_through.hpp"

namespace korvala::old::storage {

namespace eventsrepository = modules::repositories::eventsrepository;
using shared::StoreItem;

namespace {

// The events files a scan for a work read whole, every line one ReadStoredLineFields takes and
// holding the event its place says, by first ID and checksum. A file read again with the same
// checksum (checked on every read) holds the same bytes: its lines are handed to the work unread,
// and read only where the work looks at them.
class WholeFiles {
 public:
  using Checksum = std::array<char, 32>;
  bool Has(int64_t first, const Checksum& checksum) const {
    std::shared_lock lock(mu_);
    return keys_.contains(Key{first, checksum});
  }
  void Add(int64_t first, const Checksum& checksum) {
    std::unique_lock lock(mu_);
    // Bounded: a store far larger than this starts over now and then.
    if (keys_.size() >= kMaxFiles) keys_.clear();
    keys_.insert(Key{first, checksum});
  }

 private:
  static constexpr size_t kMaxFiles = size_t{1} << 18;
  struct Key {
    int64_t first;
    Checksum checksum;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      uint64_t h;
      std::memcpy(&h, k.checksum.data(), sizeof h);
      return static_cast<size_t>(h ^ static_cast<uint64_t>(k.first));
    }
  };
  mutable std::shared_mutex mu_;
  std::unordered_set<Key, KeyHash> keys_;
};

WholeFiles& Whole() {
  static WholeFiles* files = new WholeFiles();  // lives as long as the process
  return *files;
}

WholeFiles::Checksum ChecksumOf(const eventsrepository::eventsfile::File& file) {
  WholeFiles::Checksum checksum{};
  const std::string_view field =
      file.Header().substr(eventsrepository::eventsfile::fileheader::EventsFileHeader::kLayout.ChecksumOffset());
  std::memcpy(checksum.data(), field.data(), std::min(field.size(), checksum.size()));
  return checksum;
}

// What one run of consecutive files gives: their events within the range, in ID order, and the
// error that ended the reading, if any, after them.
struct Outcome {
  std::vector<shared::ReadEventsResult> items;  // without a work, each without an error
  // Without a work, the run's files read and checked, in order, for the reader to decode.
  std::vector<std::shared_ptr<const eventsrepository::eventsfile::File>> loaded;
  std::shared_ptr<void> made;  // by the work, from the scanned events
  Error err;
};

}  // namespace

struct EventsScan::State {
  State(std::shared_ptr<transactions::Transaction> transaction, const eventsrepository::EventsRepository& repository,
        int64_t lo, int64_t hi, size_t workers, MakeScanWork make, Context until)
      : owned(std::move(transaction)),
        tx(*owned),
        events(repository),
        cache(eventsrepository::NewReadCache()),
        lower(lo),
        upper(hi),
        workerCount(std::max<size_t>(workers, 1)),
        makeWork(std::move(make)),
        stopWhen(std::move(until)),
        slots(2 * workerCount) {}

  // A few files at a time per thread for a work: each hand-over wakes the reader and the threads
  // waiting for room, and a query's work folds what it made once per run; enough runs remain for
  // every thread. Decoded items (larger, and read by every reader of the store) go file by file.
  static constexpr size_t kFilesPerRun = 8;

  ~State() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    room.notify_all();
    for (std::thread& worker : workers) worker.join();
    letGo.reset();
  }

  // Lists the files whose IDs meet the range; the threads start as the reader asks for runs.
  Error Start() {
    auto chunks = datastructures::chunking::GetChunks(tx, eventsrepository::kDirectory, eventsrepository::kExtension);
    if (!chunks) return chunks.error();
    for (size_t i = 0; i < chunks->size(); ++i) {
      const int64_t first = (*chunks)[i].earliestEventID;
      const int64_t end = i + 1 < chunks->size() ? (*chunks)[i + 1].earliestEventID : INT64_MAX;
      if (first > upper) break;
      if (end > lower) files.push_back(first);
    }
    const size_t perRun = makeWork ? std::clamp<size_t>(files.size() / (4 * workerCount), 1, kFilesPerRun) : 1;
    // The first runs in flight hold a file each and the runs grow from there: a query that ends
    // after its first rows (TOP 1) reads no more files ahead than with runs of one file.
    for (size_t start = 0, size = 1; start < files.size(); start += size) {
      if (!runStarts.empty() && runStarts.size() % slots.size() == 0) size = std::min(2 * size, perRun);
      runStarts.push_back(start);
    }
    runCount = runStarts.size();
    runStarts.push_back(files.size());
    wanted = std::min(workerCount, runCount);
    // The snapshot is held for the reads until stopWhen ends: a scan whose context ends lets it
    // go as its reads stop, whether or not its reader is still there.
    {
      std::lock_guard lock(hold->mu);
      hold->tx = std::move(owned);
    }
    letGo.emplace(stopWhen, [hold = hold] {
      std::shared_ptr<transactions::Transaction> gone;
      std::lock_guard lock(hold->mu);
      gone = std::move(hold->tx);
    });
    return Error();
  }

  // The snapshot for one more read, null once stopWhen has ended.
  std::shared_ptr<transactions::Transaction> Held() const {
    std::lock_guard lock(hold->mu);
    return hold->tx;
  }

  // Each run the reader asks for after the first starts one more thread, up to the scan's count:
  // a query that ends after its first rows (TOP 1) starts none, and one that reads on has every
  // thread after a few runs. The threads run below the writers; started at once, a TOP 1 waited
  // for one of them to be scheduled, and then for it to finish the files it had begun.
  void Grow() {
    if (workers.size() >= wanted) return;
    {
      std::lock_guard lock(mu);
      if (stopped || next >= runCount) return;
    }
    auto keep = Held();
    if (!keep) return;
    {
      std::lock_guard lock(mu);
      ahead = std::min(slots.size(), 2 * (workers.size() + 1));
    }
    workers.emplace_back([this, keep = std::move(keep)] {
      LowerThisThreadForReads();
      Work();
    });
  }

  // The files of run i read, and what the work makes of their events.
  Outcome Read(size_t i, const ScanWork& work, eventsrepository::LineMemo& memo, std::vector<ScannedEvent>& scanned,
               std::vector<std::shared_ptr<const eventsrepository::eventsfile::File>>& files) {
    scanned.clear();
    Outcome outcome;
    for (size_t f = runStarts[i]; f < runStarts[i + 1] && !outcome.err; ++f) {
      if (!makeWork) {
        auto file = events.CachedEventsFile(tx, this->files[f], *cache);
        if (!file) {
          outcome.err = file.error();
        } else {
          outcome.loaded.push_back(std::move(*file));
        }
        continue;
      }
      Load(this->files[f], memo, work ? &scanned : nullptr, files.emplace_back(), outcome);
    }
    if (work && !scanned.empty()) outcome.made = work(scanned);
    files.clear();
    return outcome;
  }

  void Work() {
    ScanWork work = makeWork ? makeWork() : ScanWork();
    // The sources and types met so far, kept for every file this thread reads.
    eventsrepository::LineMemo memo;
    // The work's events of one run at a time, their room kept for the next.
    std::vector<ScannedEvent> scanned;
    // The scanned events' views lie in the run's files, held here until the work is done with them.
    std::vector<std::shared_ptr<const eventsrepository::eventsfile::File>> inUse;
    while (true) {
      size_t i;
      {
        std::unique_lock lock(mu);
        while (!room.wait_for(lock, kPoll, [&] { return stopped || next >= runCount || next < taken + ahead; })) {
          if (stopWhen.Done()) return;
        }
        if (stopWhen.Done()) return;
        if (stopped || next >= runCount) return;
        i = next++;
      }
      Outcome outcome = Read(i, work, memo, scanned, inUse);
      {
        std::lock_guard lock(mu);
        slots[i % slots.size()] = std::move(outcome);
      }
      ready.notify_one();  // the reader alone waits for it
    }
  }

  // Run i read on the reader's thread, which would otherwise wait for it: no thread has taken it
  // yet. Nothing when stopWhen has ended.
  std::optional<Outcome> ReadHere(size_t i) {
    {
      std::lock_guard lock(mu);
      if (stopped || next != i) return std::nullopt;
      next = i + 1;
    }
    Outcome outcome;
    std::shared_ptr<transactions::Transaction> keep = stopWhen.Done() ? nullptr : Held();
    if (keep == nullptr) {
      outcome.err = stopWhen.Err();
    } else {
      if (!readerWork) readerWork.emplace(makeWork ? makeWork() : ScanWork());
      outcome = Read(i, *readerWork, readerMemo, readerScanned, readerFiles);
    }
    {
      std::lock_guard lock(mu);
      taken = i + 1;
    }
    room.notify_all();
    return outcome;
  }

  // The events of the file that begins with first, after those of the run's files before it in
  // outcome. Line j of a file holds the event first + j, so lines outside the range are passed
  // over unread; a line that says otherwise has the file read again line by line, each kept by
  // the ID it holds.
  // With scanned, the events go there, their lines read but not decoded where they have the
  // store's own shape.
  void Load(int64_t first, eventsrepository::LineMemo& memo, std::vector<ScannedEvent>* scanned,
            std::shared_ptr<const eventsrepository::eventsfile::File>& held, Outcome& outcome) {
    auto file = events.CachedEventsFile(tx, first, *cache);
    if (!file) {
      outcome.err = file.error();
      return;
    }
    held = *file;
    DecodeFile(**file, first, memo, scanned, outcome);
  }

  // The events of the checked file that begins with first, as Load gives them.
  void DecodeFile(const eventsrepository::eventsfile::File& file, int64_t first, eventsrepository::LineMemo& memo,
                  std::vector<ScannedEvent>* scanned, Outcome& outcome) {
    const size_t items = outcome.items.size();
    const size_t events = scanned != nullptr ? scanned->size() : 0;
    if (!Decode(file, first, true, memo, outcome, scanned)) {
      outcome.items.resize(items);
      outcome.err = Error();
      if (scanned != nullptr) scanned->resize(events);
      Decode(file, first, false, memo, outcome, scanned);
    }
  }

  // The events of run i, whose files read holds, decoded on the reader's thread into out (empty,
  // its room kept from run to run), the error that ends the reading as the last. The threads only
  // read and check the files: an item decoded there was freed on the reader's thread, and its
  // memory went back to the threads cold, which cost more than the decoding.
  void DecodeRun(size_t i, Outcome& read, std::vector<shared::ReadEventsResult>& out) {
    Outcome decoded;
    decoded.items.swap(out);
    for (size_t k = 0; k < read.loaded.size() && !decoded.err; ++k) {
      DecodeFile(*read.loaded[k], files[runStarts[i] + k], readerMemo, nullptr, decoded);
    }
    read.loaded.clear();
    if (!decoded.err) decoded.err = std::move(read.err);
    out.swap(decoded.items);
    if (decoded.err) out.push_back(shared::ReadEventsResult{{}, std::move(decoded.err)});
  }

  // False when positional and a line's event is not the one its position says.
  bool Decode(const eventsrepository::eventsfile::File& file, int64_t first, bool positional,
              eventsrepository::LineMemo& memo, Outcome& outcome, std::vector<ScannedEvent>* scanned) {
    const std::string_view bytes = file.Bytes();
    size_t offset = bytes.size() - file.Body().size();
    // Room for every line of the first file at once: an item is large, and growing the run moves
    // all before it. The reader's room is kept from run to run, and the scanned events' from file
    // to file: counting the lines of every file again cost more than the few moves of a growth.
    if (scanned == nullptr && outcome.items.capacity() == 0) {
      size_t lines = 0;
      for (const char* p = bytes.data() + offset;
           (p = static_cast<const char*>(
                std::memchr(p, '\n', static_cast<size_t>(bytes.data() + bytes.size() - p))));
           ++p) {
        ++lines;
      }
      outcome.items.reserve(outcome.items.size() + lines);
    }
    // A work's scan reads every line of a file it did not read whole before, and notes the file
    // when every line was taken so; the lines of a noted one are not read here.
    const bool whole = scanned != nullptr && positional;
    const WholeFiles::Checksum checksum = whole ? ChecksumOf(file) : WholeFiles::Checksum{};
    const bool known = whole && Whole().Has(first, checksum);
    bool taken = whole;  // every line so far read and taken in its place
    for (int64_t id = first; offset < bytes.size(); ++id) {
      if (positional && id > upper) {
        taken = false;
        break;
      }
      const void* found = std::memchr(bytes.data() + offset, '\n', bytes.size() - offset);
      if (found == nullptr) {
        outcome.err = Wrapf(eventsrepository::ErrEOF, "failed to read events file {} at offset {}: {}",
                            Quote(eventsrepository::GetEventsFilePath(first)), offset, eventsrepository::ErrEOF);
        return true;
      }
      const size_t end = static_cast<size_t>(static_cast<const char*>(found) - bytes.data()) + 1;
      const std::string_view line = bytes.substr(offset, end - offset);
      const shared::IndexEntry entry{id, first, static_cast<int64_t>(offset)};
      offset = end;
      if (positional && id < lower) {
        taken = false;
        continue;
      }
      if (scanned != nullptr) {
        ScannedEvent& event = scanned->emplace_back();
        if (known) {
          event.fields.line = line.substr(0, line.size() - 1);
          event.fields.id = id;
          event.read = ScannedEvent::Read::kLine;
          continue;
        }
        int64_t held = 0;
        if (eventsrepository::ReadStoredLineFields(line, event.fields, &memo)) {
          held = event.fields.id;
        } else {
          taken = false;
          event.item = std::make_unique<StoreItem>();
          if (Error err = events.DecodeLine(line, entry, *event.item, &memo)) {
            scanned->pop_back();
            outcome.err = err;
            return true;
          }
          held = event.item->event.id.Value();
        }
        if (positional && held != id) return false;
        if (held < lower || held > upper) scanned->pop_back();
        continue;
      }
      StoreItem& item = outcome.items.emplace_back().item;
      if (Error err = events.DecodeLine(line, entry, item, &memo)) {
        outcome.items.pop_back();
        outcome.err = err;
        return true;
      }
      const int64_t held = item.event.id.Value();
      if (positional && held != id) return false;
      if (held < lower || held > upper) outcome.items.pop_back();
    }
    if (taken && !known) Whole().Add(first, checksum);
    return true;
  }

  // The outcome of run i, waited for; i counts up from 0 by one.
  Outcome Take(size_t i) { return std::move(*Take(i, true)); }
  // The same, or nothing without wait when a thread still reads the run.
  std::optional<Outcome> Take(size_t i, bool wait) {
    if (i > 0 && !grown) {
      Grow();
      grown = true;
    }
    if (std::optional<Outcome> here = ReadHere(i)) {
      grown = false;
      return here;
    }
    std::unique_lock lock(mu);
    std::optional<Outcome>& slot = slots[i % slots.size()];
    if (!wait && !slot.has_value()) return std::nullopt;
    while (!ready.wait_for(lock, kPoll, [&] { return slot.has_value(); })) {
      if (stopWhen.Done()) {
        Outcome ended;
        ended.err = stopWhen.Err();
        return ended;
      }
    }
    grown = false;
    Outcome outcome = std::move(*slot);
    slot.reset();
    taken = i + 1;
    // A waiting worker is woken once half the runs it may read ahead are free, not for each run
    // taken: a wake-up on a virtual machine costs a good part of what reading a file does, and the
    // worker woken reads on while there is room. One is enough (the end wakes them all).
    const bool wake = next - taken <= ahead / 2;
    lock.unlock();
    if (wake) room.notify_one();
    return outcome;
  }

  std::shared_ptr<transactions::Transaction> owned;
  transactions::Transaction& tx;
  const eventsrepository::EventsRepository& events;
  std::shared_ptr<eventsrepository::FileCache> cache;
  const int64_t lower;
  const int64_t upper;
  const size_t workerCount;
  const MakeScanWork makeWork;
  const Context stopWhen;  // the workers stop when it ends
  // How often a waiting worker or reader looks at stopWhen.
  static constexpr std::chrono::milliseconds kPoll{20};
  bool started = false;
  bool grown = false;  // Grow ran for the run the reader waits for
  std::vector<int64_t> files;  // the earliest IDs of the files to read, ascending
  std::vector<size_t> runStarts;  // files[runStarts[i], runStarts[i + 1]) make run i
  size_t runCount = 0;

  std::mutex mu;
  std::condition_variable ready;  // a slot was filled
  std::condition_variable room;   // a slot was taken, or the scan stops
  std::vector<std::optional<Outcome>> slots;
  size_t ahead = 0;  // runs that may wait for the reader: two per thread started, up to the slots
  size_t next = 0;   // the next run to load
  size_t taken = 0;  // runs handed to the reader
  bool stopped = false;
  // The reader's: the threads started and how many it may start; its own work, made when it first
  // reads a run, and what that work reads with.
  std::vector<std::thread> workers;
  size_t wanted = 0;
  std::optional<ScanWork> readerWork;
  eventsrepository::LineMemo readerMemo;
  std::vector<ScannedEvent> readerScanned;
  std::vector<std::shared_ptr<const eventsrepository::eventsfile::File>> readerFiles;

  // The snapshot the reads use, let go when stopWhen ends; shared with the callback that does so.
  struct Hold {
    std::mutex mu;
    std::shared_ptr<transactions::Transaction> tx;
  };
  const std::shared_ptr<Hold> hold = std::make_shared<Hold>();
  std::optional<DoneCallback> letGo;

  // The reader's side.
  size_t nextRun = 0;
};

EventsScan::EventsScan(std::shared_ptr<transactions::Transaction> tx, const eventsrepository::EventsRepository& events,
                       int64_t lower, int64_t upper, size_t workers)
    : state_(std::make_unique<State>(std::move(tx), events, lower, upper, workers, MakeScanWork(),
                                     Context::Background())) {}

EventsScan::EventsScan(std::shared_ptr<transactions::Transaction> tx, const eventsrepository::EventsRepository& events,
                       int64_t lower, int64_t upper, MakeScanWork makeWork, size_t workers, Context stopWhen)
    : state_(std::make_unique<State>(std::move(tx), events, lower, upper, workers, std::move(makeWork),
                                     std::move(stopWhen))) {}

EventsScan::~EventsScan() = default;

Error EventsScan::begin(const Context& ctx) {
  State& s = *state_;
  Error err = ctx.Done() ? ctx.Err() : Error();
  if (!err && !s.started) {
    s.started = true;
    err = s.Start();
  }
  if (err) state_.reset();
  return err;
}

ChannelStatus EventsScan::NextEvents(const Context& ctx, std::vector<shared::ReadEventsResult>& out, bool wait) {
  if (!state_) return ChannelStatus::kClosed;
  if (Error err = begin(ctx)) {
    out.push_back(shared::ReadEventsResult{{}, std::move(err)});
    return ChannelStatus::kOk;
  }
  State& s = *state_;
  if (s.nextRun >= s.runCount) {
    state_.reset();
    return ChannelStatus::kClosed;
  }
  std::optional<Outcome> outcome = s.Take(s.nextRun, wait);
  if (!outcome) return ChannelStatus::kEmpty;
  s.DecodeRun(s.nextRun++, *outcome, out);
  // Nothing more after an error.
  if (!out.empty() && out.back().err) state_.reset();
  return ChannelStatus::kOk;
}

Result<bool> EventsScan::NextRun(const Context& ctx, ScanRun& run) {
  if (!state_) return false;
  if (Error err = begin(ctx)) return Unexpected(std::move(err));
  State& s = *state_;
  if (s.nextRun >= s.runCount) {
    state_.reset();
    return false;
  }
  Outcome outcome = s.Take(s.nextRun++);
  run.made = std::move(outcome.made);
  run.err = std::move(outcome.err);
  // Nothing more after an error.
  if (run.err) state_.reset();
  return true;
}

void ReadScanned(ScannedEvent& scanned, eventsrepository::LineMemo* memo) {
  if (scanned.read == ScannedEvent::Read::kWhole) return;
  const std::string_view line = scanned.fields.line;
  scanned.read = ScannedEvent::Read::kWhole;
  if (eventsrepository::ReadStoredLineFields(line, scanned.fields, memo)) return;
  // Not when the file's checksum is what it was when every line was taken: the line is decoded
  // the general way all the same.
  assert(false);
  scanned.item = std::make_unique<StoreItem>();
  (void)eventsrepository::DecodeStoredLine(line, *scanned.item, memo);
}

void ReadScannedHead(ScannedEvent& scanned, eventsrepository::LineMemo* memo) {
  if (scanned.read != ScannedEvent::Read::kLine) return;
  if (eventsrepository::ReadStoredLineHead(scanned.fields.line, scanned.fields, memo)) {
    scanned.read = ScannedEvent::Read::kHead;
    return;
  }
  ReadScanned(scanned, memo);
}

StoreItem ScannedItem(ScannedEvent& scanned) {
  ReadScanned(scanned, nullptr);
  if (scanned.item) return std::move(*scanned.item);
  StoreItem item;
  // The scan took the line only where the direct decoding takes it too.
  [[maybe_unused]] const bool decoded = eventsrepository::DecodeStoredLineInto(scanned.fields.line, item);
  assert(decoded);
  return item;
}

namespace {
std::atomic<bool> scanEveryEvent{true};
}  // namespace

void SetScanEveryEvent(bool scan) { scanEveryEvent.store(scan, std::memory_order_relaxed); }
bool ScanEveryEvent() { return scanEveryEvent.load(std::memory_order_relaxed); }

}  // namespace korvala::old::storage
