// The server's own bounds on clients that are slow, idle or too many: the wait for a request and
// for its head, the TLS handshake, a body nobody set a deadline for, an idle HTTP/2 connection,
// and the handler threads. The bounds are shortened; the margins are wide, since the tests share
// a loaded machine: each checks that a bound holds and that it is not cut short.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "http/errors.hpp"
#include "http/h2_test_client.hpp"
#include "http/server.hpp"
#include "http/test_util.hpp"

namespace korvala::http::testing {
namespace {

std::string Get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// One server on plain TCP and TLS; /hello answers, /read reads the body (with the read deadline
// of ?deadlineMs when given) and answers what the read ended with; /block waits for Release().
class Bounded {
 public:
  explicit Bounded(ServerOptions options) : certs_(MakeSelfSignedCert(dir_)) {
    options.ioThreads = 2;
    server_ = std::make_unique<Server>(
        [this](ResponseWriter& w, Request& r) {
          if (r.path == "/block") {
            std::unique_lock lock(mu_);
            ++blocked_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_; });
            (void)w.Write("released\n");
            return;
          }
          if (r.path == "/big" || r.path == "/small") {
            // /big: 8 MiB in pieces, which wait for the client; /small: 20 KiB, handed over at the end.
            size_t pieces = r.path == "/big" ? 128 : 1, size = r.path == "/big" ? 65536 : 20 * 1024;
            const std::string piece(size, 'x');
            auto start = Clock::now();
            Error err;
            for (size_t i = 0; i < pieces && !err; ++i) {
              if (auto wrote = w.Write(piece); !wrote) err = wrote.error();
            }
            std::lock_guard lock(mu_);
            writeError_ = err;
            writeTook_ = Clock::now() - start;
            ++written_;
            cv_.notify_all();
            return;
          }
          if (r.path == "/read") {
            std::string_view ms = r.Query("deadlineMs");
            if (!ms.empty()) {
              w.AsDeadlineController()->SetReadDeadline(Clock::now() +
                                                         std::chrono::milliseconds(std::atoi(std::string(ms).c_str())));
            }
            auto start = Clock::now();
            std::string body;
            char buf[4096];
            Error err;
            for (;;) {
              auto n = r.body->Read(buf);
              if (!n) {
                err = n.error();
                break;
              }
              if (*n == 0) break;
              body.append(buf, *n);
            }
            {
              std::lock_guard lock(mu_);
              readError_ = err;
              readTook_ = Clock::now() - start;
            }
            (void)w.Write(err ? "failed\n" : "read " + std::to_string(body.size()) + "\n");
            return;
          }
          (void)w.Write("hello\n");
        },
        std::move(options));
    plainPort = *server_->Listen("127.0.0.1", 0);
    tlsPort = *server_->ListenTLS("127.0.0.1", 0, TLSConfig{certs_.cert, certs_.key});
  }
  ~Bounded() {
    Release();
    server_->Shutdown(5s);
  }

  bool WaitBlocked(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return blocked_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits for the n-th answer of /big or /small to end its writes; their error and time.
  std::optional<std::pair<Error, Clock::duration>> WrittenAnswer(int n, Clock::duration timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return written_ >= n; })) return std::nullopt;
    return std::make_pair(writeError_, writeTook_);
  }
  std::pair<Error, Clock::duration> LastRead() {
    std::lock_guard lock(mu_);
    return {readError_, readTook_};
  }
  Server& server() { return *server_; }

  uint16_t plainPort = 0, tlsPort = 0;

 private:
  TempDir dir_;
  CertFiles certs_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  bool released_ = false;
  Error readError_;
  Clock::duration readTook_{};
  int written_ = 0;
  Error writeError_;
  Clock::duration writeTook_{};
};

ServerOptions Short() {
  ServerOptions o;
  o.headTimeout = 600ms;
  o.idleTimeout = 3s;
  o.handshakeTimeout = 600ms;
  o.bodyTimeout = 600ms;
  o.writeTimeout = 600ms;
  return o;
}

