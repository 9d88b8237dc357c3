// The server as a client meets it: the routes over HTTP/1.1 and over TLS with HTTP/2, the
// middleware chains, and the shutdown on console interrupts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "harness.hpp"
#include "http/test_util.hpp"

namespace korvala::e2e {
namespace {

// Runs the real server binary and checks it from outside: Start launches it with a fresh token
// flag, free ports and temporary data directories, Curl sends the requests, and the log records
// show what the process did. The tests wait for a record before they rely on what it announces,
// and call Wait after a signal before they judge the exit status and what is left on disk. Answer
// ids count up from 0 within one server, so requests that draw one must keep their order.
// ExpectNoCache, Id and Gunzip read the answers for the tests.
const std::string kToken = "e2e-token-1234";
const std::string kAuth = "Authorization: Bearer " + kToken;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The two temporary directories a run announces, in the order it made them.
std::vector<std::string> DataDirectories(const Server& s) {
  std::vector<std::string> dirs;
  for (const auto& v : s.Logs()) {
    if (Field(v, "msg") == "initializing data directory...") dirs.push_back(Field(v, "dataDirectory"));
  }
  return dirs;
}

// A base URL stays empty when Start was not asked for its listener; neither holds a path or a
// trailing slash.
struct Started {
  std::unique_ptr<Server> server;
  std::string http, https;  // base URLs
};

// Builds the command line, starts the process and polls until a listener answers. The caller's
// flags go after the ones set here. HTTPS is switched off explicitly when no certificate is given;
// with both listeners on, only HTTP is probed, so a test of HTTPS waits for that listener's own
// record.
Started Start(std::vector<std::string> flags, bool http = true, const Certificate* tls = nullptr) {
  Started s;
  std::vector<std::string> args{"run", "--api-token=" + kToken, "--data-directory-temporary"};
  int httpPort = FreePort(), httpsPort = FreePort();
  if (http) {
    args.push_back("--http-enabled");
    args.push_back("--http-port=" + std::to_string(httpPort));
    s.http = "http://127.0.0.1:" + std::to_string(httpPort);
  }
  if (tls) {
    args.push_back("--https-port=" + std::to_string(httpsPort));
    args.push_back("--https-certificate-file=" + tls->cert);
    args.push_back("--https-private-key-file=" + tls->key);
    s.https = "https://localhost:" + std::to_string(httpsPort);
  } else {
    args.push_back("--https-enabled=false");
  }
  args.insert(args.end(), flags.begin(), flags.end());
  s.server = std::make_unique<Server>(args);
  // The listener logs before it binds: wait until it answers, on a route that draws no answer id.
  std::string probe = http ? s.http : s.https;
  for (int i = 0; i < 200; ++i) {
    // Status 0 means curl got no answer at all; any real status, a refusal included, shows that
    // the listener is up. A ping here would use up id 0, which AnswersOverHTTP expects for its own
    // first ping. The loop pauses 200 times 50 ms, so about 10 s, before it gives up waiting.
    if (Curl("GET", probe + "/debug/", {}, "", {"-k"}).status != 0) break;
    std::this_thread::sleep_for(50ms);
  }
  return s;
}

// Checks both directions: with present true all four headers must be there, with false not one of
// them may be. Only the value of cache-control is compared.
void ExpectNoCache(const HTTPAnswer& a, bool present) {
  for (const char* h : {"cache-control", "pragma", "expires", "surrogate-control"}) {
    EXPECT_EQ(a.Has(h), present) << h;
  }
  if (present) {
    EXPECT_EQ(a.Header("cache-control"), "no-store, no-cache, must-revalidate, proxy-revalidate");
  }
}

// A body that is not JSON records a failure and gives "", so the caller's comparison fails as well
// instead of dereferencing an empty result.
std::string Id(const HTTPAnswer& a) {
  auto v = json::Parse(a.body);
  EXPECT_TRUE(v) << a.body;
  return v ? Field(*v, "id") : "";
}

TEST(Server, AnswersOverHTTP) {
  auto s = Start({});
  ASSERT_TRUE(s.server->WaitForMessage("starting HTTP API..."));

  auto ping = Curl("GET", s.http + "/api/v1/ping");
  EXPECT_EQ(ping.proto, "HTTP/1.1");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.Header("content-type"), "application/json");
  ExpectNoCache(ping, true);
  EXPECT_EQ(Id(ping), "0");
  EXPECT_EQ(Id(Curl("GET", s.http + "/api/v1/ping")), "1");
  // A wrong token does not matter to ping: it is answered like the others and draws the next id.
  EXPECT_EQ(Id(Curl("GET", s.http + "/api/v1/ping", {"Authorization: Bearer wrong"})), "2");

