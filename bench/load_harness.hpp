// What the load benchmarks share: the real multiplexer and HTTP server started in process on a
// loopback port, keep-alive client connections, clients that send for a while, and the latency
// figures they collect. Header-only: every *_bench.cpp is a program of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/server/commands/run/mux.hpp"
#include "http/server.hpp"

namespace korvala::bench {

using Clock = std::chrono::steady_clock;

inline const std::string kToken = "bench-token";

// A fresh directory "<base>/<prefix>-XXXXXX", base being KORVALA_BENCH_DIR when set; empty when it
// cannot be made (the reason is printed).
inline std::string MakeBenchDirectory(std::string_view prefix, std::string_view defaultBase) {
  const char* base = std::getenv("KORVALA_BENCH_DIR");
  std::string path = (base != nullptr && *base != '\0' ? std::string(base) : std::string(defaultBase)) + "/" +
                     std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) {
    std::fprintf(stderr, "cannot make %s: %s\n", path.c_str(), std::strerror(errno));
    return {};
  }
  return path;
}

// The multiplexer of options, served on 127.0.0.1 at a free port until Stop or destruction.
class LoadServer {
 public:
  // Null after printing why when the multiplexer or the listener is refused.
  static std::unique_ptr<LoadServer> Start(const cmd::server::commands::run::MuxOptions& options) {
    auto mux = cmd::server::commands::run::getMux(options);
    if (!mux) {
      std::fprintf(stderr, "%s\n", mux.error().Message().c_str());
      return nullptr;
    }
    auto server = std::unique_ptr<LoadServer>(new LoadServer);
    server->mux_ = std::move(*mux);
    server->http_ = std::make_unique<http::Server>(server->mux_->router.AsHandler());
    auto port = server->http_->Listen("127.0.0.1", 0);
    if (!port) {
      std::fprintf(stderr, "%s\n", port.error().Message().c_str());
      return nullptr;
    }
    server->port_ = *port;
    return server;
  }
  ~LoadServer() { Stop(); }

  uint16_t port() const { return port_; }
  void Stop() {
    if (http_) http_->Shutdown(std::chrono::seconds(5));
    http_.reset();
    mux_.reset();
  }

 private:
  LoadServer() = default;
  std::unique_ptr<cmd::server::commands::run::Mux> mux_;
  std::unique_ptr<http::Server> http_;
  uint16_t port_ = 0;
};

// A POST of a JSON body to path (such as "/api/v1/write-events") with the bench token.
inline std::string Request(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + kToken +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// One keep-alive connection to a loopback port, reading answers with a length or chunked.
class Connection {
 public:
  explicit Connection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
  }
  // Ends a stream that would go on forever; its Receive returns.
  void Close() { ::shutdown(fd_, SHUT_RDWR); }

  // The status of the next answer (0 when the connection broke); its body goes to onLine, one call
  // per line of a chunked body, or once with the whole body of an answer with a length.
  template <class OnLine>
  int Receive(OnLine onLine) {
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
      onLine(std::string_view(buf_).substr(0, len));
      buf_.erase(0, len);
      return status;
    }
    std::string pending;
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return 0;
      }
      size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
      while (buf_.size() < lineEnd + 2 + size + 2) {
        if (!Fill()) return 0;
      }
      if (size == 0) {
        buf_.erase(0, lineEnd + 4);
        return status;
      }
      pending.append(buf_, lineEnd + 2, size);
      buf_.erase(0, lineEnd + 2 + size + 2);
      size_t from = 0;
      for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
        onLine(std::string_view(pending).substr(from, nl - from));
      }
      pending.erase(0, from);
    }
  }
  int Receive() {
    return Receive([](std::string_view) {});
  }

 private:
  bool Fill() {
    if (fd_ < 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// Latencies in one unit, for the percentiles of a run.
class Latencies {
 public:
  void Add(double value) { values_.push_back(value); }
  void Merge(const Latencies& other) { values_.insert(values_.end(), other.values_.begin(), other.values_.end()); }
  size_t size() const { return values_.size(); }
  // q in [0, 1]; 1 is the largest. 0 when there is none.
  double At(double q) {
    if (values_.empty()) return 0;
    Sort();
    return values_[static_cast<size_t>(q * static_cast<double>(values_.size() - 1))];
  }
  double Mean() const {
    double sum = 0;
    for (double v : values_) sum += v;
    return values_.empty() ? 0 : sum / static_cast<double>(values_.size());
  }

 private:
  void Sort() {
    if (!sorted_) std::sort(values_.begin(), values_.end());
    sorted_ = true;
  }
  std::vector<double> values_;
  bool sorted_ = false;
};

struct ClientsRun {
  double seconds = 0;       // from the first client's start to the last one's end
  uint64_t succeeded = 0;   // answers with status 200
  uint64_t failed = 0;      // the others, and connections that broke
  Latencies milliseconds;   // of the answers that succeeded, from send to the answer's end
};

// clients connections that each send next(client) and read its answer, one after another, for
// seconds; a client whose connection breaks stops.
template <class Next>
ClientsRun RunClients(uint16_t port, int clients, double seconds, Next next) {
  ClientsRun run;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> succeeded{0}, failed{0};
  std::mutex mu;
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Connection conn(port);
      Latencies mine;
      while (!stop.load(std::memory_order_relaxed)) {
        std::string request = next(c);
        auto sent = Clock::now();
        int status = conn.Send(request) ? conn.Receive() : 0;
        if (status != 200) {
          failed.fetch_add(1, std::memory_order_relaxed);
          if (status == 0) break;
          continue;
        }
        succeeded.fetch_add(1, std::memory_order_relaxed);
        mine.Add(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      }
      std::lock_guard lock(mu);
      run.milliseconds.Merge(mine);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.succeeded = succeeded.load();
  run.failed = failed.load();
  return run;
}

}  // namespace korvala::bench
