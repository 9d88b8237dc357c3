// The server over HTTP/1.1, plain and TLS, against curl and a raw socket.
#include "http/server.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/detail/core.hpp"
#include "http/test_app.hpp"
#include "logging/logging.hpp"
#include "old/netutils/httputils/timeout.hpp"

namespace korvala::http::testing {
namespace {

// GoogleTest builds a new fixture for each TEST_F, so no test sees the connections or recorded
// state of another. A test drives the app's server with raw bytes or with curl, then checks the
// answer and, where the client can't see enough, what the handlers left in app.rec. Handlers run
// on other threads, so a test first waits with rec.WaitFor or for the end of the answer, and then
// holds rec.mu while it reads the record.
class ServerTest : public ::testing::Test {
 protected:
  TestApp app;
};

// The path goes in as given, so it may carry a query or a deliberate "..". The request ends in its
// blank line and asks for no close, so several can be joined into one send on a connection that
// stays open.
std::string Get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n"; }

TEST_F(ServerTest, CurlOverPlainAndTls) {
  KORVALA_REQUIRE_PROGRAM("curl");
  for (const std::string& url : {app.Http("/hello"), app.Https("/hello")}) {
    SCOPED_TRACE(url);
    auto run = RunProgram(app.Curl({"--http1.1", "-w", "%{http_code} %{http_version}", url}));
    EXPECT_EQ(run.status, 0);
    // curl prints the body and then the -w text, so the expected output is "hello\n" followed by
    // "200 1.1". The version also shows that the TLS pass really spoke HTTP/1.1 and did not move
    // to h2.
    EXPECT_EQ(run.out, "hello\n200 1.1");
  }
  // The router's answers, as a client sees them.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The status follows the body without a separator: "404 page not found\n" and then "404". curl
  // would resolve "/a/../" itself without --path-as-is, and the server's redirect would go
  // untested; with -L curl follows that redirect and ends at the 200.
  for (const Case& c : std::vector<Case>{
           {{app.Http("/nothing")}, "404 page not found\n404"},
           {{"-X", "DELETE", app.Http("/hello")}, "Method Not Allowed\n405"},
           {{"--path-as-is", app.Http("/a/../hello?x=1")}, "<a href=\"/hello?x=1\">Moved Permanently</a>.\n\n301"},
           {{"--path-as-is", "-L", app.Http("/a/../hello")}, "hello\n200"},
       }) {
    std::vector<std::string> argv = app.Curl({"-w", "%{http_code}"});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = RunProgram(argv);
    EXPECT_EQ(run.out, c.out) << c.args.back();
  }
  // With -I curl prints the header and expects no body, while -X replaces the HEAD it would send
  // by DELETE. That brings the 405's Allow field into the output.
  auto head = RunProgram(app.Curl({"-sI", "-X", "DELETE", app.Http("/hello")}));
  EXPECT_NE(head.out.find("Allow: GET, HEAD"), std::string::npos) << head.out;
}

TEST_F(ServerTest, SmallAnswersHaveALengthStreamedOnesAreChunked) {
  // All the requests of this test share one connection, so an answer framed a byte too long or too
  // short would also spoil the one after it.
  RawClient c(app.plainPort);
  ASSERT_TRUE(c.Send(Get("/hello")));
  auto small = c.ReadResponse();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Field("Content-Length"), "6");
  EXPECT_EQ(small->Field("Transfer-Encoding"), "");
  EXPECT_EQ(small->Field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(small->Field("Date"), "");
  EXPECT_EQ(small->body, "hello\n");

  ASSERT_TRUE(c.Send(Get("/big?n=1000000")));
  auto big = c.ReadResponse();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Field("Transfer-Encoding"), "chunked");
  EXPECT_EQ(big->Field("Content-Length"), "");
  EXPECT_EQ(big->body.size(), 1000000u);

