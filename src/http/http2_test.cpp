// The server over HTTP/2 (TLS with ALPN "h2"), against curl, nghttp and a client of our own.
#include <gtest/gtest.h>

#include <random>

#include "http/h2_test_client.hpp"
#include "http/test_app.hpp"

namespace korvala::http::testing {
namespace {

class Http2Test : public ::testing::Test {
 protected:
  std::string Url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(app.tlsPort) + std::string(path);
  }
  std::string WriteFile(std::string_view name, const std::string& data) {
    std::string path = app.Dir().File(name);
    FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return path;
  }
  TestApp app;
};

TEST_F(Http2Test, CurlSpeaksHttp2AndFallsBackToHttp11) {
  KORVALA_REQUIRE_PROGRAM("curl");
  auto h2 = RunProgram(app.Curl({"--http2", "-w", "%{http_version}", app.Https("/hello")}));
  EXPECT_EQ(h2.out, "hello\n2");
  auto h1 = RunProgram(app.Curl({"--http1.1", "-w", "%{http_version}", app.Https("/hello")}));
  EXPECT_EQ(h1.out, "hello\n1.1");
  auto head = RunProgram(app.Curl({"--http2", "-I", app.Https("/hello")}));
  EXPECT_NE(head.out.find("content-length: 6"), std::string::npos) << head.out;
  auto missing = RunProgram(app.Curl({"--http2", "-w", "%{http_code}", "-X", "DELETE", app.Https("/hello")}));
  EXPECT_EQ(missing.out, "Method Not Allowed\n405");
  auto gz = RunProgram(app.Curl({"--http2", "--compressed", app.Https("/gzip")}));
  EXPECT_NE(gz.out.find("compressible line 9\ncompressible line 0\n"), std::string::npos);
}

TEST_F(Http2Test, NghttpGetsPostsAndDownloads) {
  KORVALA_REQUIRE_PROGRAM("nghttp");
  EXPECT_EQ(RunProgram({"nghttp", Url("/hello")}).out, "hello\n");

  std::mt19937 rng(3);
  std::string data(300 * 1024, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  // More than a stream window: the body arrives only as the handler reads and gives window back.
  EXPECT_EQ(RunProgram({"nghttp", "-d", WriteFile("random", data), Url("/echo")}).out, data);
  EXPECT_EQ(RunProgram({"nghttp", Url("/big?n=5000000")}).out.size(), 5000000u);
}

TEST_F(Http2Test, StreamedLinesArriveAsTheyAreFlushed) {
  KORVALA_REQUIRE_PROGRAM("curl");
  Child curl(app.Curl({"-N", "--http2", app.Https("/stream?lines=3")}));
  std::vector<Clock::time_point> arrivals;
  while (auto line = curl.ReadLine()) arrivals.push_back(Clock::now());
  std::lock_guard lock(app.rec.mu);
  ASSERT_EQ(arrivals.size(), 3u);
  ASSERT_EQ(app.rec.flushes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_LT(arrivals[i] - app.rec.flushes[i], 100ms) << "line " << i;
  EXPECT_GT(arrivals[2] - arrivals[0], 1500ms);
}

TEST_F(Http2Test, A413ResetsTheStreamAndKeepsTheConnection) {
  KORVALA_REQUIRE_PROGRAM("nghttp");
  std::string file = WriteFile("upload", std::string(200 * 1024, 'u'));
  // Both requests go over one connection; the refused body does not take the other down.
  auto run = RunProgram({"nghttp", "-v", "-d", file, Url("/limited"), Url("/count")});
  EXPECT_NE(run.out.find("http: request body too large\n"), std::string::npos);
  EXPECT_NE(run.out.find("count 204800\n"), std::string::npos);
  EXPECT_NE(run.out.find(":status: 413"), std::string::npos);
  EXPECT_EQ(run.out.find(
                "GOAWAY frame <length=8, flags=0x00, stream_id=0>\n          (last_stream_id=0, error_code=PROTOCOL"),
            std::string::npos);
  EXPECT_EQ(run.status, 0);
}

TEST_F(Http2Test, ConcurrentStreamsAreLimitedTo250) {
  KORVALA_REQUIRE_PROGRAM("nghttp");
  auto run = RunProgram({"nghttp", "-m", "300", Url("/concurrent")});
  size_t answers = 0;
  for (size_t pos = 0; (pos = run.out.find("c\n", pos)) != std::string::npos; pos += 2) ++answers;
  EXPECT_EQ(answers, 300u);
  std::lock_guard lock(app.rec.mu);
  EXPECT_LE(app.rec.maxConcurrent, 250);
  EXPECT_GT(app.rec.maxConcurrent, 1);
}

TEST_F(Http2Test, ResetStreamsCountUntilTheirHandlersEnd) {
  H2Client client(app.tlsPort);
  ASSERT_TRUE(client.Ok());
  // Open and at once reset far more streams than the limit, in one burst: each handler holds its
  // thread for 300 ms whatever the client does, so the limit must be held by handlers, not by open
  // streams.
  for (int i = 0; i < 1000; ++i) {
    int32_t id = client.Submit("GET", "/concurrent");
    ASSERT_TRUE(client.Send());
    client.Reset(id);
    ASSERT_TRUE(client.Send());
  }
  // The server reads frames in order: once this is answered (or refused), it has seen them all.
  int32_t probe = client.Submit("GET", "/hello");
  ASSERT_TRUE(client.RunUntil([&] { return client.streams[probe].closed; }));
  EXPECT_LE(app.server().BusyHandlers(), 250u);
  // Let the started handlers run out; a thread that had yet to start would within this time.
  ASSERT_TRUE(app.rec.WaitFor([&] { return app.rec.concurrent == 0; }));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(app.rec.WaitFor([&] { return app.rec.concurrent == 0; }));
  std::lock_guard lock(app.rec.mu);
  EXPECT_LE(app.rec.maxConcurrent, 250);
  EXPECT_GT(app.rec.maxConcurrent, 50) << "the resets must not have stopped the handlers from starting";
  EXPECT_LT(app.rec.concurrentDone, 1000) << "some streams were refused";
}

TEST_F(Http2Test, ABlockedWriteIsAbortedAtTheWriteDeadline) {
  H2Client client(app.tlsPort, /*initialWindow=*/0);
  ASSERT_TRUE(client.Ok());
  int32_t id = client.Submit("GET", "/flood");
  ASSERT_TRUE(client.RunUntil([&] {
    std::lock_guard lock(app.rec.mu);
    return app.rec.floodError.has_value();
  }));
  {
    std::lock_guard lock(app.rec.mu);
    EXPECT_TRUE(Is(*app.rec.floodError, ErrTimeout)) << app.rec.floodError->Message();
    EXPECT_GE(app.rec.floodTook, 900ms);
  }
  ASSERT_TRUE(client.RunUntil([&] { return client.streams[id].closed; }));
  EXPECT_EQ(client.streams[id].closeCode, uint32_t{NGHTTP2_CANCEL});
  // The connection outlives the stream.
  int32_t next = client.Submit("HEAD", "/hello");
  ASSERT_TRUE(client.RunUntil([&] { return client.streams[next].closed; }));
  EXPECT_EQ(client.streams[next].status, 200);
}

TEST_F(Http2Test, AStalledBodyFailsAtTheReadDeadline) {
  H2Client client(app.tlsPort);
  ASSERT_TRUE(client.Ok());
  auto start = Clock::now();
  int32_t id = client.Submit("POST", "/stalled-body", "0123456789", /*stall=*/true);
  ASSERT_TRUE(client.RunUntil([&] { return client.streams[id].closed; }));
  EXPECT_EQ(client.streams[id].status, 408);
  EXPECT_EQ(client.streams[id].body, "read: i/o timeout\n");
  EXPECT_GE(Clock::now() - start, 450ms);
}

TEST_F(Http2Test, TheContextEndsWhenTheClientGoes) {
  KORVALA_REQUIRE_PROGRAM("nghttp");
  Child nghttp({"nghttp", Url("/wait-cancel")});
  ASSERT_TRUE(app.rec.WaitFor([&] { return app.rec.waiting; }));
  nghttp.Kill();
  ASSERT_TRUE(app.rec.WaitFor([&] { return app.rec.cancelCause.has_value(); }));
  std::lock_guard lock(app.rec.mu);
  EXPECT_TRUE(Is(*app.rec.cancelCause, ErrClosed)) << app.rec.cancelCause->Message();
}

TEST_F(Http2Test, AnExceptionAfterTheHeaderResetsTheStream) {
  H2Client client(app.tlsPort);
  ASSERT_TRUE(client.Ok());
  int32_t early = client.Submit("GET", "/throw");
  int32_t late = client.Submit("GET", "/throw-late");
  ASSERT_TRUE(client.RunUntil([&] { return client.streams[early].closed && client.streams[late].closed; }));
  EXPECT_EQ(client.streams[early].status, 500);
  EXPECT_EQ(client.streams[early].body, "Internal Server Error\n");
  EXPECT_EQ(client.streams[late].status, 200);
  EXPECT_EQ(client.streams[late].closeCode, uint32_t{NGHTTP2_INTERNAL_ERROR});
}

// A stream's last frame goes out after its handler's thread is free. A shutdown that ends the
// process once the handlers are done must also know that frame is written, or clients see their
// answers cut off.
TEST_F(Http2Test, WaitingForTheHandlersWaitsForTheirLastFrames) {
  H2Client client(app.tlsPort);
  ASSERT_TRUE(client.Ok());
  constexpr int kStreams = 16;
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(client.Submit("GET", "/concurrent"));
  ASSERT_TRUE(client.Send() && client.Flush());
  ASSERT_TRUE(app.rec.WaitFor([&] { return app.rec.maxConcurrent == kStreams; }));
  ASSERT_TRUE(app.server().WaitForHandlers(Clock::now() + 10s));
  // No waiting from here on: only what was on the socket when the wait returned counts.
  ASSERT_TRUE(client.ReadWritten());
  for (int32_t id : ids) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(client.streams[id].closed);
    EXPECT_EQ(client.streams[id].closeCode, uint32_t{NGHTTP2_NO_ERROR});
    EXPECT_EQ(client.streams[id].body, "c\n");
  }
}

}  // namespace
}  // namespace korvala::http::testing