  // The refusal is plain text and carries none of the no-cache headers that ping has just shown.
  auto refused = Curl("POST", s.http + "/api/v1/verify-api-token", {"Authorization: Bearer wrong"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "unauthorized\n");
  EXPECT_EQ(refused.Header("content-type"), "text/plain; charset=utf-8");
  ExpectNoCache(refused, false);

  // The body is 1 MiB of text that is not JSON; the route must still answer 200, so its content
  // does not count.
  auto verified = Curl("POST", s.http + "/api/v1/verify-api-token", {kAuth}, std::string(1 << 20, 'x'));
  EXPECT_EQ(verified.status, 200);
  EXPECT_EQ(Id(verified), "3");  // the refusal drew no id
  // The doubled brace closes the empty data object and then the whole answer, so data must also be
  // its last member.
  EXPECT_NE(verified.body.find(R"("data":{}})"), std::string::npos) << verified.body;

  auto readOnly = Curl("POST", s.http + "/api/v1/put-into-read-only-mode", {kAuth});
  EXPECT_EQ(readOnly.status, 200);
  EXPECT_EQ(readOnly.body, "{}");

  // The router's own answers; the UI and its settings are not there without --with-ui.
  EXPECT_EQ(Curl("GET", s.http + "/api/v1/ui-settings", {kAuth}).status, 404);
  auto notFound = Curl("GET", s.http + "/");
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.body, "404 page not found\n");
  // The path exists for POST only, and the allow header must say so. With the UI switched on the
  // same request gets a 404, as the HTTPS test shows.
  auto wrongMethod = Curl("GET", s.http + "/api/v1/verify-api-token", {kAuth});
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_NE(wrongMethod.Header("allow").find("POST"), std::string::npos);
  auto redirect = Curl("GET", s.http + "/api/v1//ping");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("location"), "/api/v1/ping");
  EXPECT_EQ(Curl("GET", s.http + "/debug/cmdline").status, 401);
  // The token was passed as a command-line flag, so this route would give it away if it printed
  // the arguments as they are.
  auto cmdline = Curl("GET", s.http + "/debug/cmdline", {kAuth});
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_EQ(cmdline.body.find(kToken), std::string::npos) << cmdline.body;

  // Nothing of the token reached the log.
  for (const auto& v : s.server->Logs()) EXPECT_EQ(json::RawText(v).find(kToken), std::string::npos);
  // The same record was awaited at the start of the test: WaitForMessage also finds what has
  // already been logged. The port must be a JSON number, not a string.
  auto starting = s.server->WaitForMessage("starting HTTP API...");
  ASSERT_TRUE(starting);
  EXPECT_TRUE(starting->Find("port")->IsNumber());
}

// Unpacks a whole gzip body in one call, and gives "" when it is cut short, damaged or larger than
// the buffer.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  inflateInit2(&z, 16 + MAX_WBITS);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH asks for everything at once, so the output must fit in the 1 MiB set aside above.
  // Only Z_STREAM_END means that the end of the stream was reached.
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

