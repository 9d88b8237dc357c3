// Queries on a store of N events of about 300 bytes (below /dev/shm, or KORVALA_BENCH_DIR), in
// process through EvaluateQuery and, for the plain projection, over loopback HTTP through the real
// multiplexer and server:
//   B1 a WHERE that matches nothing, and one that matches 1 %   (events/s)
//   B2 PROJECT INTO e over HTTP                                  (rows/s, time to the first row)
//   B3 GROUP BY e.type with UNIQUE, COUNT and AVG                (events/s)
//   B4 ORDER BY e.time DESC TOP 100                              (events/s)
//   B5 ORDER BY e.id DESC TOP 100, B6 WHERE e.id AS INT >= N-1000 (events the store handed over)
//   B9 32 heavy queries at once over HTTP (GROUP BY on a unique key, ORDER BY without TOP,
//      DISTINCT) under a 64 MiB query memory budget: resident memory sampled every 20 ms, its
//      peak against budget x 32 + base, what stays once they have ended, and how each ended
// with the wall time and the peak RSS after each. It prints figures and asserts nothing.
//
//   run_query_load_bench [--events=N ...] [--only=B3]     (default 100000 and 1000000)
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "load_harness.hpp"
#include "logging/logging.hpp"
#include "old/ostrel/evaluate.hpp"
#include "old/ostrel/evaluator/sources.hpp"
#include "old/storage/filesystem_store.hpp"

using namespace korvala;
using bench::Clock;
namespace storage = old::storage;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Finds the line starting "VmRSS:" and parses what follows its six characters; stol skips the
// padding and stops at the unit. The kernel gives kB, so "VmRSS:   204800 kB" comes back as 200.
// Without such a line the result is -1.
long ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

// On Linux ru_maxrss is in kB and is a high-water mark of the whole process. It never falls, so a
// figure printed late in a run still includes the peak of the store fill and of the benchmarks
// before it.
long PeakRSSMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// The store as the query sees it, counting the events its reads hand over.
class CountingStore final : public storage::Store {
 public:
  // Keeps a reference, so the wrapped store has to outlive any call made through this object.
  explicit CountingStore(storage::Store& inner) : inner_(inner) {}
  // Atomic because the count rises inside the producer function of the queue, which need not run
  // on the thread that resets and prints it.
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> reads{0};

  // Puts a second queue in front of the inner one and pumps items across, counting as they pass. A
  // failed read is returned as it is: it counts as a read but delivers nothing.
  Result<storage::Queue<old::shared::ReadEventsResult>> ReadEvents(const Context& ctx, const old::event::Subject& s,
                                                                   const storage::ReadEventsOptions& o) override {
    ++reads;
    auto queue = inner_.ReadEvents(ctx, s, o);
    if (!queue) return queue;
    // The producer below outlives this call, so it shares ownership of the queue; a reference to
    // the local would dangle.
    auto shared = std::make_shared<storage::Queue<old::shared::ReadEventsResult>>(std::move(*queue));
    // The producer captures this, so the wrapper must stay alive until the returned queue has
    // finished.
    return storage::Queue<old::shared::ReadEventsResult>(
        ctx, 64, [this, shared](const Context& c, Channel<old::shared::ReadEventsResult>& out) {
          while (auto item = shared->Receive(c)) {
            // Counted before the send, so an item the query no longer takes is included. The total
            // can therefore exceed the number of events the query used, for example under TOP 100.
            ++delivered;
            // A failed send means the reader is gone or cancelled. Returning here stops the pump
            // instead of draining the rest of the inner read.
            if (out.Send(c, std::move(*item)) != ChannelStatus::kOk) return;
          }
        });
  }
  // From here on the calls pass straight through and leave both counters alone.
  Result<storage::Queue<storage::ReadSubjectsResult>> ReadSubjects(const Context& c, const old::event::Subject& b) override {
    return inner_.ReadSubjects(c, b);
  }
  Result<storage::Queue<storage::ReadEventTypesResult>> ReadEventTypes(const Context& c) override {
    return inner_.ReadEventTypes(c);
  }
  Result<storage::LatestEventSignature> AuditHistory(const Context& c, const storage::LatestEventSignature& s) override {
    return inner_.AuditHistory(c, s);
  }
  storage::Queue<storage::BackupItem> BackupEverything(const Context& c) override { return inner_.BackupEverything(c); }
  storage::storagemetrics::Manager& MetricsManager() override { return inner_.MetricsManager(); }
  Result<storage::Queue<old::shared::ReadEventsResult>> ObserveEvents(const Context& c, const old::event::Subject& s,
                                                                      const storage::ObserveEventsOptions& o) override {
    return inner_.ObserveEvents(c, s, o);
  }
  void PutIntoReadOnlyMode() override { inner_.PutIntoReadOnlyMode(); }
  Error RegisterEventSchema(const old::event::Type& t, std::string s) override {
    return inner_.RegisterEventSchema(t, std::move(s));
  }
  Error RestoreEverything(const Context& c, Channel<storage::BackupItem>& i) override {
    return inner_.RestoreEverything(c, i);
  }
  Error VerifyEventChain(const Context& c) override { return inner_.VerifyEventChain(c); }
  storage::IntegrityReport VerifyIntegrity(const Context& c) override { return inner_.VerifyIntegrity(c); }
  Result<std::vector<old::shared::StoreItem>> WriteEvents(std::vector<old::event::Candidate> c,
                                                          const storage::Preconditions& p) override {
    return inner_.WriteEvents(std::move(c), p);
  }

