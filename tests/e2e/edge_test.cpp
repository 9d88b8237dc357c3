// The server against clients that are idle, slow or too many, as the real binary meets them. The
// platform's bounds are shortened through KORVALA_TEST_HTTP_LIMITS.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>

#include "harness.hpp"
#include "http/test_util.hpp"

namespace korvala::e2e {
namespace {

using http::testing::RawClient;

const std::string kToken = "e2e-edge-token";

// Without a certificate tlsPort stays 0 and https stays empty, so only tests that pass one to
// Start may use them.
struct Running {
  std::unique_ptr<Server> server;
  uint16_t port = 0, tlsPort = 0;
  std::string http, https;
};

// HTTP always, HTTPS when tls is given; limits as the variable takes them.
Running Start(const std::string& limits, const Certificate* tls = nullptr) {
  Running r;
  r.port = static_cast<uint16_t>(FreePort());
  r.http = "http://127.0.0.1:" + std::to_string(r.port);
  std::vector<std::string> args{"run", "--api-token=" + kToken, "--data-directory-temporary", "--http-enabled",
                                "--http-port=" + std::to_string(r.port)};
  if (tls) {
    r.tlsPort = static_cast<uint16_t>(FreePort());
    r.https = "https://localhost:" + std::to_string(r.tlsPort);
    args.insert(args.end(), {"--https-port=" + std::to_string(r.tlsPort), "--https-certificate-file=" + tls->cert,
                             "--https-private-key-file=" + tls->key});
  } else {
    args.push_back("--https-enabled=false");
  }
  ::setenv("KORVALA_TEST_HTTP_LIMITS", limits.c_str(), 1);
  // The limits are in this process's environment only while the server is started, so the curl
  // runs and later servers do not inherit them.
  r.server = std::make_unique<Server>(args);
  ::unsetenv("KORVALA_TEST_HTTP_LIMITS");
  // Waits for a 200, not just any status, for up to 200 rounds. Only HTTP is probed, also when
  // HTTPS is on. The probes open connections of their own, which matters to a test with a low
  // connection cap.
  for (int i = 0; i < 200; ++i) {
    if (Curl("GET", r.http + "/api/v1/ping").status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  return r;
}

// A complete request without a Connection header, so under HTTP/1.1 the connection stays open
// after the answer.
std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// Open descriptors of a process.
int OpenFiles(pid_t pid) {
  // Counts the entries of the process's /proc fd directory, without "." and "..". The result is -1
  // when the directory cannot be opened, for instance because the process is gone.
  int n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Each case has a time window: the lower end shows that the server did not hang up early, the
// upper end that the bound took effect at all.
TEST(Edge, IdleAndDribblingClientsAreClosedAtTheirBoundsAndTheServerGoesOn) {
  TempDir dir;
  Certificate cert = MakeCertificate(dir);
  Running r = Start("headMs=800,idleMs=3000,handshakeMs=800", &cert);
  struct Case {
    std::string name;
    uint16_t port;
    std::function<void(RawClient&)> act;
    Clock::duration atLeast, atMost;
  };
  const std::string ping = Get("/api/v1/ping");
  // The silent socket falls under the idle bound of 3000 ms, not the head bound of 800 ms, because
  // the head's clock starts at the first byte; hence its window of 2500 ms to 9 s. The lambdas
  // hold ping by reference, so it must outlive this list.
  std::vector<Case> cases = {
      {"a socket that never sends a byte", r.port, [](RawClient&) {}, 2500ms, 9s},
      {"a keep-alive socket after its answer", r.port,
       [&](RawClient& c) {
         ASSERT_TRUE(c.Send(ping));
         ASSERT_TRUE(c.ReadResponse());
       },
       2500ms, 9s},
      // A byte every 150 ms: the head would take 6 s; its bound is 800 ms from the first byte.
      {"a head a byte at a time", r.port,
       [&](RawClient& c) {
         // The last byte is never sent, so the request stays incomplete however long the loop
         // runs.
         for (size_t i = 0; i < ping.size() - 1 && c.Send(ping.substr(i, 1)); ++i) {
           std::this_thread::sleep_for(150ms);
           pollfd p{c.Fd(), POLLIN, 0};
           // Something to read means that the server has answered or closed, so there is no point
           // in sending more.
           if (::poll(&p, 1, 0) > 0) break;
         }
       },
       600ms, 2500ms},
      {"a TLS client that never says hello", r.tlsPort, [](RawClient&) {}, 600ms, 2500ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(tc.port);
    ASSERT_TRUE(c.Connected());
    auto start = Clock::now();
    tc.act(c);
    // The wait is longer than the largest atMost, so a late close is still measured and reported
    // with its time.
    EXPECT_TRUE(c.ClosedByPeer(15s));
    auto took = Clock::now() - start;
    EXPECT_GE(took, tc.atLeast) << "closed too early";
    EXPECT_LE(took, tc.atMost);
  }
  EXPECT_EQ(Curl("GET", r.http + "/api/v1/ping").status, 200);
  EXPECT_EQ(Curl("GET", r.https + "/api/v1/ping", {}, "", {"--http2", "-k"}).status, 200);
}

TEST(Edge, AStalledBodyHoldsItsHandlerThreadOnlyUntilTheBodyBound) {
  // Four handler threads, all taken by read-events requests whose bodies stall after 10 bytes.
  Running r = Start("bodyMs=2000,handlerThreads=4");
  // The head promises 100 bytes of body but only the 10 of {"subject" follow, so the handler is
  // left waiting for the other 90.
  std::string head = "POST /api/v1/read-events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                     "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"subject\"";
  std::vector<std::unique_ptr<RawClient>> stalled;
  auto start = Clock::now();
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<RawClient>(r.port));
    ASSERT_TRUE(stalled.back()->Send(head));
  }
  // Long enough for the four requests to reach their handlers, and well short of the 2000 ms after
  // which the threads come free again.
  std::this_thread::sleep_for(300ms);
  auto busy = Curl("GET", r.http + "/api/v1/ping");
  EXPECT_EQ(busy.status, 503) << "no thread is free: the request is refused, not queued or given a new thread";
  for (auto& c : stalled) {
    auto answer = c->ReadResponse(false, 15s);
    ASSERT_TRUE(answer) << "the stalled request is answered";
    EXPECT_GE(answer->status, 400);
    EXPECT_TRUE(c->ClosedByPeer(5s)) << "and its connection does not wait for the rest of the body";
  }
  // The clock started before the first request was sent, so an end before 1500 ms would mean that
  // the stalled bodies were given up ahead of their 2000 ms bound.
  EXPECT_GE(Clock::now() - start, 1500ms);
  EXPECT_EQ(Curl("GET", r.http + "/api/v1/ping").status, 200);
}

TEST(Edge, AtTheConnectionCapNewConnectionsAreRefusedWhileExistingClientsKeepWorking) {
  Running r = Start("connections=6");
  // The start-up probes' connections may not be gone yet: a client retries until served.
  auto connect = [&] {
    for (int i = 0; i < 100; ++i) {
      auto c = std::make_unique<RawClient>(r.port);
      if (c->Send(Get("/api/v1/ping")) && c->ReadResponse(false, 2s)) return c;
      std::this_thread::sleep_for(20ms);
    }
    return std::unique_ptr<RawClient>();
  };
  // The clients are kept here because each open connection holds one of the six places.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back()) << "client " << i;
  }
  for (int i = 0; i < 3; ++i) {
    RawClient extra(r.port);
    ASSERT_TRUE(extra.Connected()) << "the kernel accepts; the server closes";
    EXPECT_TRUE(extra.ClosedByPeer(5s));
    // This client sent no request, so the 503 is what the server writes on its own before it
    // closes.
    EXPECT_TRUE(extra.Pending().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << extra.Pending();
  }
  EXPECT_EQ(Curl("GET", r.http + "/api/v1/ping").status, 503) << "curl cannot get through either";
  for (auto& c : clients) {
    ASSERT_TRUE(c->Send(Get("/api/v1/ping")));
    auto answer = c->ReadResponse(false, 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  // A client that leaves makes room for the next.
  clients.pop_back();
  // connect retries, which gives the server time to notice that the last client has left.
  EXPECT_TRUE(connect());
}

TEST(Edge, ABurstOfTenThousandConnectionAttemptsLeavesTheServerAnsweringAndHoldingNothing) {
  Running r = Start("");
  ASSERT_EQ(Curl("GET", r.http + "/api/v1/ping").status, 200);
  // Taken before the burst as the baseline for the leak check at the end.
  int before = OpenFiles(r.server->Pid());
  ASSERT_GT(before, 0);
  // 8 threads with 1250 attempts each make the 10000.
  constexpr int kThreads = 8, kEach = 1250;
  std::atomic<int> connected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The client lives for one round of the loop, so its socket is closed before the next
        // attempt.
        RawClient c(r.port);
        if (!c.Connected()) continue;
        ++connected;
        // Every third sends half a head, every third garbage; the rest leave at once.
        if (i % 3 == 1) c.Send("GET /api/v1/ping HTTP/1.1\r\nHo");
        // The length is given because the text holds a zero byte: without it the string would end
        // after 3 bytes instead of 14.
        if (i % 3 == 2) c.Send(std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14));
        (void)t;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Some attempts may fail under this load, but more than 9000 of the 10000 must connect, or the
  // burst would prove little.
  EXPECT_GT(connected.load(), kThreads * kEach * 9 / 10);
  auto start = Clock::now();
  auto ping = Curl("GET", r.http + "/api/v1/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_LT(Clock::now() - start, 5s);
  // Every one of those connections is closed on the server's side too.
  int after = -1;
  // The server may still be closing connections when the clients are done, so the count gets about
  // 10 s to fall back to within 2 of the baseline.
  for (int i = 0; i < 200; ++i) {
    after = OpenFiles(r.server->Pid());
    if (after <= before + 2) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(after, before + 2) << "before " << before;
  r.server->Signal(SIGINT);
  EXPECT_EQ(r.server->Wait(), 0);
}

}  // namespace
}  // namespace korvala::e2e
