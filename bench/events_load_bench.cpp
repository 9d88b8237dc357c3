// Load on the event endpoints over loopback, HTTP/1.1 keep-alive, through the real multiplexer and
// HTTP server on a store below /var/tmp, or KORVALA_BENCH_DIR (/dev/shm gives the road's own cost
// without the disk's syncs):
//   - write-events with 1 and with 100 events per request, 1 and 16 clients: requests/s, events/s
//     and the fsyncs per request;
//   - read-events of 100,000 events from "/" recursively, 1 and 16 clients at once: events/s;
//   - observe fan-out: 50 observers of one subject while 1 client writes single events: writes/s and
//     the delivery latency from the write's send to each observer's receipt of its line.
// It prints figures and asserts nothing about time.
//
// The write figures come with the p50 and p99 latency of a request and the syncs (fsync and
// fdatasync calls) per request, and with where a commit's time went (its build, the ranges before
// its append, the append with its sync, the perform) and how many commits had the next group
// built beside their sync; then how the requests formed groups (their sizes, why the lead stayed
// at a record), a leader's wake-up and a writer's time in the store.
//
//   events_load_bench [--seconds=N] [--writes-only] [--only=CLIENTS:EVENTS:SUBJECTS]
//   (Google Benchmark flags are ignored; --only runs that one write workload, for profiling;
//   SUBJECTS is spread, own or shared)
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "load_harness.hpp"
#include "logging/logging.hpp"
#include "old/fsutils/fsutils.hpp"
#include "old/storage/filesystem_store.hpp"

using namespace korvala;
using bench::Clock;
using bench::Connection;

namespace {

std::string Request(std::string_view path, std::string_view body) { return bench::Request("/api/v1" + std::string(path), body); }

std::string WriteBody(int events, uint64_t& counter, const std::string& subjectBase, int64_t sentNs = -1) {
  std::string body = R"({"events":[)";
  for (int i = 0; i < events; ++i, ++counter) {
    if (i) body += ',';
    body += R"({"source":"https://bench.example","subject":")" + subjectBase + std::to_string(counter % 100) +
            R"(","type":"io.korvala.bench.happened","data":{"counter":)" + std::to_string(counter) +
            R"(,"sent":)" + std::to_string(sentNs) + R"(,"title":")" + std::string(160, 't') + R"("}})";
  }
  return body + "]}";
}

std::string OneSubjectBody(int events, uint64_t& counter, const std::string& subject) {
  std::string body = R"({"events":[)";
  for (int i = 0; i < events; ++i, ++counter) {
    if (i) body += ',';
    body += R"({"source":"https://bench.example","subject":")" + subject +
            R"(","type":"io.korvala.bench.happened","data":{"counter":)" + std::to_string(counter) + "}}";
  }
  return body + "]}";
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Fixture {
  std::string path;
  std::unique_ptr<old::storage::FileSystemStore> store;
  std::unique_ptr<bench::LoadServer> server;
  uint16_t port = 0;
};