TEST(Server, AnswersOverHTTPSWithHTTP2AndServesTheUI) {
  TempDir dir;
  Certificate cert = MakeCertificate(dir);
  auto s = Start({"--with-ui"}, true, &cert);
  ASSERT_TRUE(s.server->WaitForMessage("starting HTTPS API..."));
  // The certificate is made for this test and curl has no reason to trust it, hence -k.
  const std::vector<std::string> h2{"--http2", "-k"};

  auto ping = Curl("GET", s.https + "/api/v1/ping", {}, "", h2);
  EXPECT_EQ(ping.proto, "HTTP/2");
  EXPECT_EQ(ping.status, 200);
  ExpectNoCache(ping, true);
  auto refused = Curl("POST", s.https + "/api/v1/verify-api-token", {}, "", h2);
  EXPECT_EQ(refused.status, 401);
  ExpectNoCache(refused, false);
  EXPECT_EQ(Curl("POST", s.https + "/api/v1/verify-api-token", {kAuth}, "", h2).status, 200);
  auto readOnly = Curl("POST", s.https + "/api/v1/put-into-read-only-mode", {kAuth}, "", h2);
  EXPECT_EQ(readOnly.status, 200);
  EXPECT_EQ(readOnly.body, "{}");
  // With the UI served, GET requests under /api/ have a catch-all route of their own, so a GET of
  // a POST route is not found rather than refused for its method. The DELETE below is outside that
  // catch-all and still gets 405.
  EXPECT_EQ(Curl("GET", s.https + "/api/v1/verify-api-token", {kAuth}, "", h2).status, 404);  // "GET /api/"
  EXPECT_EQ(Curl("DELETE", s.https + "/api/v1/ping", {}, "", h2).status, 405);
  // Without --path-as-is curl would itself drop the "./" before sending, and the server would have
  // nothing to redirect.
  auto redirect = Curl("GET", s.https + "/api/v1/./ping", {}, "", {"--http2", "-k", "--path-as-is"});
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("location"), "/api/v1/ping");
  auto settings = Curl("GET", s.https + "/api/v1/ui-settings", {kAuth}, "", h2);
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(settings.body, R"({"isOstrelAiEnabled":false})");

  // The UI's page, compressed and cacheable, also on HTTP; an API path never falls through to it.
  auto page = Curl("GET", s.https + "/queries", {"Accept-Encoding: gzip, deflate"}, "", h2);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-encoding"), "gzip");
  EXPECT_EQ(page.Header("vary"), "Accept-Encoding");
  EXPECT_EQ(page.Header("cache-control"), "max-age=86400");
  EXPECT_NE(Gunzip(page.body).find("<korvala-app></korvala-app>"), std::string::npos);
  // The policy is compared as a whole: a change to any directive in the server has to be repeated
  // here.
  EXPECT_EQ(page.Header("content-security-policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; object-src 'none'; "
            "base-uri 'none'; frame-ancestors 'none'");
  auto plain = Curl("GET", s.http + "/dist");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("content-type"), "text/html; charset=utf-8");
  auto api = Curl("GET", s.http + "/api/v1/nonexistent", {kAuth});
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, "404 page not found\n");
}