  ASSERT_TRUE(c.Send(Get("/stream?lines=2&interval=0")));
  auto streamed = c.ReadResponse();
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->Field("Transfer-Encoding"), "chunked");
  EXPECT_EQ(streamed->Field("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(streamed->body, "{\"line\":0}\n{\"line\":1}\n");

  // HEAD: the GET route answers, with the length its body would have and without the body.
  ASSERT_TRUE(c.Send("HEAD /hello HTTP/1.1\r\nHost: test\r\n\r\n"));
  // This answer announces 6 bytes and sends none. A reader that went by Content-Length alone would
  // wait here for a body that never comes.
  auto head = c.ReadResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Field("Content-Length"), "6");
  ASSERT_TRUE(c.Send(Get("/hello")));  // no stray body bytes precede the next answer
  auto after = c.ReadResponse();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hello\n");
}

TEST_F(ServerTest, PipelinedRequestsAndHttp10) {
  RawClient c(app.plainPort);
  // All three requests leave in one send. The POST's three bytes end exactly where the last GET
  // begins, so the answers come out right, and in request order, if the server takes neither more
  // nor less than Content-Length says.
  ASSERT_TRUE(c.Send(Get("/hello") + "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + Get("/ctx")));
  for (std::string want : {"hello\n", "abc", "ctx\n"}) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
  }

  RawClient old(app.plainPort);
  // HTTP/1.0 closes after the answer unless the client asks otherwise, and it needs no Host field;
  // the same request without Host in HTTP/1.1 is a 400.
  ASSERT_TRUE(old.Send("GET /hello HTTP/1.0\r\n\r\n"));
  auto r = old.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello\n");
  EXPECT_TRUE(old.ClosedByPeer());

  RawClient kept(app.plainPort);
  ASSERT_TRUE(kept.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = kept.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Field("Connection"), "keep-alive");
  ASSERT_TRUE(kept.Send("GET /big?n=100000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  // Too big to be held back for a length: HTTP/1.0 has no chunks, so the end is the connection's.
  r = kept.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 100000u);
  EXPECT_EQ(r->Field("Connection"), "close");
}

TEST_F(ServerTest, StreamedLinesArriveAsTheyAreFlushed) {
  KORVALA_REQUIRE_PROGRAM("curl");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    // The record lives through both passes of the loop. Without this the TLS pass would find the
    // plain pass's three flush times in front of its own, and the count of 3 below would fail.
    app.rec.Update([](Record& s) { s.flushes.clear(); });
    Child curl(app.Curl({"-N", "--http1.1", tls ? app.Https("/stream?lines=3") : app.Http("/stream?lines=3")}));
    std::vector<Clock::time_point> arrivals;
    while (auto line = curl.ReadLine()) arrivals.push_back(Clock::now());
    // Taken after curl's output has ended, so that the handler is not held up while it still
    // records its flushes.
    std::lock_guard lock(app.rec.mu);
    ASSERT_EQ(arrivals.size(), 3u);
    ASSERT_EQ(app.rec.flushes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      // A line may arrive before the handler has noted its flush; the difference is then negative
      // and passes, as it should.
      EXPECT_LT(arrivals[i] - app.rec.flushes[i], 100ms) << "line " << i;
    }
    // The lines were written a second apart; had they been held back they would come together.
    EXPECT_GT(arrivals[2] - arrivals[0], 1500ms);
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredOnTheFirstRead) {
  RawClient c(app.plainPort);
  ASSERT_TRUE(c.Send("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  // The interim answer has to arrive while the body is still unsent: the five bytes go out after
  // this check, so a server that waited for them first would never get here.
  EXPECT_EQ(r->status, 100);
  ASSERT_TRUE(c.Send("12345"));
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "count 5\n");

  // A handler that answers without reading gets no 100; the client is told to close.
  RawClient early(app.plainPort);
  // The thousand bytes are never sent. After a refusal the server can't tell whether the client
  // will still send them, so what came next on the connection could be body or a new request;
  // closing settles it.
  ASSERT_TRUE(early.Send("POST /early HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n"));
  r = early.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->Field("Connection"), "close");
  EXPECT_TRUE(early.ClosedByPeer());

  KORVALA_REQUIRE_PROGRAM("curl");
  std::string file = app.Dir().File("upload");
  {
    FILE* f = std::fopen(file.c_str(), "w");
    std::string data(2 << 20, 'u');
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  // curl waits a second for the 100 before sending anyway; a prompt 100 shows in the total time.
  auto run = RunProgram(app.Curl(
      {"-H", "Expect: 100-continue", "--data-binary", "@" + file, "-w", " %{time_total}", app.Http("/count")}));
  // "count 2097152\n" is 14 characters: 6, then the 7 digits of 2 << 20, then the newline. The
  // space that starts the -w text is at index 14 and the time begins at 15. The assertion returns
  // on a shorter output, before the substr below could throw.
  ASSERT_EQ(run.out.substr(0, 14), "count 2097152\n");
  EXPECT_LT(std::stod(run.out.substr(15)), 0.9) << run.out;
}

TEST_F(ServerTest, BodyLimitAnswers413AndClosesTheConnection) {
  std::string head = "POST /limited HTTP/1.1\r\nHost: t\r\nContent-Length: ";
  {
    RawClient c(app.plainPort);
    // The body is exactly kBodyLimit bytes, 102400 by the answer below, so this pins the limit as
    // inclusive; the loop further down starts at 102401.
    ASSERT_TRUE(c.Send(head + std::to_string(kBodyLimit) + "\r\n\r\n" + std::string(kBodyLimit, 'a')));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok 102400\n");
    ASSERT_TRUE(c.Send(Get("/hello")));  // at the limit the connection stays usable
    EXPECT_TRUE(c.ReadResponse());
  }
  for (int64_t size : {kBodyLimit + 1, int64_t{50} << 20}) {
    SCOPED_TRACE(size);
    RawClient c(app.plainPort);
    ASSERT_TRUE(c.Send(head + std::to_string(size) + "\r\n\r\n"));
    // The client keeps sending while it can; the server stops reading soon after the limit.
    std::string chunk(64 * 1024, 'a');
    int64_t sent = 0;
    auto lastProgress = Clock::now();
    // Ends when all is sent or when nothing has been taken for 300 ms, since the server may stop
    // reading at any point past the limit. The last piece is cut to what remains: if whole chunks
    // are taken, 102401 bytes go as 65536 and 36865.
    while (sent < size && Clock::now() - lastProgress < 300ms) {
      size_t n = c.SendSome(
          std::string_view(chunk).substr(0, static_cast<size_t>(std::min<int64_t>(chunk.size(), size - sent))));
      sent += static_cast<int64_t>(n);
      if (n > 0) {
        lastProgress = Clock::now();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    // Closing a TCP socket that still holds unread bytes can reset the connection and destroy an
    // answer on its way. Reading the whole 413 after having sent too much therefore checks how the
    // server closes, not just what it answers.
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "http: request body too large\n");
    EXPECT_EQ(r->Field("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

TEST_F(ServerTest, AStalledBodyFailsAtTheReadDeadline) {
  RawClient c(app.plainPort);
  auto start = Clock::now();
  ASSERT_TRUE(c.Send("POST /stalled-body HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789"));
  auto r = c.ReadResponse();
  auto took = Clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_EQ(r->body, "read: i/o timeout\n");
  // The clock started before the request was sent, so the time measured can't be shorter than the
  // handler's own wait. The lower bound shows that the read waited for its deadline instead of
  // failing on the short body at once.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 10s);
  std::lock_guard lock(app.rec.mu);
  ASSERT_TRUE(app.rec.bodyError);
  EXPECT_TRUE(Is(*app.rec.bodyError, ErrTimeout));
}

TEST_F(ServerTest, AClientThatDoesNotReadIsCutOffAtTheWriteDeadline) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS, a client reading 1 KiB/s" : "plain, a client that never reads");
    // The floodError of the first pass would satisfy the WaitFor below at once, and the TLS pass
    // would check the plain pass's result.
    app.rec.Update([](Record& s) { s.floodError.reset(); });
    // Declared outside the branches so that the client stays connected until the pass ends. One
    // destroyed earlier would end the flood with a closed connection instead of a timeout.
    std::optional<RawClient> raw;
    std::optional<Child> curl;
    if (tls) {
      KORVALA_REQUIRE_PROGRAM("curl");
      // This client does take bytes, slowly, so the flood must end by the handler's deadline and
      // not for want of progress. The bound of 15 s below also rules out the server's own
      // kWriteTimeout of 60 s.
      curl.emplace(app.Curl({"--http1.1", "--limit-rate", "1K", "-o", "/dev/null", app.Https("/flood")}));
    } else {
      raw.emplace(app.plainPort, 4096);
      ASSERT_TRUE(raw->Send(Get("/flood")));
    }
    ASSERT_TRUE(app.rec.WaitFor([&] { return app.rec.floodError.has_value(); }));
    std::lock_guard lock(app.rec.mu);
    EXPECT_TRUE(Is(*app.rec.floodError, ErrTimeout)) << app.rec.floodError->Message();
    EXPECT_GE(app.rec.floodTook, 900ms);
    EXPECT_LT(app.rec.floodTook, 15s);
    if (raw) {
      EXPECT_TRUE(raw->ClosedByPeer());
    }
  }
}

TEST_F(ServerTest, KeepAliveAfterADeadlineBearingRequest) {
  RawClient c(app.plainPort);
  ASSERT_TRUE(c.Send(Get("/deadlines")));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "deadline ok\n");
  std::this_thread::sleep_for(400ms);  // both deadlines of that request are past now
  // Deadlines belong to one request. Had the expired ones stayed armed on the connection, this
  // request would fail while its handler sleeps or when it answers.
  ASSERT_TRUE(c.Send(Get("/sleepy?ms=300")));
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "slept\n");
}

TEST_F(ServerTest, AWriteAfterTheWriteDeadlineFailsAtOnce) {
  RawClient c(app.plainPort);
  ASSERT_TRUE(c.Send(Get("/expired")));
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(c.Pending(), "") << "nothing of the answer may go out";
  // The client can see the close before the handler has stored its error, so the record is waited
  // for and not read straight away.
  ASSERT_TRUE(app.rec.WaitFor([&] { return app.rec.expiredError.has_value(); }));
  std::lock_guard lock(app.rec.mu);
  EXPECT_TRUE(Is(*app.rec.expiredError, ErrTimeout));
  EXPECT_LT(app.rec.expiredTook, 1s);
}

TEST_F(ServerTest, TheContextEndsWhenTheClientGoesAndWhenTheHandlerReturns) {
  {
    // The inner block is the client's lifetime: leaving it destroys the client and so closes the
    // connection. The wait before that makes sure a handler is already running, because otherwise
    // there would be no context to cancel.
    RawClient c(app.plainPort);
    ASSERT_TRUE(c.Send(Get("/wait-cancel")));
    ASSERT_TRUE(app.rec.WaitFor([&] { return app.rec.waiting; }));
  }
  ASSERT_TRUE(app.rec.WaitFor([&] { return app.rec.cancelCause.has_value(); }));
  {
    std::lock_guard lock(app.rec.mu);
    EXPECT_TRUE(Is(*app.rec.cancelCause, ErrClosed)) << app.rec.cancelCause->Message();
  }

  RawClient c(app.plainPort);
  ASSERT_TRUE(c.Send(Get("/ctx")));
  ASSERT_TRUE(c.ReadResponse());
  std::lock_guard lock(app.rec.mu);
  ASSERT_TRUE(app.rec.lastCtx);
  // The answer can reach the client before the handler's context has ended, hence a wait and not a
  // plain check. It runs with rec.mu held, so whatever ends the context must not need that lock.
  EXPECT_TRUE(app.rec.lastCtx->WaitUntil(Clock::now() + 10s));
}

TEST_F(ServerTest, AnExceptionFromAHandlerIsA500OrACutOffAnswer) {
  RawClient c(app.plainPort);
  ASSERT_TRUE(c.Send(Get("/throw")));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error\n");
  EXPECT_EQ(r->Field("X-Lost"), "") << "what the handler set is not part of the 500";

  RawClient late(app.plainPort);
  // By the time this handler throws, the status and "partial" are on the wire and a 500 is no
  // longer possible. Leaving out the zero-length chunk and closing is how the client learns that
  // the answer is incomplete.
  ASSERT_TRUE(late.Send(Get("/throw-late")));
  EXPECT_TRUE(late.ReadUntil("partial"));
  EXPECT_TRUE(late.ClosedByPeer());
  EXPECT_EQ(late.Pending().find("\r\n0\r\n"), std::string::npos) << "a chunked answer without its last chunk";
}

TEST_F(ServerTest, MalformedAndAmbiguousRequestsAreRefusedAndTheConnectionClosed) {
  struct Case {
    std::string name, request;
    int status;
  };
  // Sent right behind each bad request. If the server misjudged where the bad one ends, or kept
  // the connection, this would be answered too, and its body would show up in the check for
  // "hello".
  const std::string smuggled = Get("/hello");
  // Ambiguity alone must be refused. In "length and chunked" the bytes "0\r\n\r\n" are five long,
  // so both framings end at the same place, and it is still a 400. In "two lengths" the reading of
  // 6 would swallow the G of the GET behind it. The 20000-byte field is far below the default
  // maxHeaderBytes of 1 << 20, so that case relies on a smaller limit in TestApp.
  for (const Case& c : std::vector<Case>{
           {"garbage", "GARBAGE\r\n\r\n", 400},
           {"length and chunked",
            "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
           {"chunked and length",
            "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
           {"two lengths", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcde",
            400},
           {"negative length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", 400},
           {"length with junk", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n", 400},
           {"chunked twice",
            "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
            "chunked\r\n\r\n0\r\n\r\n",
            400},
           {"coding before chunked",
            "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
           {"unknown coding",
            "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", 501},
           {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
           {"no host", "GET /hello HTTP/1.1\r\n\r\n", 400},
           {"two hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
           {"blank before colon", "GET /hello HTTP/1.1\r\nHost : t\r\n\r\n", 400},
           {"bad chunk size",
            "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
           {"bad escape", "GET /hel%zzlo HTTP/1.1\r\nHost: t\r\n\r\n", 400},
           {"HTTP/2 request line", "GET /hello HTTP/2.0\r\nHost: t\r\n\r\n", 400},
           {"HTTP/1.2", "GET /hello HTTP/1.2\r\nHost: t\r\n\r\n", 400},
           {"unknown expectation", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nExpect: later\r\n\r\nx",
            417},
           {"header too large", "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n",
            431},
       }) {
    SCOPED_TRACE(c.name);
    RawClient raw(app.plainPort);
    ASSERT_TRUE(raw.Send(c.request + smuggled));
    auto r = raw.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->head;
    EXPECT_TRUE(raw.ClosedByPeer());
    EXPECT_EQ(raw.Pending().find("hello"), std::string::npos) << "the request behind it must not be served";
  }
}

TEST_F(ServerTest, AnUnreadBodyIsDrainedWhenSmallAndClosesTheConnectionWhenNot) {
  RawClient small(app.plainPort);
  // The handler answers 401 without reading the body. The ten bytes must still be taken off the
  // connection, or the next request would seem to begin with "0123456789".
  ASSERT_TRUE(small.Send("POST /early HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789" + Get("/hello")));
  auto r = small.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = small.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello\n");

  RawClient chunked(app.plainPort);
  // The last chunk never comes, so the server can't know how much would have to be drained and
  // must give the connection up.
  ASSERT_TRUE(chunked.Send("POST /early HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n"));
  r = chunked.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->Field("Connection"), "close");
  EXPECT_TRUE(chunked.ClosedByPeer());
}

// A small body is read before the handler asks for it, in as many pieces as the client sends: it
// reaches the handler whole, whether it came with the head or trickled in after it, and the
// request behind it on the connection is served.
TEST_F(ServerTest, ASmallBodyArrivesWholeHoweverItIsSent) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one after another, a pause between
  } cases[] = {
      {"with the head", {"POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789"}},
      {"after the head", {"POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n", "0123456789"}},
      {"in three pieces", {"POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n01", "2345", "6789"}},
  };
  for (const Case& c : cases) {
    RawClient client(app.plainPort);
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      // Without the pause TCP could join the pieces, and the three cases would become the same
      // one.
      if (i > 0) std::this_thread::sleep_for(30ms);
      ASSERT_TRUE(client.Send(c.pieces[i])) << c.name;
    }
    // Sent without waiting for the first answer, so a server that took more than its ten bytes of
    // body would eat the start of this request.
    ASSERT_TRUE(client.Send(Get("/hello"))) << c.name;
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->body, "count 10\n") << c.name;
    r = client.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->body, "hello\n") << c.name;
  }
}

TEST_F(ServerTest, ARequestBodyArrivesOnlyAsFastAsTheHandlerReads) {
  constexpr int64_t kSize = 64 << 20;
  RawClient c(app.plainPort);
  ASSERT_TRUE(
      c.Send("POST /count?gate=1 HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"));
  std::string chunk(256 * 1024, 'b');
  int64_t sent = 0;
  // Send until the kernel stops taking bytes for a while: the server is not reading.
  auto lastProgress = Clock::now();
  // SendSome gives 0 when nothing can be taken at the moment. The loop then sleeps briefly and
  // gives up after 500 ms without progress, which means the buffers between client and handler are
  // full.
  while (sent < kSize && Clock::now() - lastProgress < 500ms) {
    size_t n = c.SendSome(
        std::string_view(chunk).substr(0, static_cast<size_t>(std::min<int64_t>(chunk.size(), kSize - sent))));
    if (n > 0) {
      sent += static_cast<int64_t>(n);
      lastProgress = Clock::now();
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  // Some bytes always fit in the kernel's socket buffers on both sides, so the bound is half of
  // the 64 MiB and not zero.
  EXPECT_LT(sent, kSize / 2) << "the server buffered the body instead of leaving it in the socket";
  app.rec.Update([](Record& s) { s.gateOpen = true; });
  // The gate must be open before this. The send delivers all that is left, and with the handler
  // still not reading it would stall on the same full buffers.
  ASSERT_TRUE(c.Send(std::string(static_cast<size_t>(kSize - sent), 'b')));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "count " + std::to_string(kSize) + "\n");
}

TEST_F(ServerTest, GzipAnswersDecodeInTheClient) {
  KORVALA_REQUIRE_PROGRAM("curl");
  // -D - puts the header in front of the body in the same output. The name is matched in lower
  // case, as HTTP/2 spells it, which curl offers over TLS unless told otherwise.
  auto run = RunProgram(app.Curl({"--compressed", "-D", "-", app.Https("/gzip")}));
  EXPECT_NE(run.out.find("content-encoding: gzip"), std::string::npos) << run.out.substr(0, 400);
  EXPECT_NE(run.out.find("compressible line 9\ncompressible line 0\n"), std::string::npos);
}

TEST(ServerTlsTest, RefusesEncryptedKeysAndOldProtocols) {
  TestApp app;
  Server server([](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  auto encrypted = server.ListenTLS("127.0.0.1", 0, TLSConfig{app.Certs().cert, app.Certs().encryptedKey});
  ASSERT_FALSE(encrypted);
  EXPECT_NE(encrypted.error().Message().find("is encrypted"), std::string::npos) << encrypted.error().Message();
  auto missing = server.ListenTLS("127.0.0.1", 0, TLSConfig{app.Dir().File("none.pem"), app.Certs().key});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("certificate chain"), std::string::npos);
  auto mismatched = server.ListenTLS("127.0.0.1", 0, TLSConfig{app.Certs().cert, app.Certs().cert});
  EXPECT_FALSE(mismatched);

  KORVALA_REQUIRE_PROGRAM("curl");
  // The two options together pin one version. 1.1 is below the server's minimum, so the handshake
  // fails and curl exits with an error; 1.2 below is the minimum itself and must work.
  auto old = RunProgram(app.Curl({"--tlsv1.1", "--tls-max", "1.1", app.Https("/hello")}));
  EXPECT_NE(old.status, 0);
  auto modern = RunProgram(app.Curl({"--tlsv1.2", "--tls-max", "1.2", app.Https("/hello")}));
  EXPECT_EQ(modern.out, "hello\n");
}

TEST(ServerShutdownTest, CancelsRequestsStopsAcceptingAndWaitsForHandlers) {
  TestApp app;
  RawClient c(app.plainPort);
  ASSERT_TRUE(c.Send(Get("/wait-cancel")));
  ASSERT_TRUE(app.rec.WaitFor([&] { return app.rec.waiting; }));
  EXPECT_EQ(app.server().BusyHandlers(), 1u);
  // The handler was seen waiting, so Shutdown meets a running request. Ending its context lets it
  // return, which is why the result is true, without using up the 20 s.
  EXPECT_TRUE(app.server().Shutdown(20s));
  {
    std::lock_guard lock(app.rec.mu);
    ASSERT_TRUE(app.rec.cancelCause);
    // The cause tells the two endings apart: ErrServerClosed for a shutdown, ErrClosed when the
    // client went away.
    EXPECT_TRUE(Is(*app.rec.cancelCause, ErrServerClosed)) << app.rec.cancelCause->Message();
  }
  EXPECT_EQ(app.server().BusyHandlers(), 0u);
  EXPECT_TRUE(c.ClosedByPeer());
  RawClient late(app.plainPort);
  // The late client may fail at whichever step comes first: a refused connection, a failed send or
  // no answer within 2 s. What must not happen is that all three succeed.
  EXPECT_FALSE(late.Connected() && late.Send(Get("/hello")) && late.ReadResponse(false, 2s));
  EXPECT_FALSE(app.server().Listen("127.0.0.1", 0));
}

namespace asio = detail::asio;
using detail::tcp;

// Sends a GET over a fresh connection to address:port; the answer's status line, or "".
std::string StatusLineVia(int family, const std::string& address, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  std::string got;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    // The loop below reads until the server closes, so the request asks for that. On a kept-alive
    // connection it would sit until the 5 s receive timeout.
    std::string request = "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // With no line end, find gives npos and substr the whole text, so a failed connection yields "".
  return got.substr(0, got.find("\r\n"));
}

// Every interface means IPv6 and IPv4 on one socket; the peer of an IPv4 client is its IPv4 address.
TEST(ServerListenTest, EveryInterfaceIsIPv6AndIPv4) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 on this machine";
  std::string peer;
  std::mutex mu;
  // The handler refers to peer and mu, which are declared before the server and so outlive it.
  Server server(
      [&](ResponseWriter& w, Request& r) {
        {
          std::lock_guard lock(mu);
          peer = r.remoteAddr;
        }
        (void)w.Write("hello\n");
      },
      ServerOptions{});
  auto port = server.Listen("", 0);
  ASSERT_TRUE(port) << port.error().Message();
  EXPECT_EQ(StatusLineVia(AF_INET6, "::1", *port), "HTTP/1.1 200 OK");
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(peer.starts_with("[::1]:")) << peer;
  }
  EXPECT_EQ(StatusLineVia(AF_INET, "127.0.0.1", *port), "HTTP/1.1 200 OK");
  std::lock_guard lock(mu);
  // A dual-stack socket reports an IPv4 client as an IPv6-mapped address, ::ffff:127.0.0.1. The
  // server has to turn that back into the plain form.
  EXPECT_TRUE(peer.starts_with("127.0.0.1:")) << peer;
}

// An address the machine cannot take (here one of the documentation range, which no interface
// has) is passed over for the next candidate; any other failure is not.
TEST(ServerListenTest, AnAddressTheMachineLacksFallsBackToTheNext) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  std::vector<tcp::endpoint> candidates{tcp::endpoint(asio::ip::make_address("2001:db8::1"), 0),
                                        tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // An Error is true when something failed, so false here means that the acceptor is open. The
  // context is never run, as opening and binding need no event loop.
  ASSERT_FALSE(detail::OpenAcceptor(acceptor, candidates));
  boost::system::error_code ec;
  auto bound = acceptor.local_endpoint(ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(bound.address().is_v4());

  // A port in use is an answer, not a reason to try elsewhere.
  tcp::acceptor second(io);
  // The first acceptor still holds this port. The second candidate could be bound, so an acceptor
  // that opened would show that the search had wrongly gone on.
  std::vector<tcp::endpoint> taken{tcp::endpoint(asio::ip::make_address("127.0.0.1"), bound.port()),
                                   tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0)};
  Error err = detail::OpenAcceptor(second, taken);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("in use"), std::string::npos) << err.Message();
  EXPECT_FALSE(second.is_open());

  tcp::acceptor none(io);
  EXPECT_TRUE(detail::OpenAcceptor(none, {tcp::endpoint(asio::ip::make_address("2001:db8::1"), 0)}));
}

TEST(ServerAcceptTest, RidesOutRunningOutOfFileDescriptors) {
  TestApp app;
  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max) << "the server raises the open-files limit to the hard limit";
  std::mutex mu;
  std::string logged;
  logging::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged += line;
  });

  // Use up every descriptor but one; the client takes that one, so the server's accept fails.
  struct rlimit low = limit;
  // The soft limit decides when open fails, and 1024 keeps the number of descriptors to use up
  // small. The hard limit stays as it was, so the old soft limit can be set again afterwards.
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogs;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogs.push_back(fd);
  ::close(hogs.back());
  hogs.pop_back();
  RawClient c(app.plainPort);
  ASSERT_TRUE(c.Connected());  // the kernel completes the handshake; accepting it is up to the server
  ASSERT_TRUE(c.Send(Get("/hello")));
  auto until = Clock::now() + 20s;
  // The lock is taken after the sleep and dropped at the end of each turn, so the server's thread
  // can get into the sink to log. At 20 s the loop ends anyway, and the check at the end reports
  // the missing message.
  for (;;) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mu);
    if (logged.find("accept failed; retrying") != std::string::npos || Clock::now() > until) break;
  }
  // Gives the server descriptors again, so that a retry can accept the connection that has been
  // waiting in the backlog.
  for (int fd : hogs) ::close(fd);
  auto r = c.ReadResponse();
  ::setrlimit(RLIMIT_NOFILE, &limit);
  logging::SetSink({});
  // A failed ASSERT returns from the test at once, so it comes after the limit and the sink are
  // restored. A sink left in place would refer to mu and logged after they are gone.
  ASSERT_TRUE(r) << "the listener must have survived";
  EXPECT_EQ(r->body, "hello\n");
  std::lock_guard lock(mu);
  EXPECT_NE(logged.find("accept failed; retrying"), std::string::npos) << logged;
}

