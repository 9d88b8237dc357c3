// Load on POST /api/v2/write-events over loopback, HTTP/1.1 keep-alive, through the real
// multiplexer and HTTP server, on the second-generation store on a real disk (below /var/tmp, or
// KORVALA_BENCH_DIR; never tmpfs): batches of 1 and 100 events from 1 and 16 clients. Prints
// batches/s, events/s, latency percentiles, flushes per batch and the memory of the events held.
//
//   v2_write_load_bench [--seconds=N] [--memory] [--events=N] [--clients=N]
//                                                      (Google Benchmark flags are ignored)
//
// With --memory the store's files are held in memory: the figures of HTTP and the write path alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "cmd/server/commands/run/mux.hpp"
#include "core/store.hpp"
#include "http/server.hpp"
#include "logging/logging.hpp"
#include "old/fsutils/fsutils.hpp"
#include "old/storage/filesystem_store.hpp"
#include "persistence/filesystemstore/memory_fs.hpp"
#include "persistence/filesystemstore/store.hpp"

using namespace korvala;
using Clock = std::chrono::steady_clock;
namespace fss = persistence::filesystemstore;

namespace {

const std::string kToken = "bench-token";

// Counts the disk flushes of the file system below it: one per written file, one per move.
class CountingFS : public fss::WritableFS {
 public:
  explicit CountingFS(std::unique_ptr<fss::WritableFS> inner) : inner_(std::move(inner)) {}
  Error MoveFileAtomic(std::string_view from, std::string_view to) override {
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
  std::atomic<uint64_t> flushes{0};

 private:
  std::unique_ptr<fss::WritableFS> inner_;
};

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Connection {
 public:
  explicit Connection(uint16_t port) : fd_(Connect(port)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The status of the next answer; its body (with a length or chunked) is read and dropped.
  int Receive() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    int status = std::atoi(buf_.c_str() + 9);
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    if (size_t cl = head.find("Content-Length: "); cl != std::string::npos) {
      size_t len = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
      while (buf_.size() < len) {
        if (!Fill()) return 0;
      }
      buf_.erase(0, len);
      return status;
    }
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return 0;
      }
      size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
      while (buf_.size() < lineEnd + 2 + size + 2) {
        if (!Fill()) return 0;
      }
      buf_.erase(0, lineEnd + 2 + size + 2);
      if (size == 0) return status;
    }
  }

 private:
  bool Fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

std::string Request(std::string_view body) {
  return "POST /api/v2/write-events HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + kToken +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Events of about 250 bytes of JSON each.
std::string WriteBody(int events, uint64_t& counter) {
  std::string body = R"({"events":[)";
  for (int i = 0; i < events; ++i, ++counter) {
    if (i) body += ',';
    body += R"({"source":"https://bench.example","subject":"/bench/)" + std::to_string(counter % 100) +
            R"(","type":"io.korvala.bench.happened","data":{"counter":)" + std::to_string(counter) +
            R"(,"title":")" + std::string(160, 't') + R"("}})";
  }
  return body + "]}";
}

long RSSKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct Fixture {
  std::string path;
  CountingFS* fs = nullptr;
  fss::Store* persistence = nullptr;
  std::unique_ptr<core::Store> store;
  std::unique_ptr<old::storage::FileSystemStore> oldStore;
  std::unique_ptr<cmd::server::commands::run::Mux> mux;
  std::unique_ptr<http::Server> server;
  uint16_t port = 0;
};

void WriteLoad(Fixture& f, int clients, int eventsPerRequest, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> failures{0};
  std::mutex mu;
  std::vector<double> latenciesUs;
  const uint64_t flushesBefore = f.fs->flushes.load();
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Connection conn(f.port);
      uint64_t counter = static_cast<uint64_t>(c) * 1'000'000'000ull;
      std::vector<double> mine;
      while (!stop.load(std::memory_order_relaxed)) {
        std::string request = Request(WriteBody(eventsPerRequest, counter));
        auto sent = Clock::now();
        if (!conn.Send(request)) break;
        int status = conn.Receive();
        if (status != 200) {
          failures.fetch_add(1, std::memory_order_relaxed);
          if (status == 0) break;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      }
      std::lock_guard lock(mu);
      latenciesUs.insert(latenciesUs.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latenciesUs.begin(), latenciesUs.end());
  auto pct = [&](double p) {
    return latenciesUs.empty() ? 0.0 : latenciesUs[static_cast<size_t>(p * static_cast<double>(latenciesUs.size() - 1))];
  };
  double n = static_cast<double>(latenciesUs.size());
  std::printf(
      "v2 write-events %3d events/batch %2d clients: %7.0f batches/s %8.0f events/s  p50 %6.2f ms  p99 %6.2f ms  "
      "max %6.2f ms  %.2f flushes/batch%s\n",
      eventsPerRequest, clients, n / took, n * eventsPerRequest / took, pct(0.50) / 1000, pct(0.99) / 1000,
      pct(1.0) / 1000, n > 0 ? static_cast<double>(f.fs->flushes.load() - flushesBefore) / n : 0.0,
      failures ? "  (some requests failed)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  bool inMemory = false;
  std::vector<int> eventCounts{1, 100}, clientCounts{1, 16};
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--events=")) eventCounts = {std::atoi(argv[i] + 9)};
    if (std::string_view(argv[i]).starts_with("--clients=")) clientCounts = {std::atoi(argv[i] + 10)};
    if (std::string_view(argv[i]).starts_with("--seconds=")) seconds = std::atof(argv[i] + 10);
    if (std::string_view(argv[i]) == "--memory") inMemory = true;
  }
  logging::SetSink([](std::string_view) {});
  const char* base = std::getenv("KORVALA_BENCH_DIR");
  Fixture f;
  f.path = std::string(base != nullptr && *base != '\0' ? base : "/var/tmp") + "/korvala-v2-load-XXXXXX";
  if (::mkdtemp(f.path.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a directory below /var/tmp\n");
    return 1;
  }
  Context signal = Context::WithCancel(Context::Background());
  ::mkdir((f.path + "/old").c_str(), 0700);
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
  options.apiToken = kToken;
  options.store = f.oldStore.get();
  options.coreStore = f.store.get();
  auto mux = cmd::server::commands::run::getMux(options);
  if (!mux) {
    std::fprintf(stderr, "%s\n", mux.error().Message().c_str());
    return 1;
  }
  f.mux = std::move(*mux);
  f.server = std::make_unique<http::Server>(f.mux->router.AsHandler());
  auto port = f.server->Listen("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().Message().c_str());
    return 1;
  }
  f.port = *port;

  long rssBefore = RSSKiB();
  size_t eventsBefore = f.persistence->HotEventCount();
  for (int events : eventCounts) {
    for (int clients : clientCounts) WriteLoad(f, clients, events, seconds);
  }
  size_t held = f.persistence->HotEventCount() - eventsBefore;
  std::printf("events held in memory: %zu, resident memory grew by %.1f MiB: about %.0f bytes per event "
              "(each with 180 bytes of data)\n",
              held, static_cast<double>(RSSKiB() - rssBefore) / 1024,
              held ? static_cast<double>(RSSKiB() - rssBefore) * 1024 / static_cast<double>(held) : 0.0);

  signal.Cancel();
  f.server->Shutdown(std::chrono::seconds(5));
  f.server.reset();
  f.mux.reset();
  f.store.reset();
  f.oldStore.reset();
  (void)old::fsutils::RemoveAll(f.path);
  return 0;
}