// How long until the server closes a client that does what act says, and whether it answered.
struct Closed {
  bool closed = false;
  Clock::duration after{};
  std::string received;
};
template <class Act>
Closed WatchClose(RawClient& c, Act act, Clock::duration timeout = 10s) {
  auto start = Clock::now();
  act(c);
  Closed r;
  r.closed = c.ClosedByPeer(timeout - (Clock::now() - start));
  r.after = Clock::now() - start;
  r.received = c.Pending();
  return r;
}

TEST(ServerLimitsTest, IdleConnectionsAndDribbledHeadsAreClosedAtTheirBounds) {
  Bounded b(Short());
  const std::string head = Get("/hello");
  struct Case {
    std::string name;
    std::function<void(RawClient&)> act;
    Clock::duration atLeast, atMost;
    bool answered;  // "hello" came before the close
  };
  std::vector<Case> cases = {
      {"a connection that never sends a byte", [](RawClient&) {}, 2500ms, 8s, false},
      {"a keep-alive connection after its answer",
       [&](RawClient& c) {
         ASSERT_TRUE(c.Send(head));
         ASSERT_TRUE(c.ReadUntil("hello\n"));
       },
       2500ms, 8s, true},
      // 30 bytes, one every 100 ms: the head would take 3 s; it is cut at 600 ms from its first byte.
      {"a head sent a byte at a time",
       [&](RawClient& c) {
         for (size_t i = 0; i < 30 && c.Send(head.substr(i, 1)); ++i) {
           std::this_thread::sleep_for(100ms);
           pollfd p{c.Fd(), POLLIN, 0};
           if (::poll(&p, 1, 0) > 0) break;  // closed already
         }
       },
       400ms, 2s, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(b.plainPort);
    ASSERT_TRUE(c.Connected());
    Closed r = WatchClose(c, tc.act);
    EXPECT_TRUE(r.closed);
    EXPECT_GE(r.after, tc.atLeast) << "closed too early";
    EXPECT_LE(r.after, tc.atMost);
    EXPECT_EQ(r.received.find("hello\n") != std::string::npos, tc.answered) << r.received;
  }

  // Idle time is not head time: a request that comes after 1.5 s of silence (more than the head's
  // bound, less than the idle one) and then whole is answered.
  RawClient late(b.plainPort);
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(late.Send(head));
  auto answer = late.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "hello\n");
}

TEST(ServerLimitsTest, TlsHandshakeIsBounded) {
  ServerOptions o = Short();
  o.idleTimeout = 30s;  // only the handshake's bound can close it
  Bounded b(o);
  RawClient silent(b.tlsPort);
  ASSERT_TRUE(silent.Connected());
  Closed r = WatchClose(silent, [](RawClient&) {});
  EXPECT_TRUE(r.closed);
  EXPECT_GE(r.after, 400ms);
  EXPECT_LE(r.after, 4s);
  // A client that completes its handshake is served.
  H2Client h2(b.tlsPort);
  ASSERT_TRUE(h2.Ok());
  int32_t id = h2.Submit("GET", "/hello");
  ASSERT_TRUE(h2.RunUntil([&] { return h2.streams[id].closed; }));
  EXPECT_EQ(h2.streams[id].body, "hello\n");
}

