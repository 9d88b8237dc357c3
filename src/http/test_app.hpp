// A small application the platform's tests run real clients against: a route per behaviour, and a
// record of what the handlers saw. Header-only, for the tests alone.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "http/body_limit.hpp"
#include "http/errors.hpp"
#include "http/gzip.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/test_util.hpp"

namespace korvala::http::testing {

// Runs a live server on two loopback ports, one plain and one TLS, so that a test can aim a real
// client at it. The constructor makes a certificate, registers the routes and only then listens; a
// request picks a behaviour by its path, and some take sizes or delays from the query. What
// handlers learn reaches the test through one shared record: a handler changes it under a lock
// with Update, and the test sleeps in WaitFor until its condition holds. The signal also goes the
// other way, where /count waits for the test to open a gate.
constexpr int64_t kBodyLimit = 100 * 1024;
// 64 << 20 is 67108864 bytes, which /flood offers as 1024 blocks of 65536.
constexpr size_t kFloodBytes = 64 << 20;

struct Record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> flushes;
  bool waiting = false;  // /wait-cancel is waiting on its context
  std::optional<Error> cancelCause;
  // In these optionals, no value means the handler has not reported yet, while a stored but empty
  // Error means it finished without one. A test therefore waits for the optional to be set before
  // it looks at the error inside.
  std::optional<Error> bodyError;
  std::optional<Error> floodError;
  Clock::duration floodTook{};
  std::optional<Error> expiredError;
  Clock::duration expiredTook{};
  std::optional<Context> lastCtx;
  bool gateOpen = false;
  int concurrent = 0;
  int maxConcurrent = 0;
  int concurrentDone = 0;

  // The predicate runs with mu held, so it may read the fields directly but must not call Update
  // or WaitFor, which would lock mu again. The result is the predicate's last value: false means
  // the timeout passed with the condition still unmet.
  template <class F>
  bool WaitFor(F pred, Clock::duration timeout = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }
  // Changes made in one call become visible together, so a waiter never sees half of them. The
  // lock is released before the notification, so a woken waiter does not run straight into it.
  // notify_all is needed because waiters may have different predicates.
  void Update(const std::function<void(Record&)>& f) {
    {
      std::lock_guard lock(mu);
      f(*this);
    }
    cv.notify_all();
  }
};