// The endpoints move their deadlines through old/netutils/httputils' Timeout; the seam's controller
// adapts to its interface.
class TimeoutController : public old::netutils::httputils::DeadlineController {
 public:
  // Keeps a reference, so the response writer's controller must outlive this object; below, both
  // are used within one handler call.
  explicit TimeoutController(http::DeadlineController& inner) : inner_(inner) {}
  Error SetReadDeadline(Clock::time_point t) override { return inner_.SetReadDeadline(t); }
  Error SetWriteDeadline(Clock::time_point t) override { return inner_.SetWriteDeadline(t); }

 private:
  http::DeadlineController& inner_;
};

TEST(ServerTimeoutTest, RenewedWriteDeadlinesKeepAStreamAliveAndSilenceEndsIt) {
  std::vector<Error> results;
  std::mutex mu;
  Server server(
      [&](ResponseWriter& w, Request&) {
        TimeoutController controller(*w.AsDeadlineController());
        auto [timeout, err] = old::netutils::httputils::NewHTTPTimeout(&controller, {5s, 400ms});
        std::vector<Error> got{err};
        // Five lines over a second outlive the 400 ms write timeout because each renews it.
        for (int i = 0; i < 5; ++i) {
          std::this_thread::sleep_for(200ms);
          // Renewed before the write, 200 ms after the last renewal and so with 200 ms of the 400
          // to spare. Without it the deadline would pass at about the second line.
          timeout.ExtendWriteTimeout();
          auto n = w.Write("line\n");
          got.push_back(n ? Error() : n.error());
          got.push_back(w.AsFlusher()->Flush());
        }
        std::this_thread::sleep_for(700ms);  // silent for longer than the timeout
        auto n = w.Write("late\n");
        got.push_back(n ? Error() : n.error());
        std::lock_guard lock(mu);
        results = got;
      },
      TestApp::DefaultOptions());
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  RawClient c(*port);
  ASSERT_TRUE(c.Send(Get("/")));
  EXPECT_TRUE(c.ClosedByPeer(20s)) << "the answer is cut off at the deadline";
  size_t lines = 0;
  for (size_t pos = 0; (pos = c.Pending().find("line\n", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 5u);
  EXPECT_EQ(c.Pending().find("late"), std::string::npos);
  // The client sees the close before the handler has necessarily returned. Shutdown waits for
  // that, and results is filled just before the return.
  ASSERT_TRUE(server.Shutdown(20s));
  std::lock_guard lock(mu);
  // One error from NewHTTPTimeout, two for each of the five lines (write and flush) and one for
  // the late write: 1 + 10 + 1. All but the last must be empty.
  ASSERT_EQ(results.size(), 12u);
  for (size_t i = 0; i + 1 < results.size(); ++i) EXPECT_FALSE(results[i]) << i << ": " << results[i].Message();
  EXPECT_TRUE(Is(results.back(), ErrTimeout)) << results.back().Message();
}

}  // namespace
}  // namespace korvala::http::testing