TEST(ServerLimitsTest, ABodyWithoutAHandlerDeadlineFailsAfterItStallsNotWhileItFlows) {
  Bounded b(Short());
  auto post = [](std::string_view path, size_t length) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  {
    // 12 bytes, one every 200 ms: 2.4 s in all, but never 600 ms without a byte.
    RawClient c(b.plainPort);
    ASSERT_TRUE(c.Send(post("/read", 12)));
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(200ms);
      ASSERT_TRUE(c.Send("b"));
    }
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "read 12\n");
    EXPECT_FALSE(b.LastRead().first);
  }
  {
    // 10 of 100 bytes, then nothing: the read fails once the body has stalled for its bound, and
    // the connection does not wait on for the rest.
    RawClient c(b.plainPort);
    ASSERT_TRUE(c.Send(post("/read", 100) + std::string(10, 'b')));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "failed\n");
    auto [err, took] = b.LastRead();
    EXPECT_TRUE(Is(err, ErrTimeout)) << err.Message();
    EXPECT_GE(took, 500ms);
    EXPECT_LE(took, 4s);
    EXPECT_TRUE(c.ClosedByPeer(5s));
  }
  {
    // The handler's own deadline governs, even when it is later than the platform's bound.
    RawClient c(b.plainPort);
    ASSERT_TRUE(c.Send(post("/read?deadlineMs=2000", 100) + "b"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    auto [err, took] = b.LastRead();
    EXPECT_TRUE(Is(err, ErrTimeout)) << err.Message();
    EXPECT_GE(took, 1800ms);
  }
  {
    // The same over HTTP/2: a stream whose body stalls.
    H2Client h2(b.tlsPort);
    ASSERT_TRUE(h2.Ok());
    int32_t id = h2.Submit("POST", "/read", "first bytes", true);
    ASSERT_TRUE(h2.RunUntil([&] { return h2.streams[id].closed; }));
    EXPECT_EQ(h2.streams[id].body, "failed\n");
    EXPECT_TRUE(Is(b.LastRead().first, ErrTimeout));
  }
}

// Only the write bound can close a connection within these tests.
ServerOptions WriteBound() {
  ServerOptions o = Short();
  o.idleTimeout = 60s;
  return o;
}

TEST(ServerLimitsTest, AnAnswerWithoutAHandlerDeadlineFailsOnceTheClientStopsReadingNotWhileItReads) {
  Bounded b(WriteBound());
  {
    // A client that reads at its own pace gets all 8 MiB, in far more time than the bound.
    RawClient c(b.plainPort, 16 * 1024);
    ASSERT_TRUE(c.Send(Get("/big")));
    std::this_thread::sleep_for(200ms);  // a pause within the bound: no failure
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), size_t{8} << 20);
    auto written = b.WrittenAnswer(1, 10s);
    ASSERT_TRUE(written);
    EXPECT_FALSE(written->first) << written->first.Message();
  }
  {
    // One that reads nothing: the handler's write fails at the bound (its own, or the connection's
    // closing under it, whichever comes first) and the connection closes.
    RawClient c(b.plainPort, 16 * 1024);
    ASSERT_TRUE(c.Send(Get("/big")));
    auto written = b.WrittenAnswer(2, 10s);
    ASSERT_TRUE(written);
    EXPECT_TRUE(Is(written->first, ErrTimeout) || Is(written->first, ErrClosed)) << written->first.Message();
    EXPECT_GE(written->second, 500ms);
    EXPECT_TRUE(c.ClosedByPeer(10s));
  }
}

TEST(ServerLimitsTest, AConnectionWhoseClientStopsReadingClosesWithoutAHandlerWaitingOnIt) {
  // Small answers that leave their handlers at once, pipelined until the socket is full: the
  // connection's own write stalls.
  Bounded b(WriteBound());
  RawClient c(b.plainPort, 16 * 1024);
  std::string many;
  for (int i = 0; i < 400; ++i) many += Get("/small");
  ASSERT_GT(c.SendSome(many), 0u);
  std::this_thread::sleep_for(3s);  // reading nothing all along
  EXPECT_TRUE(c.ClosedByPeer(10s));
}

TEST(ServerLimitsTest, AnHttp2StreamWhoseWindowNeverOpensIsResetAtTheWriteBound) {
  Bounded b(WriteBound());
  H2Client h2(b.tlsPort, 0);
  ASSERT_TRUE(h2.Ok());
  int32_t id = h2.Submit("GET", "/small", "", true);
  ASSERT_TRUE(h2.RunUntil([&] { return h2.streams[id].closed; }, 10s));
  EXPECT_TRUE(h2.streams[id].body.empty());
}