// Every interface includes IPv6: both listeners answer on ::1 as on 127.0.0.1.
TEST(Server, BothListenersAnswerOverIPv6AndIPv4) {
  if (!http::testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 on this machine";
  TempDir dir;
  Certificate cert = MakeCertificate(dir);
  auto s = Start({}, true, &cert);
  ASSERT_TRUE(s.server->WaitForMessage("starting HTTPS API..."));
  // Takes what follows the last colon, which works because the base URLs end in the port.
  auto port = [](const std::string& url) { return url.substr(url.rfind(':') + 1); };
  // Each URL comes with the curl options it needs: -g stops curl from reading the brackets of
  // [::1] as a range pattern, and -k accepts the test's certificate.
  for (const auto& [url, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {s.http, {}},
           {"http://[::1]:" + port(s.http), {"-g"}},
           {s.https, {"-k"}},
           {"https://[::1]:" + port(s.https), {"-g", "-k", "--http2"}},
       }) {
    auto ping = Curl("GET", url + "/api/v1/ping", {}, "", extra);
    EXPECT_EQ(ping.status, 200) << url;
    EXPECT_NE(ping.body.find("\"type\":\"io.korvala.api.ping-received\""), std::string::npos)
        << url << ": " << ping.body;
  }
}

// A HEAD answer of the UI's files describes the GET's, compressed or not.
TEST(Server, AHeadRequestOfTheUIDescribesTheGet) {
  auto s = Start({"--with-ui"});
  for (const char* path : {"/", "/index.css", "/queries"}) {
    for (const auto& headers : std::vector<std::vector<std::string>>{{}, {"Accept-Encoding: gzip"}}) {
      SCOPED_TRACE(std::string(path) + (headers.empty() ? "" : " with gzip"));
      auto get = Curl("GET", s.http + path, headers);
      auto head = Curl("HEAD", s.http + path, headers);
      ASSERT_EQ(get.status, 200);
      EXPECT_EQ(head.status, 200);
      // The length is that of the body as it was sent, so with gzip the HEAD answer must give the
      // compressed size, not the size of the file.
      EXPECT_EQ(head.Header("content-length"), std::to_string(get.body.size()));
      for (const char* name : {"content-type", "content-encoding", "cache-control"}) {
        EXPECT_EQ(head.Header(name), get.Header(name)) << name;
      }
      EXPECT_TRUE(head.body.empty());
    }
  }
}

TEST(Server, ShutsDownGracefullyOnTheFirstInterrupt) {
  auto s = Start({});
  ASSERT_TRUE(s.server->WaitForMessage("starting HTTP API..."));
  auto dirs = DataDirectories(*s.server);
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_NE(dirs[0], dirs[1]);
  struct stat st {};
  ASSERT_EQ(::stat(dirs[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // readable by its owner only
  EXPECT_TRUE(Exists(dirs[1]));

  s.server->Signal(SIGINT);
  EXPECT_EQ(s.server->Wait(), 0);
  auto messages = s.server->Messages();
  // Messages is read after Wait, so the log has its last records, and these three must close it in
  // this order with nothing between or after them.
  std::vector<std::string> tail(messages.end() - 3, messages.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"shutting down gracefully...",
                                            "this may take a while, press <ctrl>+<c> to immediately shutdown",
                                            "shut down gracefully"}));
  EXPECT_FALSE(Exists(dirs[0]));
  EXPECT_FALSE(Exists(dirs[1]));
}

TEST(Server, TerminationIsHandledLikeAnInterrupt) {
  auto s = Start({});
  ASSERT_TRUE(s.server->WaitForMessage("starting HTTP API..."));
  s.server->Signal(SIGTERM);
  // Status 0 shows that the signal was handled: a process that SIGTERM kills would be reported as
  // 128 + 15 = 143.
  EXPECT_EQ(s.server->Wait(), 0);
  EXPECT_TRUE(s.server->WaitForMessage("shut down gracefully", 1s));
}

TEST(Server, TheThirdInterruptEndsAtOnceWithStatusOne) {
  auto s = Start({});
  ASSERT_TRUE(s.server->WaitForMessage("starting HTTP API..."));
  auto dirs = DataDirectories(*s.server);
  ASSERT_EQ(dirs.size(), 2u);
  // Enough files that removing the data directory outlasts the three interrupts.
  for (int d = 0; d < 40; ++d) {
    // The files go into the first directory the server announced, one of the two its shutdown
    // removes: 40 times 1000 makes 40,000 of them.
    std::string sub = dirs[0] + "/fill" + std::to_string(d);
    std::filesystem::create_directory(sub);
    for (int f = 0; f < 1000; ++f) std::ofstream(sub + "/" + std::to_string(f));
  }
  // Each interrupt once the one before is answered: at fixed intervals a quiet machine removed the
  // files before the third came, and close ones could arrive as one.
  s.server->Signal(SIGINT);
  ASSERT_TRUE(s.server->WaitForMessage("shutting down gracefully...", 10s));
  s.server->Signal(SIGINT);
  ASSERT_TRUE(s.server->WaitForMessage("confirm non-graceful shutdown by pressing <ctrl>+<c> again", 10s));
  s.server->Signal(SIGINT);
  EXPECT_EQ(s.server->Wait(), 1);
  auto messages = s.server->Messages();
  // Gives a message's position, or messages.size() when it was not logged. In the chain below a
  // missing message would need a successor beyond the end, which cannot be; only the last one
  // could be missing unnoticed, so it is compared with the size itself.
  auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  EXPECT_LT(at("shutting down gracefully..."), at("confirm non-graceful shutdown by pressing <ctrl>+<c> again"));
  EXPECT_LT(at("confirm non-graceful shutdown by pressing <ctrl>+<c> again"),
            at("CAUTION: this will cause data loss and/or data corruption"));
  EXPECT_LT(at("CAUTION: this will cause data loss and/or data corruption"), at("shut down non-gracefully"));
  EXPECT_LT(at("shut down non-gracefully"), static_cast<long>(messages.size()));
  // The graceful path must not also report its end once the third interrupt has cut it short.
  EXPECT_EQ(std::find(messages.begin(), messages.end(), "shut down gracefully"), messages.end());
  for (const auto& v : s.server->Logs()) {
    if (Field(v, "msg") == "shut down non-gracefully" || Field(v, "msg").starts_with("confirm")) {
      EXPECT_EQ(Field(v, "level"), "WARN");
    }
  }
  std::error_code ec;
  // The error code overload does not throw, so a directory that is already gone or cannot be
  // removed does not fail the test.
  std::filesystem::remove_all(dirs[0], ec);  // what the cut-short shutdown left behind
  std::filesystem::remove_all(dirs[1], ec);
}

TEST(Server, AFailedListenerClosesTheAPIButTheProcessKeepsRunning) {
  TempDir dir;
  // Neither file is ever created, so the HTTPS listener cannot load its certificate, while HTTP,
  // which Start probes, comes up.
  Certificate missing{dir.File("no-cert.pem"), dir.File("no-key.pem")};
  auto s = Start({}, true, &missing);
  auto failed = s.server->WaitForMessage("failed to run HTTPS API");
  ASSERT_TRUE(failed);
  EXPECT_EQ(Field(*failed, "level"), "ERROR");
  EXPECT_FALSE(Field(*failed, "error").empty());

  auto ping = Curl("GET", s.http + "/api/v1/ping");
  EXPECT_EQ(ping.status, 503);
  EXPECT_EQ(ping.body, "server is shutting down\n");
  // The token is checked before the closed state: without one the answer is 401, not the 503 that
  // ping gets.
  EXPECT_EQ(Curl("POST", s.http + "/api/v1/verify-api-token").status, 401);
  // Wait with a time limit gives an empty result when the process has not ended by then.
  EXPECT_FALSE(s.server->Wait(300ms).has_value());  // still running

  auto dirs = DataDirectories(*s.server);
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_TRUE(Exists(dirs[0]));  // kept until the shutdown
  s.server->Signal(SIGINT);
  // The earlier listener failure does not show in the exit status: an interrupt still ends the
  // process with 0.
  EXPECT_EQ(s.server->Wait(), 0);
  EXPECT_FALSE(Exists(dirs[0]));
}

TEST(Server, DevelopmentModeIsAnnouncedFirst) {
  auto s = Start({"--development-mode"});
  ASSERT_TRUE(s.server->WaitForMessage("development mode enabled"));
  ASSERT_TRUE(s.server->WaitForMessage("starting HTTP API..."));
  // Read once the later start record is in, so the first place is judged on a log that already
  // holds the whole start.
  auto messages = s.server->Messages();
  EXPECT_EQ(messages.front(), "development mode enabled");
  s.server->Signal(SIGINT);
  EXPECT_EQ(s.server->Wait(), 0);
}

}  // namespace
}  // namespace korvala::e2e