// subjects: "spread" writes each request's events over 100 subjects, "own" gives each client a
// subject of its own, "shared" puts every client on one subject.
void WriteLoad(Fixture& f, int clients, int eventsPerRequest, double seconds, std::string_view subjects = "spread") {
  const uint64_t syncsBefore = f.store->SyncCalls();
  const auto figuresBefore = f.store->CommitFigures();
  const auto groupsBefore = f.store->WriteGroupFigures();
  std::vector<uint64_t> counters(static_cast<size_t>(clients));
  for (int c = 0; c < clients; ++c) counters[static_cast<size_t>(c)] = static_cast<uint64_t>(c) * 1'000'000'000ull;
  auto run = bench::RunClients(f.port, clients, seconds, [&](int c) {
    uint64_t& counter = counters[static_cast<size_t>(c)];
    if (subjects == "spread") return Request("/write-events", WriteBody(eventsPerRequest, counter, "/bench/"));
    return Request("/write-events", OneSubjectBody(eventsPerRequest, counter,
                                                    subjects == "own" ? "/bench/c" + std::to_string(c) : "/bench/shared"));
  });
  const double took = run.seconds;
  const double n = static_cast<double>(run.succeeded);
  auto at = [&](double q) { return run.milliseconds.At(q); };
  const uint64_t failures = run.failed;
  // What each commit writes: its record in the write-ahead log, and the data files it performs.
  const auto figures = f.store->CommitFigures();
  const double commits = static_cast<double>(figures.journalFiles - figuresBefore.journalFiles);
  auto perCommitUs = [&](uint64_t ns) { return commits > 0 ? static_cast<double>(ns) / commits / 1000 : 0.0; };
  std::printf("write-events  %3d events/request %2d clients %-6s: %8.0f requests/s %9.0f events/s  p50 %6.2f ms  p99 %6.2f ms  "
              "%.2f syncs/request  %.2f requests/commit  log %.2f KiB, %.1f files/commit%s\n"
              "              per commit: build %.0f us, record %.0f us, append and sync %.0f us, perform %.0f us; "
              "%.0f %% of commits had the next one built beside their sync\n",
              eventsPerRequest, clients, std::string(subjects).c_str(), n / took, n * eventsPerRequest / took, at(0.5),
              at(0.99), n > 0 ? static_cast<double>(f.store->SyncCalls() - syncsBefore) / n : 0.0,
              commits > 0 ? n / commits : 0.0,
              commits > 0 ? static_cast<double>(figures.journalBytes - figuresBefore.journalBytes) / commits / 1024 : 0.0,
              commits > 0 ? static_cast<double>(figures.performedFiles - figuresBefore.performedFiles) / commits : 0.0,
              failures ? "  (some requests failed)" : "", perCommitUs(figures.buildNs - figuresBefore.buildNs),
              perCommitUs(figures.recordNs - figuresBefore.recordNs), perCommitUs(figures.syncNs - figuresBefore.syncNs),
              perCommitUs(figures.performNs - figuresBefore.performNs),
              commits > 0 ? 100.0 * static_cast<double>(figures.builtBeside - figuresBefore.builtBeside) / commits : 0.0);
  // How the requests formed groups, why the next group was not built beside a sync, and what the
  // leaders and the writers waited for.
  const auto g = f.store->WriteGroupFigures();
  const double groups = static_cast<double>(g.groups - groupsBefore.groups);
  if (groups == 0) return;
  std::string sizes;
  for (size_t i = 0; i < g.kSizes; ++i) {
    const uint64_t count = g.sizes[i] - groupsBefore.sizes[i];
    if (count > 0) sizes += fmt::format(" {}{}:{:.0f}%", i + 1, i + 1 == g.kSizes ? "+" : "", 100.0 * static_cast<double>(count) / groups);
  }
  auto share = [&](uint64_t now, uint64_t before) { return 100.0 * static_cast<double>(now - before) / groups; };
  auto meanUs = [](uint64_t ns, uint64_t count) { return count > 0 ? static_cast<double>(ns) / static_cast<double>(count) / 1000 : 0.0; };
  const uint64_t wakes = g.wakes - groupsBefore.wakes;
  const uint64_t locks = (g.groups - groupsBefore.groups) - (g.handedOver - groupsBefore.handedOver) -
                         (g.handedOverSynced - groupsBefore.handedOverSynced);
  std::printf("              groups: %.2f writers each, sizes%s; handed over at the record %.0f %%, kept there for an "
              "empty queue %.0f %%, a shorter one %.0f %%, the chain's end %.0f %%, names %.0f %%; handed over once "
              "synced %.0f %%\n"
              "              a leader's wake-up %.0f us, the write lock %.0f us; a writer's %.0f us from its queueing to its answer\n",
              static_cast<double>(g.writers - groupsBefore.writers) / groups, sizes.c_str(),
              share(g.handedOver, groupsBefore.handedOver), share(g.keptEmptyQueue, groupsBefore.keptEmptyQueue),
              share(g.keptShortQueue, groupsBefore.keptShortQueue), share(g.keptChainEnd, groupsBefore.keptChainEnd),
              share(g.keptNames, groupsBefore.keptNames), share(g.handedOverSynced, groupsBefore.handedOverSynced),
              meanUs(g.wakeNs - groupsBefore.wakeNs, wakes),
              meanUs(g.lockNs - groupsBefore.lockNs, locks), meanUs(g.writerNs - groupsBefore.writerNs, g.writers - groupsBefore.writers));
}

constexpr int kFillBatch = 1000;

void Fill(Fixture& f, int64_t events) {
  std::printf("filling the store to %lld events...", static_cast<long long>(events));
  std::fflush(stdout);
  auto start = Clock::now();
  Connection conn(f.port);
  uint64_t counter = 5'000'000'000ull;
  int64_t written = 0;
  while (written < events) {
    if (!conn.Send(Request("/write-events", WriteBody(kFillBatch, counter, "/fill/")))) {
      std::printf("a fill request could not be sent: %s\n", std::strerror(errno));
      return;
    }
    std::string answer;
    if (int status = conn.Receive([&](std::string_view body) { answer = body.substr(0, 200); }); status != 200) {
      std::printf("a fill request failed: %d %s\n", status, answer.c_str());
      return;
    }
    written += kFillBatch;
  }
  std::printf(" %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
}

void ReadLoad(Fixture& f, int clients) {
  const std::string body = R"({"subject":"/","options":{"recursive":true,"upperBound":{"id":"99999","type":"inclusive"}}})";
  std::atomic<uint64_t> lines{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      Connection conn(f.port);
      uint64_t mine = 0;
      if (!conn.Send(Request("/read-events", body))) return;
      conn.Receive([&](std::string_view) { ++mine; });
      lines += mine;
    });
  }
  for (auto& t : threads) t.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("read-events   100,000 events     %2d clients: %9.0f events/s in all, %.2f s per read (%llu lines)\n",
              clients, static_cast<double>(lines.load()) / took, took, static_cast<unsigned long long>(lines.load()));
}