TEST(ServerLimitsTest, AnHttp2ConnectionWithoutStreamsGetsGoawayAndCloses) {
  ServerOptions o = Short();
  o.bodyTimeout = Clock::duration::zero();  // a stalled body holds its stream open
  Bounded b(o);
  H2Client c(b.tlsPort);
  ASSERT_TRUE(c.Ok());
  // An open stream keeps its connection past the idle bound.
  int32_t stalled = c.Submit("POST", "/read", "x", true);
  EXPECT_FALSE(c.RunUntil([&] { return c.ended || c.goaway || c.streams[stalled].closed; }, 4500ms));
  // Once the last stream is gone, the idle bound runs from then.
  c.Reset(stalled);
  ASSERT_TRUE(c.RunUntil([&] { return c.streams[stalled].closed; }));
  auto start = Clock::now();
  EXPECT_TRUE(c.RunUntil([&] { return c.ended; }, 10s));
  EXPECT_GE(Clock::now() - start, 2500ms);
  EXPECT_TRUE(c.goaway) << "GOAWAY comes before the close";
  EXPECT_EQ(c.goawayCode, uint32_t{NGHTTP2_NO_ERROR});
}

TEST(ServerLimitsTest, HandlerThreadsAreBoundedAndBeyondTheBoundRequestsAreRefused) {
  ServerOptions o;
  o.handlerThreads.maxThreads = 2;
  Bounded b(o);
  RawClient first(b.plainPort), second(b.plainPort);
  ASSERT_TRUE(first.Send(Get("/block")));
  ASSERT_TRUE(second.Send(Get("/block")));
  ASSERT_TRUE(b.WaitBlocked(2));

  RawClient third(b.plainPort);
  ASSERT_TRUE(third.Send(Get("/hello")));
  auto refused = third.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(third.ClosedByPeer(5s));

  H2Client h2(b.tlsPort);
  ASSERT_TRUE(h2.Ok());
  int32_t id = h2.Submit("GET", "/hello");
  ASSERT_TRUE(h2.RunUntil([&] { return h2.streams[id].closed; }));
  EXPECT_EQ(h2.streams[id].closeCode, uint32_t{NGHTTP2_REFUSED_STREAM});
  EXPECT_EQ(h2.streams[id].status, 0);
  EXPECT_LE(b.server().HandlerThreads(), 2u);

  // Once the threads are free again, the same connection is served.
  b.Release();
  ASSERT_TRUE(first.ReadUntil("released\n"));
  ASSERT_TRUE(second.ReadUntil("released\n"));
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    int32_t again = h2.Submit("GET", "/hello");
    ASSERT_TRUE(h2.RunUntil([&] { return h2.streams[again].closed; }));
    served = h2.streams[again].body == "hello\n";
    if (!served) std::this_thread::sleep_for(20ms);  // the ended handlers' threads come back
  }
  EXPECT_TRUE(served);
}

TEST(ServerLimitsTest, ConnectionsBeyondTheCapAreClosedAtOnceAndTheirSlotsComeBack) {
  ServerOptions o;
  o.maxConnections = 3;
  Bounded b(o);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(b.plainPort));
    ASSERT_TRUE(held.back()->Send(Get("/hello")));
    ASSERT_TRUE(held.back()->ReadResponse());
  }
  RawClient plain(b.plainPort);
  EXPECT_TRUE(plain.ClosedByPeer(5s));
  EXPECT_TRUE(plain.Pending().starts_with("HTTP/1.1 503 ")) << plain.Pending();
  RawClient tls(b.tlsPort);
  EXPECT_TRUE(tls.ClosedByPeer(5s));
  EXPECT_EQ(tls.Pending(), "");
  // The connections inside the cap go on working.
  for (auto& c : held) {
    ASSERT_TRUE(c->Send(Get("/hello")));
    auto r = c->ReadResponse(false, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello\n");
  }
  // A closed connection gives its slot back, also one closed by the client.
  held.pop_back();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    RawClient next(b.plainPort);
    served = next.Send(Get("/hello")) && next.ReadUntil("hello\n", 2s);
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace korvala::http::testing