 private:
  // Not owned. main resets the store while the wrapper is still in scope, so nothing may go
  // through it after that.
  storage::Store& inner_;
};

// Advances the caller's counter once per event, and the filling loop in main relies on that to
// end. The contents follow from the counter alone: 1000 gives subject /books/0, type book-lent
// (1000 % 3 = 1) and reader-30 (1000 % 97).
std::vector<old::event::Candidate> Batch(int64_t size, int64_t& counter) {
  static const auto source = *old::event::ParseSource("https://library.example");
  static const char* types[] = {"io.example.book-acquired", "io.example.book-lent", "io.example.book-returned"};
  std::vector<old::event::Candidate> batch;
  for (int64_t i = 0; i < size; ++i, ++counter) {
    old::event::Candidate c;
    c.source = source;
    c.subject = *old::event::NewSubject("/books/" + std::to_string(counter % 1000));
    c.type = *old::event::NewType(types[counter % 3]);
    json::Object data;
    // The B1 filter and the B3 average read this field. In a store filled from empty it runs from
    // 0 to N-1, so counter % 100 == 0 matches 1,000 of 100,000 events.
    data.Set("counter", json::Value(counter));
    data.Set("title", json::Value(std::string(60, 't')));
    data.Set("reader", json::Value("reader-" + std::to_string(counter % 97)));
    c.data = old::event::Data(std::move(data));
    batch.push_back(std::move(c));
  }
  return batch;
}

// firstRow is measured from the start of the query and stays 0 when no row arrives. An empty error
// means the query ran to its end.
struct Run {
  int64_t rows = 0;
  double seconds = 0, firstRow = 0;
  std::string error;
};

// The clock starts before EvaluateQuery, so preparing the query is part of both times. An error
// item ends the loop and is not counted, while the rows before it stay in the result.
Run InProcess(storage::Store& store, const std::string& query) {
  Run run;
  auto start = Clock::now();
  auto stream = old::ostrel::EvaluateQuery(Context::Background(), store, query, 10000000);
  if (!stream) {
    run.error = stream.error().Message();
    return run;
  }
  while (auto item = stream->Next()) {
    if (item->Error) {
      run.error = item->Error->Message;
      break;
    }
    // The post-increment compares the old count, so just the first row sets the time.
    if (run.rows++ == 0) run.firstRow = Seconds(Clock::now() - start);
  }
  run.seconds = Seconds(Clock::now() - start);
  return run;
}

// One query over HTTP/1.1: its rows counted, the first row's arrival timed.
Run OverHTTP(uint16_t port, const std::string& query) {
  Run run;
  std::string body = R"({"query":)";
  json::AppendString(body, query);
  body += "}";
  // Started before the connection is opened, so connecting counts towards the first row and the
  // total.
  auto start = Clock::now();
  bench::Connection conn(port);
  if (!conn.Send(bench::Request("/api/v1/run-ostrel-query", body))) {
    run.error = "cannot send";
    return run;
  }
  std::string last;
  int status = conn.Receive([&](std::string_view line) {
    if (!line.empty() && run.rows++ == 0) run.firstRow = Seconds(Clock::now() - start);
    // Keeps a prefix of the latest non-empty line: enough to recognise an error line below, and
    // short enough to serve as a key when B9 groups its endings.
    if (!line.empty()) last = std::string(line.substr(0, 100));
  });
  if (status != 200) run.error = "status " + std::to_string(status);
  // An error line ends the stream: it is no row.
  if (last.starts_with(R"({"type":"error")")) {
    run.error = last;
    // The callback had already counted the error line as a row. If it was the sole line, rows
    // returns to 0, but firstRow keeps its arrival time.
    --run.rows;
  }
  run.seconds = Seconds(Clock::now() - start);
  return run;
}

