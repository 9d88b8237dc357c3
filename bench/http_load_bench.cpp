// Load on the HTTP server over loopback: requests per second for a trivial JSON answer over
// HTTP/1.1 keep-alive with 1 and 64 connections, and the server's memory per idle connection (plain
// and TLS). The server runs in a child process so that the client's threads and buffers do not
// count towards its memory. With h2load (nghttp2-client) on the PATH it also measures HTTP/2.
//
//   http_load_bench [--seconds=N] [--idle=N]      (Google Benchmark flags are ignored)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "http/test_util.hpp"

using namespace korvala;
using Clock = std::chrono::steady_clock;

namespace {

// The blank line ends the request, which has no body. HTTP/1.1 keeps connections open by default,
// so the same bytes can be sent again and again on one connection.
constexpr std::string_view kRequest = "GET /json HTTP/1.1\r\nHost: bench\r\n\r\n";

// Returns a connected loopback socket that the caller must close, or -1 on failure.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // TCP_NODELAY turns off the batching of small writes, so a short request leaves at once and the
  // latency figures do not include that delay.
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

// Reads one response with a Content-Length body; buf keeps what follows it.
bool ReadResponse(int fd, std::string& buf) {
  // Each round first tries to complete a response from what is already buffered and only then
  // blocks in recv. The caller must pass the same buffer for the whole life of a connection.
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      // The name is matched in this exact case. A match beyond the end of the headers would lie in
      // the body, so it counts as a missing header.
      if (cl == std::string::npos || cl > end) return false;
      // 16 is the length of "Content-Length: ", so parsing starts at the first digit.
      size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      // The 4 covers the blank line's "\r\n\r\n". With headers ending at offset 100 and a 19-byte
      // body, the response is complete at 123 bytes.
      if (buf.size() >= end + 4 + len) {
        buf.erase(0, end + 4 + len);
        return true;
      }
    }
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero means that the peer closed the connection and a negative value is an error; either way
    // the response cannot be completed.
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

struct LoadResult {
  double requestsPerSecond;
  double meanLatencyUs;
};

// Each connection has its own thread, which sends a request only after the previous answer has
// arrived, so at most one request per connection is in flight.
LoadResult Load(uint16_t port, int connections, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      int fd = Connect(port);
      if (fd < 0) return;
      std::string buf;
      // Counted locally and added to the shared total once at the end, so that threads do not
      // contend for the atomic on every request.
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) break;
        if (!ReadResponse(fd, buf)) break;
        ++n;
      }
      total += n;
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  // A thread sees the flag only between requests. The elapsed time is taken after the joins, so it
  // covers the last answers that were counted.
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double rps = static_cast<double>(total.load()) / elapsed;
  // Latency is derived, not timed: with every connection always busy, it is the number of
  // connections divided by the rate. 64 connections at 32,000 requests/s give 2,000 us.
  return {rps, rps > 0 ? connections * 1e6 / rps : 0};
}

// Reads the resident size from Linux's /proc, where the VmRSS line is given in KiB, and returns -1
// if that line cannot be found.
long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Opens n connections that each complete one request and then stay idle; returns the server's
// growth in resident memory per connection, in bytes.
double IdleBytesPerConnection(pid_t server, uint16_t port, int n, SSL_CTX* tls) {
  std::vector<int> fds;
  std::vector<SSL*> ssls;
  // Lets the server settle before the baseline is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = RssKiB(server);
  for (int i = 0; i < n; ++i) {
    int fd = Connect(port);
    if (fd < 0) break;
    std::string buf;
    if (tls) {
      SSL* ssl = SSL_new(tls);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) break;
      SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size()));
      char chunk[4096];
      // Waits for a word of the JSON body rather than parsing the response, since ReadResponse
      // works on a plain socket and not on a TLS session.
      while (buf.find("hello") == std::string::npos) {
        int r = SSL_read(ssl, chunk, sizeof chunk);
        if (r <= 0) break;
        buf.append(chunk, static_cast<size_t>(r));
      }
      ssls.push_back(ssl);
    } else {
      ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
      ReadResponse(fd, buf);
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = RssKiB(server);
  // Divides by the connections really opened, so stopping early does not distort the figure.
  // Growth of 10,000 KiB over 2,000 connections gives 5,120 bytes each.
  double per = fds.empty() ? 0 : (after - before) * 1024.0 / static_cast<double>(fds.size());
  // The connections have to stay open until the second reading above. SSL_free does not close a
  // descriptor set with SSL_set_fd, so the sockets are closed separately.
  for (SSL* s : ssls) SSL_free(s);
  for (int fd : fds) ::close(fd);
  std::printf("  %5zu idle %-5s connections: server RSS %ld -> %ld KiB, %.1f KiB per connection\n", fds.size(),
              tls ? "TLS" : "plain", before, after, per / 1024);
  return per;
}