void ObserveLoad(Fixture& f, int observers, double seconds) {
  std::mutex mu;
  bench::Latencies latenciesUs;
  std::atomic<int> ready{0};
  std::vector<std::unique_ptr<Connection>> conns;
  std::vector<std::thread> threads;
  for (int i = 0; i < observers; ++i) {
    conns.push_back(std::make_unique<Connection>(f.port));
    conns.back()->Send(Request("/observe-events", R"({"subject":"/fanout","options":{"recursive":true}})"));
    threads.emplace_back([&, conn = conns.back().get()] {
      bench::Latencies mine;
      ready.fetch_add(1);
      conn->Receive([&](std::string_view line) {
        size_t at = line.find("\"sent\":");
        if (at == std::string_view::npos) return;
        int64_t sent = std::strtoll(line.data() + at + 7, nullptr, 10);
        mine.Add(static_cast<double>(NowNs() - sent) / 1000.0);
      });
      std::lock_guard lock(mu);
      latenciesUs.Merge(mine);
    });
  }
  while (ready.load() < observers) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t syncsBefore = f.store->SyncCalls();
  Connection writer(f.port);
  uint64_t counter = 9'000'000'000ull, writes = 0;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    if (!writer.Send(Request("/write-events", WriteBody(1, counter, "/fanout/", NowNs())))) break;
    if (writer.Receive() != 200) break;
    ++writes;
  }
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last deliveries arrive
  for (auto& c : conns) c->Close();
  for (auto& t : threads) t.join();
  std::printf("observe fan-out %d observers, 1 writer: %6.0f writes/s  %.2f fsyncs/write  delivered %zu of %llu  "
              "latency mean %.0f us, p50 %.0f us, p99 %.0f us, max %.0f us\n",
              observers, static_cast<double>(writes) / took,
              writes ? static_cast<double>(f.store->SyncCalls() - syncsBefore) / static_cast<double>(writes) : 0.0,
              latenciesUs.size(), static_cast<unsigned long long>(writes * static_cast<uint64_t>(observers)),
              latenciesUs.Mean(), latenciesUs.At(0.5), latenciesUs.At(0.99), latenciesUs.At(1));
}

}  // namespace

int Finish(Fixture& f, Context& signal) {
  signal.Cancel();
  f.server.reset();
  f.store.reset();
  (void)old::fsutils::RemoveAll(f.path);
  return 0;
}

int main(int argc, char** argv) {
  double seconds = 5;
  bool writesOnly = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--only=")) only = argv[i] + 7;
    if (std::string_view(argv[i]).starts_with("--seconds=")) seconds = std::atof(argv[i] + 10);
    if (std::string_view(argv[i]) == "--writes-only") writesOnly = true;
  }
  logging::SetSink([](std::string_view) {});  // refusals and stream ends would flood the output
  Fixture f;
  f.path = bench::MakeBenchDirectory("korvala-load", "/var/tmp");
  if (f.path.empty()) return 1;
  Context signal = Context::WithCancel(Context::Background());
  auto store = old::storage::NewStore(signal, old::storage::Configuration{.DirectoryPath = f.path, .AnswerOnceSynced = true});
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    return 1;
  }
  f.store = std::move(*store);
  cmd::server::commands::run::MuxOptions options;
  options.signal = signal;
  options.apiToken = bench::kToken;
  options.store = f.store.get();
  f.server = bench::LoadServer::Start(options);
  if (!f.server) return 1;
  f.port = f.server->port();

  if (!only.empty()) {
    int clients = 0, events = 0;
    char subjects[16] = {};
    if (std::sscanf(only.c_str(), "%d:%d:%15s", &clients, &events, subjects) != 3 || clients < 1 || events < 1 ||
        (std::string_view(subjects) != "spread" && std::string_view(subjects) != "own" &&
         std::string_view(subjects) != "shared")) {
      std::fprintf(stderr, "--only wants CLIENTS:EVENTS:SUBJECTS, such as 8:1:own\n");
      return 2;
    }
    WriteLoad(f, clients, events, seconds, subjects);
    return Finish(f, signal);
  }
  for (int events : {1, 100}) {
    for (int clients : {1, 16}) WriteLoad(f, clients, events, seconds);
  }
  // The side-by-side workloads: single events on a subject per client, or all on one subject, and
  // batches of 100 from one client.
  for (int clients : {1, 8, 32}) WriteLoad(f, clients, 1, seconds, "own");
  WriteLoad(f, 8, 1, seconds, "shared");
  WriteLoad(f, 1, 100, seconds, "own");
  if (writesOnly) return Finish(f, signal);
  Fill(f, 100'000);
  for (int clients : {1, 16}) ReadLoad(f, clients);
  ObserveLoad(f, 50, seconds);
  return Finish(f, signal);
}
