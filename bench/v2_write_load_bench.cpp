// Load on POST /api/v2/write-events over loopback, HTTP/1.1 keep-alive, through the real
// multiplexer and HTTP server, on the second-generation store on a real disk (below /var/tmp, or
// KORVALA_BENCH_DIR; never tmpfs): batches of 1 and 100 events from 1 and 16 clients. Prints
// batches/s, events/s, latency percentiles, flushes per batch and the memory of the events held.
//
//   v2_write_load_bench [--seconds=N] [--memory] [--events=N] [--clients=N]
//                                                      (Google Benchmark flags are ignored)
//
// With --memory the store's files are held in memory: the figures of HTTP and the write path alone.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/store.hpp"
#include "load_harness.hpp"
#include "logging/logging.hpp"
#include "old/fsutils/fsutils.hpp"
#include "old/storage/filesystem_store.hpp"
#include "persistence/filesystemstore/memory_fs.hpp"
#include "persistence/filesystemstore/store.hpp"

using namespace korvala;
using bench::Clock;
namespace fss = persistence::filesystemstore;

namespace {

// Counts the disk flushes of the file system below it: one per written file, one per move.
class CountingFS : public fss::WritableFS {
 public:
  // Owns the file system it wraps and forwards each call to it; only moves and writes are counted.
  // Over the in-memory file system the same calls are counted though no disk is flushed.
  explicit CountingFS(std::unique_ptr<fss::WritableFS> inner) : inner_(std::move(inner)) {}
  Error MoveFileAtomic(std::string_view from, std::string_view to) override {
    // Counted before the call, so a failed move counts too. Relaxed order is enough, as the number
    // guards no other data.
    flushes.fetch_add(1, std::memory_order_relaxed);
    return inner_->MoveFileAtomic(from, to);
  }
  Result<std::vector<fss::DirectoryEntry>> ReadDirectoryEntries(std::string_view d) override {
    return inner_->ReadDirectoryEntries(d);
  }
  Result<std::unique_ptr<io::Reader>> ReadFile(std::string_view p) override { return inner_->ReadFile(p); }
  Error RemoveFile(std::string_view p) override { return inner_->RemoveFile(p); }
  Error WriteFile(std::string_view p, io::Reader& source) override {
    flushes.fetch_add(1, std::memory_order_relaxed);
    return inner_->WriteFile(p, source);
  }
  // Atomic because writes may come from the server's threads while the benchmark's own thread
  // reads it.
  std::atomic<uint64_t> flushes{0};