// Reads until a read of 0 bytes marks the end. On failure it returns what had arrived so far and
// sets err; on success it leaves err untouched, so the caller must pass in an empty one.
inline std::string ReadAllBody(Request& r, Error& err) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = r.body->Read(buf);
    if (!n) {
      err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// The fallback covers only a missing or empty value: text that is no number goes through atoi and
// gives 0. The copy into a string supplies the terminating NUL that atoi needs and a string_view
// does not promise.
inline int QueryInt(const Request& r, std::string_view key, int fallback) {
  std::string_view v = r.Query(key);
  return v.empty() ? fallback : std::atoi(std::string(v).c_str());
}

class TestApp {
 public:
  explicit TestApp(ServerOptions options = DefaultOptions()) : certs_(MakeSelfSignedCert(dir_)) {
    // Routes go in before the server exists, so no request can arrive ahead of its route.
    Routes();
    server_ = std::make_unique<Server>(router_.AsHandler(), std::move(options));
    // Port 0 lets the kernel pick a free port, so several apps can run at once. The port really
    // bound comes back as the result.
    auto plain = server_->Listen("127.0.0.1", 0);
    auto tls = server_->ListenTLS("127.0.0.1", 0, TLSConfig{certs_.cert, certs_.key});
    if (!plain || !tls) throw std::runtime_error("cannot listen");
    plainPort = *plain;
    tlsPort = *tls;
  }

  static ServerOptions DefaultOptions() {
    ServerOptions o;
    o.ioThreads = 2;
    o.maxHeaderBytes = 16 * 1024;
    return o;
  }

  std::string Http(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(plainPort) + std::string(path);
  }
  // Uses the name localhost, which the certificate carries.
  std::string Https(std::string_view path) const {
    return "https://localhost:" + std::to_string(tlsPort) + std::string(path);
  }
  // curl reaches "localhost" at the test server whatever the resolver says.
  std::vector<std::string> Curl(std::initializer_list<std::string> args) const {
    // The fixed options come first and the caller's follow. --cacert makes curl accept the app's
    // own certificate with verification still switched on.
    std::vector<std::string> argv = {"curl",      "-sS",       "--cacert",
                                     certs_.cert, "--resolve", "localhost:" + std::to_string(tlsPort) + ":127.0.0.1"};
    argv.insert(argv.end(), args);
    return argv;
  }
  const CertFiles& Certs() const { return certs_; }
  const TempDir& Dir() const { return dir_; }
  Server& server() { return *server_; }

  Record rec;
  uint16_t plainPort = 0;
  uint16_t tlsPort = 0;

 private:
  // A pattern the router rejects throws out of the constructor, so the test stops there instead of
  // meeting a puzzling answer later.
  void Route(std::string_view pattern, Handler h) {
    if (Error err = router_.Handle(pattern, std::move(h))) throw std::runtime_error(err.Message());
  }

  void Routes() {
    Route("GET /hello", [](ResponseWriter& w, Request&) { (void)w.Write("hello\n"); });
    Route("GET /big", [](ResponseWriter& w, Request& r) {
      size_t n = static_cast<size_t>(QueryInt(r, "n", 0));
      std::string block(64 * 1024, 'x');
      // With n=100000 this writes 65536 bytes and then the remaining 34464. A failed write ends
      // the handler.
      for (size_t done = 0; done < n;) {
        size_t k = std::min(block.size(), n - done);
        if (!w.Write(std::string_view(block).substr(0, k))) return;
        done += k;
      }
    });
    Route("POST /echo", [](ResponseWriter& w, Request& r) {
      Error err;
      std::string body = ReadAllBody(r, err);
      if (err) return WriteError(w, 400, err.Message());
      (void)w.Write(body);
    });
    Route("POST /count", [this](ResponseWriter& w, Request& r) {
      // Holds the body unread until the test opens the gate. The result of the wait is ignored, so
      // after 60 s the body is read anyway.
      if (r.Query("gate") == "1") rec.WaitFor([&] { return rec.gateOpen; }, 60s);
      Error err;
      std::string body = ReadAllBody(r, err);
      if (err) return WriteError(w, 400, err.Message());
      (void)w.Write("count " + std::to_string(body.size()) + "\n");
    });
    Route("POST /limited", [](ResponseWriter& w, Request& r) {
      // The limit has to be in place before the first read. Going over it then shows up as a read
      // error, answered with 413, while other read errors give 500.
      LimitBody(r, kBodyLimit);
      Error err;
      std::string body = ReadAllBody(r, err);
      if (Is(err, ErrBodyTooLarge)) return WriteError(w, 413, err.Message());
      if (err) return WriteError(w, 500, err.Message());
      (void)w.Write("ok " + std::to_string(body.size()) + "\n");
    });
    Route("GET /stream", [this](ResponseWriter& w, Request& r) {
      int lines = QueryInt(r, "lines", 3);
      int interval = QueryInt(r, "interval", 1000);
      Flusher* f = w.AsFlusher();
      if (!f) return WriteError(w, 500, "flush not supported");
      w.Header().Set("Content-Type", "application/x-ndjson");
      for (int i = 0; i < lines; ++i) {
        // A true result means the context ended during the pause, so the stream stops early. The
        // pause comes before the write, so the first line too is one interval late.
        if (r.ctx.WaitUntil(Clock::now() + std::chrono::milliseconds(interval))) return;
        if (!w.Write("{\"line\":" + std::to_string(i) + "}\n")) return;
        // Noted before the flush, so the entry is there even if Flush then fails.
        rec.Update([](Record& s) { s.flushes.push_back(Clock::now()); });
        if (f->Flush()) return;
      }
    });
    Route("POST /stalled-body", [this](ResponseWriter& w, Request& r) {
      (void)w.AsDeadlineController()->SetReadDeadline(Clock::now() + 500ms);
      Error err;
      ReadAllBody(r, err);
      // Stored even when err is empty, so that a waiting test wakes in both cases.
      rec.Update([&](Record& s) { s.bodyError = err; });
      WriteError(w, err ? 408 : 200, err ? err.Message() : "read it all");
    });
    Route("GET /flood", [this](ResponseWriter& w, Request&) {
      auto start = Clock::now();
      (void)w.AsDeadlineController()->SetWriteDeadline(start + 1s);
      std::string block(64 * 1024, 'f');
      Error err;
      // Stops at the first failed write. The one second deadline covers the whole loop and is not
      // renewed per block.
      for (size_t done = 0; done < kFloodBytes && !err; done += block.size()) {
        auto n = w.Write(block);
        if (!n) err = n.error();
      }
      rec.Update([&](Record& s) {
        s.floodError = err;
        s.floodTook = Clock::now() - start;
      });
    });
    Route("GET /deadlines", [](ResponseWriter& w, Request&) {
      auto* d = w.AsDeadlineController();
      (void)d->SetReadDeadline(Clock::now() + 200ms);
      (void)d->SetWriteDeadline(Clock::now() + 200ms);
      (void)w.Write("deadline ok\n");
    });
    Route("GET /sleepy", [](ResponseWriter& w, Request& r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(QueryInt(r, "ms", 100)));
      (void)w.Write("slept\n");
    });
    Route("GET /wait-cancel", [this](ResponseWriter&, Request& r) {
      // Set before the wait begins, so a test can hold back its cancellation until the handler has
      // been reached.
      rec.Update([](Record& s) { s.waiting = true; });
      bool ended = r.ctx.WaitUntil(Clock::now() + 60s);
      // The placeholder error keeps a wait that ran its full 60 s apart from a real cancellation.
      rec.Update([&](Record& s) { s.cancelCause = ended ? r.ctx.Cause() : Error::New("not cancelled"); });
    });
    Route("GET /throw", [](ResponseWriter& w, Request&) {
      // Header and body are set before the throw but never flushed, in contrast to /throw-late,
      // which flushes first.
      w.Header().Set("X-Lost", "yes");
      (void)w.Write("never seen");
      throw std::runtime_error("boom");
    });
    Route("GET /throw-late", [](ResponseWriter& w, Request&) {
      (void)w.Write("partial");
      (void)w.AsFlusher()->Flush();
      throw std::runtime_error("boom after the header");
    });
    Route("POST /early", [](ResponseWriter& w, Request&) { WriteError(w, 401, "unauthorized"); });
    Route("GET /ctx", [this](ResponseWriter& w, Request& r) {
      // Keeps the context in the record, so the test can examine it after the handler has
      // returned.
      rec.Update([&](Record& s) { s.lastCtx = r.ctx; });
      (void)w.Write("ctx\n");
    });
    Route("GET /expired", [this](ResponseWriter& w, Request&) {
      (void)w.AsDeadlineController()->SetWriteDeadline(Clock::now() - 1s);
      auto start = Clock::now();
      auto n = w.Write("too late");
      rec.Update([&](Record& s) {
        // An empty Error records that the write went through, as opposed to a handler that never
        // ran.
        s.expiredError = n ? Error() : n.error();
        s.expiredTook = Clock::now() - start;
      });
    });
    Route("GET /concurrent", [this](ResponseWriter& w, Request&) {
      // Increment and maximum happen under one lock. Three overlapping requests count 1, 2, 3 and
      // leave the maximum at 3, even after all have left.
      rec.Update([](Record& s) { s.maxConcurrent = std::max(s.maxConcurrent, ++s.concurrent); });
      // Sleeps outside the lock; inside it, the handlers would run one by one and never overlap.
      std::this_thread::sleep_for(300ms);
      rec.Update([](Record& s) {
        --s.concurrent;
        ++s.concurrentDone;
      });
      (void)w.Write("c\n");
    });
    Route("GET /gzip", [](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Encoding", "gzip");
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      GzipResponseWriter gz(w);
      // Each line is 20 bytes and only ten differ, so 20000 bytes of very repetitive text go in.
      for (int i = 0; i < 1000; ++i) (void)gz.Write("compressible line " + std::to_string(i % 10) + "\n");
    });
  }

  // Declaration order matters: dir_ must exist before certs_ writes its files there. Destruction
  // runs backwards, so the server goes first, while router, files and record still exist.
  TempDir dir_;
  CertFiles certs_;
  Router router_;
  std::unique_ptr<Server> server_;
};

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body; in a
// helper it would leave only the helper.
#define KORVALA_REQUIRE_PROGRAM(name) \
  if (!::korvala::http::testing::HaveProgram(name)) GTEST_SKIP() << name << " is not installed (scripts/install-deps)"

}  // namespace korvala::http::testing
