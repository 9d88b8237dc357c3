// Load on the query front end over loopback, HTTP/1.1 keep-alive, through the real multiplexer and
// HTTP server:
//   - format-ostrel-query with a typical UI query, 1 and 16 clients: requests/s;
//   - generate-ostrel-query against a chat-completions stand-in that answers every call after
//     200 ms: the time per request, with a valid first answer and with one that needs the fix call.
// It prints figures and asserts nothing about time.
//
//   query_load_bench [--seconds=N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "aiadapter/openai/openai.hpp"
#include "aiadapter/openai/testing/standin.hpp"
#include "cmd/server/commands/run/mux.hpp"
#include "http/server.hpp"
#include "logging/logging.hpp"
#include "old/fsutils/fsutils.hpp"
#include "old/storage/filesystem_store.hpp"

using namespace korvala;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "bench-token";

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

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Request(std::string_view path, std::string_view body) {
  return "POST /api/v1" + std::string(path) + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + kToken +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// One keep-alive connection's answers: a Content-Length body whole, or a chunked body line by line.
class Connection {
 public:
  explicit Connection(uint16_t port) : fd_(Connect(port)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view bytes) { return SendAll(fd_, bytes); }
  // Ends a stream that would go on forever; its Receive returns.
  void Close() { ::shutdown(fd_, SHUT_RDWR); }

  // The status of the next answer; its body goes to onLine, one call per line (or the whole body
  // once for an answer with a length).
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

const std::string kWorkedExample =
    "from e in events where e.type == 'io.example.book-borrowed' and e.data.pages > 100 // long books\n"
    "order by e.time desc group by e.subject having count() > 2 skip 5 top 10 project into { subject: e.subject, "
    "total: count(), titles: unique(e.data.title) }";

void FormatLoad(uint16_t port, int clients, double seconds) {
  std::string body;
  json::Writer(body).BeginObject().Member("query", kWorkedExample).EndObject();
  const std::string request = Request("/format-ostrel-query", body);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> requests{0}, failures{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      Connection conn(port);
      while (!stop.load(std::memory_order_relaxed)) {
        if (!conn.Send(request)) break;
        int status = conn.Receive([](std::string_view) {});
        (status == 200 ? requests : failures).fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("format-ostrel-query   %2d clients: %8.0f requests/s%s\n", clients,
              static_cast<double>(requests.load()) / took, failures ? "  (some requests failed)" : "");
}

void GenerateLoad(uint16_t port, aiadapter::openai::testing::StandIn& standIn, bool needsFix, int rounds) {
  standIn.SetAnswer([needsFix](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bool rating = req.body.find("\"OstrelPlausibility\"") != std::string::npos;
    bool fixing = req.body.find("Your previous query") != std::string::npos;
    std::string content = rating                 ? R"("{\"plausibility\": 0.9}")"
                          : (needsFix && !fixing) ? R"("{\"query\": \"FROM e IN\"}")"
                                                  : R"("{\"query\": \"FROM e IN events PROJECT INTO e\"}")";
    res.set_content(aiadapter::openai::testing::ChoiceAnswer(content), "application/json");
  });
  const std::string request = Request("/generate-ostrel-query", R"({"prompt":"all events","history":[]})");
  Connection conn(port);
  std::vector<double> ms;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (!conn.Send(request)) break;
    int status = conn.Receive([](std::string_view) {});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (status != 200) ++failures;
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  std::printf("generate-ostrel-query %s: %5.1f ms mean, %5.1f ms median, %5.1f ms max over %zu requests%s\n",
              needsFix ? "with the fix call   " : "valid first answer  ", ms.empty() ? 0 : sum / ms.size(),
              ms.empty() ? 0 : ms[ms.size() / 2], ms.empty() ? 0 : ms.back(), ms.size(),
              failures ? "  (some requests failed)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--seconds=")) seconds = std::atof(argv[i] + 10);
  }
  logging::SetSink([](std::string_view) {});
  std::string path = "/var/tmp/korvala-query-load-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a directory below /var/tmp\n");
    return 1;
  }
  aiadapter::openai::testing::StandIn standIn;
  auto adapter = aiadapter::openai::New({"bench", standIn.URL()}, "openai-gpt-4o");
  if (!adapter) {
    std::fprintf(stderr, "%s\n", adapter.error().Message().c_str());
    return 1;
  }
  Context signal = Context::WithCancel(Context::Background());
  auto store = old::storage::NewStore(signal, old::storage::Configuration{path});
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    return 1;
  }
  cmd::server::commands::run::MuxOptions options;
  options.signal = signal;
  options.apiToken = kToken;
  options.store = store->get();
  options.withUI = true;
  options.aiAdapter = adapter->get();
  auto mux = cmd::server::commands::run::getMux(options);
  if (!mux) {
    std::fprintf(stderr, "%s\n", mux.error().Message().c_str());
    return 1;
  }
  auto server = std::make_unique<http::Server>((*mux)->router.AsHandler());
  auto port = server->Listen("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().Message().c_str());
    return 1;
  }
  for (int clients : {1, 16}) FormatLoad(*port, clients, seconds);
  GenerateLoad(*port, standIn, false, 20);
  GenerateLoad(*port, standIn, true, 20);

  signal.Cancel();
  server->Shutdown(std::chrono::seconds(5));
  server.reset();
  mux->reset();
  store->reset();
  (void)old::fsutils::RemoveAll(path);
  return 0;
}