 private:
  std::unique_ptr<fss::WritableFS> inner_;
};

// Events of about 250 bytes of JSON each.
std::string WriteBody(int events, uint64_t& counter) {
  // The counter belongs to the caller and runs on from one body to the next. Starting at 98 with
  // three events, the subjects are /bench/98, /bench/99 and /bench/0, and the counter ends at 101.
  std::string body = R"({"events":[)";
  for (int i = 0; i < events; ++i, ++counter) {
    if (i) body += ',';
    body += R"({"source":"https://bench.example","subject":"/bench/)" + std::to_string(counter % 100) +
            R"(","type":"io.korvala.bench.happened","data":{"counter":)" + std::to_string(counter) +
            R"(,"title":")" + std::string(160, 't') + R"("}})";
  }
  return body + "]}";
}

// Resident memory from Linux's /proc. atol skips the blanks after the six characters of "VmRSS:"
// and stops at the unit, so "VmRSS:   20480 kB" gives 20480; without such a line the result is 0.
long RSSKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// fs and persistence only borrow: the objects belong to store once main has moved them there, so
// neither pointer may be used after store is reset.
struct Fixture {
  std::string path;
  CountingFS* fs = nullptr;
  fss::Store* persistence = nullptr;
  std::unique_ptr<core::Store> store;
  std::unique_ptr<old::storage::FileSystemStore> oldStore;
  std::unique_ptr<bench::LoadServer> server;
};

void WriteLoad(Fixture& f, int clients, int eventsPerRequest, double seconds) {
  // The flush count runs on through all loads, so each load reports only the difference from here.
  const uint64_t flushesBefore = f.fs->flushes.load();
  std::vector<uint64_t> counters(static_cast<size_t>(clients));
  // Clients number their events from starting points 1,000,000,000 apart: client 0 from 0, client
  // 15 from 15,000,000,000. Each index changes only its own slot, so no counter is shared between
  // clients.
  for (int c = 0; c < clients; ++c) counters[static_cast<size_t>(c)] = static_cast<uint64_t>(c) * 1'000'000'000ull;
  auto run = bench::RunClients(f.server->port(), clients, seconds, [&](int c) {
    return bench::Request("/api/v2/write-events", WriteBody(eventsPerRequest, counters[static_cast<size_t>(c)]));
  });
  // Rates and flushes per batch are based on successful requests: 400 flushes over 200 of them
  // print 2.00. With none, the guard below prints 0.00 instead of dividing by zero.
  double n = static_cast<double>(run.succeeded);
  std::printf(
      "v2 write-events %3d events/batch %2d clients: %7.0f batches/s %8.0f events/s  p50 %6.2f ms  p99 %6.2f ms  "
      "max %6.2f ms  %.2f flushes/batch%s\n",
      eventsPerRequest, clients, n / run.seconds, n * eventsPerRequest / run.seconds, run.milliseconds.At(0.50),
      run.milliseconds.At(0.99), run.milliseconds.At(1.0),
      n > 0 ? static_cast<double>(f.fs->flushes.load() - flushesBefore) / n : 0.0,
      run.failed ? "  (some requests failed)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  bool inMemory = false;
  // By default each batch size meets each client count, four loads in all; --events or --clients
  // replaces its list with a single value.
  std::vector<int> eventCounts{1, 100}, clientCounts{1, 16};
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--events=")) eventCounts = {std::atoi(argv[i] + 9)};
    if (std::string_view(argv[i]).starts_with("--clients=")) clientCounts = {std::atoi(argv[i] + 10)};
    if (std::string_view(argv[i]).starts_with("--seconds=")) seconds = std::atof(argv[i] + 10);
    if (std::string_view(argv[i]) == "--memory") inMemory = true;
  }
  logging::SetSink([](std::string_view) {});
  Fixture f;
  f.path = bench::MakeBenchDirectory("korvala-v2-load", "/var/tmp");
  if (f.path.empty()) return 1;
  Context signal = Context::WithCancel(Context::Background());
  ::mkdir((f.path + "/old").c_str(), 0700);
  // The multiplexer is given this store beside the new one. It lies on disk even with --memory,
  // which affects only the second-generation store.
  auto oldStore = old::storage::NewStore(signal, old::storage::Configuration{f.path + "/old"});
  if (!oldStore) {
    std::fprintf(stderr, "%s\n", oldStore.error().Message().c_str());
    return 1;
  }
  f.oldStore = std::move(*oldStore);
  std::unique_ptr<fss::WritableFS> below;
  if (inMemory) {
    below = std::make_unique<fss::testing::MemoryFS>();
  } else {
    below = fss::NewWritableDirFS(f.path + "/v2");
  }
  auto fs = std::make_unique<CountingFS>(std::move(below));
  // Taken before the move below: moving the unique_ptr passes on ownership but leaves the object
  // where it is, so the pointer stays good.
  f.fs = fs.get();
  auto persistence = fss::NewStore(std::move(fs));
  if (!persistence) {
    std::fprintf(stderr, "%s\n", persistence.error().Message().c_str());
    return 1;
  }
  f.persistence = persistence->get();
  f.store = core::NewStore(std::move(*persistence), core::OperationMode(core::kOperationModeReadWrite), signal);

  cmd::server::commands::run::MuxOptions options;
  options.signal = signal;
  options.apiToken = bench::kToken;
  // The options hold plain pointers to both stores, so the stores must outlive the server.
  options.store = f.oldStore.get();
  options.coreStore = f.store.get();
  f.server = bench::LoadServer::Start(options);
  if (!f.server) return 1;

  // Read once stores and server are up, so their starting cost stays out of the growth reported
  // below.
  long rssBefore = RSSKiB();
  size_t eventsBefore = f.persistence->HotEventCount();
  for (int events : eventCounts) {
    for (int clients : clientCounts) WriteLoad(f, clients, events, seconds);
  }
  size_t held = f.persistence->HotEventCount() - eventsBefore;
  // The growth is that of the whole process, clients and server included, spread over the events
  // added. For example, 102,400 KiB for 200,000 events prints 100.0 MiB and about 524 bytes per
  // event.
  std::printf("events held in memory: %zu, resident memory grew by %.1f MiB: about %.0f bytes per event "
              "(each with 180 bytes of data)\n",
              held, static_cast<double>(RSSKiB() - rssBefore) / 1024,
              held ? static_cast<double>(RSSKiB() - rssBefore) * 1024 / static_cast<double>(held) : 0.0);

  // The order matters: cancel first, then end the server, which points to both stores, then the
  // stores, and last remove the directory their files lie in.
  signal.Cancel();
  f.server.reset();
  f.store.reset();
  f.oldStore.reset();
  (void)old::fsutils::RemoveAll(f.path);
  return 0;
}