std::string only;  // --only=B3: just the figures whose names start so

// The filter is a prefix of the name: --only=B3 selects B3, --only=B selects everything, and
// --only=B33 selects nothing.
bool Wanted(const char* name) { return only.empty() || std::string_view(name).starts_with(only); }

// perSecondOf is the amount divided by the run's seconds: 100,000 events in 0.5 s print as 200000.
// Most callers pass the events scanned, others the rows returned, and unit has to say which. The
// events argument just fills the N column.
void Report(const char* name, int64_t events, const Run& run, double perSecondOf, const char* unit) {
  std::printf("%-58s N=%8lld  %8.3f s  %12.0f %s  first %.4f s  rows %lld  peak RSS %ld MiB%s%s\n", name,
              static_cast<long long>(events), run.seconds, perSecondOf / run.seconds, unit, run.firstRow,
              static_cast<long long>(run.rows), PeakRSSMiB(), run.error.empty() ? "" : "  ERROR: ",
              run.error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; ++i) {
    // Repeated --events add sizes, which run in the order given; for --only the last one wins. The
    // offsets 9 and 7 are the lengths of the two prefixes.
    if (std::string_view(argv[i]).starts_with("--events=")) sizes.push_back(std::atoll(argv[i] + 9));
    if (std::string_view(argv[i]).starts_with("--only=")) only = argv[i] + 7;
  }
  if (sizes.empty()) sizes = {100000, 1000000};
  // Drops log lines so that they neither mix with the figures nor add output cost to the timings.
  logging::SetSink([](std::string_view) {});
  // Line buffering shows each figure as soon as it is printed, even when stdout is a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("load average at start: %.2f %.2f %.2f on %ld cores\n", load[0], load[1], load[2],
              ::sysconf(_SC_NPROCESSORS_ONLN));

  for (int64_t n : sizes) {
    // KORVALA_BENCH_STORE keeps the store (one per size) for later runs.
    const char* kept = std::getenv("KORVALA_BENCH_STORE");
    const bool keep = kept != nullptr && *kept != '\0';
    // The size becomes part of a kept path, so /tmp/s with N = 100000 uses /tmp/s-100000 and sizes
    // never share a store.
    std::string path = keep ? std::string(kept) + "-" + std::to_string(n) : bench::MakeBenchDirectory("korvala-query", "/dev/shm");
    if (keep) {
      std::filesystem::create_directories(path);
    } else if (path.empty()) {
      return 1;
    }
    Context signal = Context::WithCancel(Context::Background());
    auto opened = storage::NewStore(signal, storage::Configuration{path});
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().Message().c_str());
      return 1;
    }
    std::unique_ptr<storage::FileSystemStore> store = std::move(*opened);
    auto fillStart = Clock::now();
    // Starts at the number of events already stored, so a kept store is only topped up and a full
    // one skips the loop. From 0 with N = 2500 the batches are 1000, 1000 and 500.
    for (int64_t counter = store->MetricsManager().EventCount().value; counter < n;) {
      if (!store->WriteEvents(Batch(std::min<int64_t>(1000, n - counter), counter), {})) return 1;
    }
    std::printf("filled %lld events in %.1f s\n", static_cast<long long>(n), Seconds(Clock::now() - fillStart));
    // Used by B5 and B6 alone; the other queries go to the store directly, so the extra queue does
    // not weigh on their timings.
    CountingStore counting(*store);

    if (Wanted("B0")) {
      // For reference: the store's own read of every event, drained on this thread.
      Run raw;
      auto start = Clock::now();
      storage::ReadEventsOptions all;
      all.recursive = true;
      auto queue = store->ReadEvents(Context::Background(), old::event::Subject::Root(), all);
      while (queue && queue->Next()) ++raw.rows;
      raw.seconds = Seconds(Clock::now() - start);
      Report("B0 the store's ReadEvents of \"/\" alone", n, raw, static_cast<double>(n), "events/s");
    }
    if (Wanted("B8")) {
      // Where the evaluation thread's time goes: the event record alone, and its hash alone, over
      // events read into memory first.
      std::vector<old::event::Event> events;
      storage::ReadEventsOptions all;
      all.recursive = true;
      auto queue = store->ReadEvents(Context::Background(), old::event::Subject::Root(), all);
      while (queue) {
        auto item = queue->Next();
        // Caps the sample at 100,000 events, to bound the memory it takes for large N.
        if (!item || events.size() >= 100000) break;
        events.push_back(std::move(item->item.event));
      }
      // Replacing the result destroys the queue, so the read is let go before the timed loops
      // begin.
      queue = Unexpected(Error::New("done"));
      Run record, hash;
      auto start = Clock::now();
      // Adding up the outcomes keeps each result in use and makes rows the number of conversions
      // that succeeded.
      for (const auto& e : events) record.rows += old::ostrel::evaluator::EventToObject(e) ? 1 : 0;
      record.seconds = Seconds(Clock::now() - start);
      start = Clock::now();
      for (const auto& e : events) hash.rows += e.GetHash() ? 1 : 0;
      hash.seconds = Seconds(Clock::now() - start);
      Report("B8 EventToObject alone (events in memory)", static_cast<int64_t>(events.size()), record,
             static_cast<double>(events.size()), "events/s");
      Report("B8 GetHash alone (events in memory)", static_cast<int64_t>(events.size()), hash,
             static_cast<double>(events.size()), "events/s");
    }
    // Batch writes no such type, so the query returns no rows and its time is that of reading and
    // filtering.
    const std::string none = "FROM e IN events WHERE e.type == 'none' PROJECT INTO e";
    if (Wanted("B1")) {
      Report("B1 WHERE e.type == 'none'", n, InProcess(*store, none), static_cast<double>(n), "events/s");
      Report("B1 WHERE e.data.counter % 100 == 0 (1 %)", n,
             InProcess(*store, "FROM e IN events WHERE e.data.counter % 100 == 0 PROJECT INTO e"),
             static_cast<double>(n), "events/s");
    }

    cmd::server::commands::run::MuxOptions options;
    options.signal = signal;
    options.apiToken = bench::kToken;
    // A raw pointer: the servers built from these options have to stop before the store is reset
    // at the end of the loop.
    options.store = store.get();
    auto server = bench::LoadServer::Start(options);
    if (!server) return 1;
    if (Wanted("B2")) {
      Run projected = OverHTTP(server->port(), "FROM e IN events PROJECT INTO e");
      Report("B2 PROJECT INTO e over HTTP", n, projected, static_cast<double>(projected.rows), "rows/s");
    }
    // Stopped before B9, which starts a server of its own with a memory budget and measures the
    // memory of the whole process.
    server->Stop();

    if (Wanted("B9")) {
      constexpr int64_t kClients = 32, kBudgetMiB = 64;
      cmd::server::commands::run::MuxOptions bounded = options;
      // The shift turns MiB into bytes: 64 << 20 is 67,108,864.
      bounded.queryMemoryBudget = kBudgetMiB << 20;
      bounded.queryWriteTimeout = std::chrono::minutes(10);
      // Declared before the server that uses its router, so it is destroyed after it.
      auto boundedMux = cmd::server::commands::run::getMux(bounded);
      http::Server heavyServer((*boundedMux)->router.AsHandler());
      // Port 0 lets the system pick a free port, which the clients below then use.
      auto heavyPort = heavyServer.Listen("127.0.0.1", 0);
      if (!heavyPort) return 1;
      (void)OverHTTP(*heavyPort, "FROM e IN events TOP 1 PROJECT INTO e");  // a warmed-up server
      // Taken after the warm-up query, so that what the first request allocates for good counts as
      // base and not as the cost of the heavy queries.
      const long baseMiB = ResidentMiB();
      // Each has to hold state for the whole store: one group per event, a sort without a limit,
      // and a set of distinct records. With c % 3 the 32 clients split into 11, 11 and 10.
      const std::string heavy[] = {
          "FROM e IN events GROUP BY e.id PROJECT INTO {n: count()}",
          "FROM e IN events ORDER BY e.data.reader PROJECT INTO e.id",
          "FROM e IN events PROJECT INTO DISTINCT {id: e.id, title: e.data.title}",
      };
      std::atomic<long> peakMiB{baseMiB};
      std::atomic<bool> sampling{true};
      std::thread sampler([&] {
        while (sampling) {
          // A plain load and store is enough because the sampler is the sole writer. A peak that
          // rises and falls between two samples goes unseen.
          peakMiB = std::max(peakMiB.load(), ResidentMiB());
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      // Sized up front: each client writes its own slot without a lock, which holds as long as the
      // vector is not resized while they run.
      std::vector<Run> runs(kClients);
      auto start = Clock::now();
      std::vector<std::thread> clients;
      for (size_t c = 0; c < runs.size(); ++c) {
        clients.emplace_back([&, c] { runs[c] = OverHTTP(*heavyPort, heavy[c % 3]); });
      }
      for (auto& t : clients) t.join();
      const double took = Seconds(Clock::now() - start);
      // Cleared after the clients have ended, so sampling covers their whole run; the join then
      // makes the peak final before it is printed.
      sampling = false;
      sampler.join();
      // Gives the server a moment to release what the queries held before the "after" figure is
      // read.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::map<std::string, int> endings;
      // Groups the clients by error text, with "rows" for those that finished without one.
      for (const Run& r : runs) ++endings[r.error.empty() ? "rows" : r.error];
      std::printf("B9 %lld heavy queries at once, budget %lld MiB                   N=%8lld  %8.3f s\n",
                  static_cast<long long>(kClients), static_cast<long long>(kBudgetMiB), static_cast<long long>(n),
                  took);
      // The bound assumes each query may use its full budget at once: with a base of 200 MiB it is
      // 64 x 32 + 200 = 2248 MiB.
      std::printf("   RSS base %ld MiB, peak %ld MiB (budget x %lld + base = %lld MiB), after %ld MiB\n", baseMiB,
                  peakMiB.load(), static_cast<long long>(kClients),
                  static_cast<long long>(kBudgetMiB * kClients + baseMiB), ResidentMiB());
      for (const auto& [ending, count] : endings) std::printf("   %3d ended with %s\n", count, ending.c_str());
      heavyServer.Shutdown(std::chrono::seconds(5));
    }

    if (Wanted("B3")) {
    Report("B3 GROUP BY e.type, UNIQUE COUNT AVG", n,
           InProcess(*store, "FROM e IN events GROUP BY e.type PROJECT INTO "
                             "{t: UNIQUE(e.type), n: COUNT(), a: AVG(e.data.counter)}"),
           static_cast<double>(n), "events/s");
    // The same grouping with COUNT alone, so the gap to the figure above is the cost of UNIQUE and
    // AVG.
    Report("B3 GROUP BY e.type, COUNT", n,
           InProcess(*store, "FROM e IN events GROUP BY e.type PROJECT INTO {n: COUNT()}"), static_cast<double>(n),
           "events/s");
    }
    if (Wanted("B4")) {
    Report("B4 ORDER BY e.time DESC TOP 100", n,
           InProcess(*store, "FROM e IN events ORDER BY e.time DESC TOP 100 PROJECT INTO e"), static_cast<double>(n),
           "events/s");
    }

    // For N = 100000 the second query asks for IDs from 99000 on, the tail of the store.
    for (const std::string& q : {std::string("FROM e IN events ORDER BY e.id DESC TOP 100 PROJECT INTO e"),
                                 "FROM e IN events WHERE e.id AS INT >= " + std::to_string(n - 1000) +
                                     " PROJECT INTO e"}) {
      // The query text decides the name: the one containing ORDER is B5, the other B6.
      if (!Wanted(q.find("ORDER") != std::string::npos ? "B5" : "B6")) continue;
      // Both counters restart for each query, so the line printed below belongs to that query
      // alone.
      counting.delivered = 0;
      counting.reads = 0;
      Run run = InProcess(counting, q);
      Report(q.find("ORDER") != std::string::npos ? "B5 ORDER BY e.id DESC TOP 100" : "B6 WHERE e.id AS INT >= N-1000",
             n, run, static_cast<double>(run.rows), "rows/s");
      // This line is the point of B5 and B6: events handed over close to the row count mean the
      // read was narrowed, while a number near N means the whole store was read for a few rows.
      std::printf("   store reads %lld (the snapshot's included), events handed over %lld\n",
                  static_cast<long long>(counting.reads.load()), static_cast<long long>(counting.delivered.load()));
    }
    // The order matters: cancel what still runs under the signal, close the store, and only then
    // delete the directory it has its files in.
    signal.Cancel();
    store.reset();
    if (!keep) std::filesystem::remove_all(path);
  }
  return 0;
}