// One request body of the given size over one connection; returns MB/s.
double Upload(uint16_t port, size_t bytes) {
  int fd = Connect(port);
  if (fd < 0) return 0;
  std::string head = "POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
  // One block is sent repeatedly, so the client never holds the whole body in memory.
  std::string block(1 << 20, 'u');
  auto start = Clock::now();
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  for (size_t sent = 0; sent < bytes;) {
    // send may accept less than it was offered, so progress follows its return value. The minimum
    // keeps the last piece from running past the announced Content-Length.
    ssize_t n = ::send(fd, block.data(), std::min(block.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string buf;
  // The handler answers only after reading the body to its end, so the clock covers the server's
  // reading and not just the client's sending.
  bool ok = ReadResponse(fd, buf);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return ok ? static_cast<double>(bytes) / secs / 1e6 : 0;
}

void H2Load(uint16_t tlsPort, double seconds) {
  if (!http::testing::HaveProgram("h2load")) {
    std::printf("  (h2load not installed: no HTTP/2 figures)\n");
    return;
  }
  // The first pair has one request in flight, the second up to 64 x 10 = 640.
  for (auto [clients, streams] : {std::pair{1, 1}, std::pair{64, 10}}) {
    std::string cmd = "h2load -D " + std::to_string(static_cast<int>(seconds)) + " -c " + std::to_string(clients) +
                      " -m " + std::to_string(streams) + " https://127.0.0.1:" + std::to_string(tlsPort) +
                      "/json 2>/dev/null | grep -E '^finished in'";
    std::printf("  HTTP/2 over TLS, %2d connection(s) x %2d streams: ", clients, streams);
    // h2load's output goes straight to the same stdout, so the label must leave this process's
    // buffer first to appear before it.
    std::fflush(stdout);
    // The pipeline's status is that of grep, so without a result line only the label's line is
    // ended.
    if (std::system(cmd.c_str()) != 0) std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int idle = 2000;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) seconds = std::atof(argv[i] + 10);
    if (a.rfind("--idle=", 0) == 0) idle = std::atoi(argv[i] + 7);
  }
  http::PrepareProcess();
  http::testing::TempDir dir;
  auto certs = http::testing::MakeSelfSignedCert(dir);

  // The server listens on port 0 and gets whatever ports the system picks; this pipe carries them
  // from the child to the parent.
  int ports[2];
  if (::pipe(ports) != 0) return 1;
  // The fork comes before the server is created, because only the calling thread survives in a
  // child and the server's threads must run there.
  pid_t child = ::fork();
  if (child == 0) {
    http::ServerOptions options;
    if (const char* t = std::getenv("IO_THREADS")) options.ioThreads = std::atoi(t);
    http::Server server(
        [](http::ResponseWriter& w, http::Request& r) {
          if (r.method == "POST") {  // the upload: read and count
            // One buffer per handler thread, reused across requests, so allocating it does not
            // weigh on the upload figure.
            static thread_local std::string buf(256 * 1024, '\0');
            size_t total = 0;
            for (;;) {
              auto n = r.body->Read(buf);
              // Stops at an error as well as at the end of the body, so the answer is the number
              // of bytes read up to then.
              if (!n || *n == 0) break;
              total += *n;
            }
            (void)w.Write(std::to_string(total));
            return;
          }
          w.Header().Set("Content-Type", "application/json");
          (void)w.Write(R"({"message":"hello"})");
        },
        options);
    auto plain = server.Listen("127.0.0.1", 0);
    auto tls = server.ListenTLS("127.0.0.1", 0, http::TLSConfig{certs.cert, certs.key});
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    if (!plain || !tls) _exit(1);
    uint16_t p[2] = {*plain, *tls};
    if (::write(ports[1], p, sizeof p) != sizeof p) _exit(1);
    for (;;) ::pause();  // until the parent kills it
  }
  uint16_t p[2];
  // Blocks until the child has written both ports, which it does only once both listeners are up,
  // so the first connection cannot come too early.
  if (::read(ports[0], p, sizeof p) != sizeof p) return 1;
  std::printf("Memory per idle keep-alive connection (measured first, on a fresh heap)\n");
  IdleBytesPerConnection(child, p[0], idle, nullptr);
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  // A quarter of the plain count, 500 by default, as each connection also needs a full handshake.
  IdleBytesPerConnection(child, p[1], idle / 4, tls);
  SSL_CTX_free(tls);
  std::printf("HTTP/1.1 keep-alive, GET /json (19-byte JSON answer), %.0f s per run, %u cores\n", seconds,
              std::thread::hardware_concurrency());
  // The result is dropped; the run only brings the server to a steady state before the measured
  // ones.
  Load(p[0], 1, 0.5);  // warm-up
  for (int connections : {1, 64}) {
    LoadResult r = Load(p[0], connections, seconds);
    std::printf("  %2d connection(s): %9.0f requests/s, mean latency %7.1f us\n", connections, r.requestsPerSecond,
                r.meanLatencyUs);
  }
  H2Load(p[1], seconds);
  std::printf("A 1 GiB request body over HTTP/1.1, read by the handler: %.0f MB/s\n", Upload(p[0], size_t{1} << 30));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}
