// What a client that sends garbage gets: every endpoint that reads a body, over HTTP/1.1 and over
// HTTP/2, answers each kind of bad input with a 4xx and a text that says what is wrong; nothing is
// written, and the server keeps answering and verifies clean afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.hpp"
#include "http/test_util.hpp"

namespace korvala::e2e {
namespace {

const std::string kToken = "e2e-bad-input-token";
const std::string kAuth = "Authorization: Bearer " + kToken;

struct Running {
  TempDir dir;
  Certificate cert = MakeCertificate(dir);
  int httpPort = FreePort();
  std::unique_ptr<Server> server;
  std::string http, https;

  Running() {
    int httpsPort = FreePort();
    server = std::make_unique<Server>(std::vector<std::string>{
        "run", "--api-token=" + kToken, "--data-directory-temporary", "--with-ui", "--http-enabled",
        "--http-port=" + std::to_string(httpPort), "--https-port=" + std::to_string(httpsPort),
        "--https-certificate-file=" + cert.cert, "--https-private-key-file=" + cert.key});
    http = "http://127.0.0.1:" + std::to_string(httpPort);
    https = "https://localhost:" + std::to_string(httpsPort);
    for (int i = 0; i < 200; ++i) {
      if (Curl("GET", http + "/api/v1/ping").status == 200 &&
          Curl("GET", https + "/api/v1/ping", {}, "", {"-k"}).status == 200) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
};

struct Proto {
  std::string name, base;
  std::vector<std::string> curl;
};

// An endpoint that reads a body, with two bodies of the right shape: in the first, @ stands for a
// string the endpoint checks (a subject, an event type, a hash); in the second, # for a JSON value
// it reads (a number, or a nested array in its place).
struct Endpoint {
  std::string path, stringShape, valueShape;
  bool bodyOptional = false;  // an absent body is a request of its own here
  bool longTextsStored = false;  // a store without a line limit takes a subject of any length
  bool textIsQuery = false;  // a query that does not parse is answered 200 with an error line
};
const std::vector<Endpoint> kEndpoints = {
    {"/write-events",
     R"({"events":[{"source":"https://x.example","subject":"@","type":"io.example.thing-done","data":{"n":1}}]})",
     R"({"events":[{"source":"https://x.example","subject":"/a","type":"io.example.thing-done","data":{"n":#}}]})"},
    {"/read-events", R"({"subject":"@"})", R"({"subject":"/a","options":{"recursive":#}})"},
    {"/read-subjects", R"({"baseSubject":"@"})", R"({"baseSubject":#})"},
    {"/observe-events", R"({"subject":"@"})", R"({"subject":"/a","options":{"recursive":#}})"},
    {"/register-event-schema", R"({"eventType":"@","schema":{"type":"object"}})",
     R"({"eventType":"io.example.thing-done","schema":{"type":"object","maximum":#}})"},
    {"/audit-history", R"({"latestEventId":"0","latestEventHash":"@"})",
     R"({"latestEventId":#,"latestEventHash":"0000000000000000000000000000000000000000000000000000000000000000"})", true},
    {"/restore", R"({"type":"schema","payload":{"eventType":"@","schema":"{}"}})",
     R"({"type":"event","payload":{"event":#,"hash":"x"}})", true},
    {"/format-ostrel-query", R"({"query":"@"})", R"({"query":#})"},
    {"/run-ostrel-query", R"({"query":"@"})", R"({"query":#})", false, false, true},
    {"/api/v2/write-events",
     R"({"events":[{"source":"https://x.example","subject":"@","type":"io.example.thing-done","data":{"n":1}}]})",
     R"({"events":[{"source":"https://x.example","subject":"/a","type":"io.example.thing-done","data":{"n":#}}]})",
     false, true},
};

// The endpoints below "/api/v1" are named by the rest of their path.
std::string Url(const std::string& base, const std::string& path) {
  return base + (path.starts_with("/api/") ? path : "/api/v1" + path);
}

std::string Fill(const std::string& shape, const std::string& text) {
  std::string out;
  for (char c : shape) {
    if (c == '@' || c == '#') {
      out += text;
    } else {
      out += c;
    }
  }
  return out;
}

struct BadBody {
  std::string name;
  std::function<std::string(const Endpoint&)> make;
};
std::vector<BadBody> BadBodies() {
  return {
      {"malformed JSON", [](const Endpoint& e) { auto b = Fill(e.stringShape, "/a"); return b.substr(0, b.size() / 2); }},
      {"an array at the top", [](const Endpoint&) { return std::string("[]"); }},
      {"a string at the top", [](const Endpoint&) { return std::string(R"("text")"); }},
      {"a number at the top", [](const Endpoint&) { return std::string("42"); }},
      {"invalid UTF-8", [](const Endpoint& e) { return Fill(e.stringShape, "/a\xff\xfe"); }},
      {"an escaped NUL", [](const Endpoint& e) { return Fill(e.stringShape, "/a\\u0000b"); }},
      {"a raw NUL", [](const Endpoint& e) { return Fill(e.stringShape, std::string("/a\0b", 4)); }},
      {"a 1 MB string", [](const Endpoint& e) { return Fill(e.stringShape, "/" + std::string(1 << 20, 'a')); }},
      {"a number beyond a double", [](const Endpoint& e) { return Fill(e.valueShape, "1e400"); }},
      {"deep nesting",
       [](const Endpoint& e) { return Fill(e.valueShape, std::string(50000, '[') + std::string(50000, ']')); }},
      {"trailing data", [](const Endpoint& e) { return Fill(e.stringShape, "/a") + " {}"; }},
      {"an empty body", [](const Endpoint&) { return std::string(); }},
  };
}

// The server has nothing: no event, no subject but the root, no schema, and it verifies clean.
void ExpectUntouchedAndHealthy(const Running& r) {
  EXPECT_EQ(Curl("GET", r.http + "/api/v1/ping").status, 200);
  auto events = Curl("POST", r.http + "/api/v1/read-events", {kAuth}, R"({"subject":"/","options":{"recursive":true}})");
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.body.find("\"event\""), std::string::npos) << events.body.substr(0, 300);
  auto types = Curl("POST", r.http + "/api/v1/read-event-types", {kAuth});
  EXPECT_EQ(types.status, 200);
  EXPECT_EQ(types.body.find("eventType"), std::string::npos) << types.body.substr(0, 300);
  auto verified = Curl("POST", r.http + "/api/v1/verify-store", {kAuth});
  EXPECT_EQ(verified.status, 200);
  EXPECT_NE(verified.body.find(R"({"type":"result","payload":{"errors":[],"warnings":[]}})"), std::string::npos)
      << verified.body;
}

TEST(BadInput, EveryBodyEndpointRefusesEachKindOfGarbageOnBothProtocolsAndNothingIsWritten) {
  Running r;
  const std::vector<Proto> protos = {{"HTTP/1.1", r.http, {"--http1.1"}}, {"HTTP/2", r.https, {"--http2", "-k"}}};
  for (const auto& p : protos) {
    for (const auto& e : kEndpoints) {
      for (const auto& bad : BadBodies()) {
        if (bad.name == "an empty body" && e.bodyOptional) continue;
        if (bad.name == "a 1 MB string" && e.longTextsStored) continue;
        for (const std::string contentType : {"application/json", "text/plain"}) {
          auto a = Curl("POST", Url(p.base, e.path), {kAuth, "Content-Type: " + contentType},
                        bad.make(e), p.curl);
          SCOPED_TRACE(p.name + " " + e.path + ": " + bad.name + " as " + contentType);
          EXPECT_EQ(a.proto, p.name);
          // A query with a NUL in it is a query that does not parse; text that is not UTF-8 is no JSON.
          if (e.textIsQuery && bad.name == "an escaped NUL") {
            EXPECT_EQ(a.status, 200);
            EXPECT_NE(a.body.find(R"({"type":"error")"), std::string::npos) << a.body.substr(0, 300);
            continue;
          }
          EXPECT_GE(a.status, 400);
          EXPECT_LT(a.status, 500) << a.body.substr(0, 300);
          EXPECT_FALSE(a.body.empty()) << "a refusal says why";
          EXPECT_EQ(a.body.find("\"type\":\"event\""), std::string::npos);
        }
      }
    }
  }
  ExpectUntouchedAndHealthy(r);
}

// Authorization is checked before any body is looked at: missing, wrong, or sent twice.
TEST(BadInput, AMissingWrongOrDoubledAuthorizationIsRefusedEverywhere) {
  Running r;
  const std::vector<Proto> protos = {{"HTTP/1.1", r.http, {"--http1.1"}}, {"HTTP/2", r.https, {"--http2", "-k"}}};
  const std::vector<std::pair<std::string, std::vector<std::string>>> headers = {
      {"missing", {}},
      {"wrong", {"Authorization: Bearer nope"}},
      {"right then wrong", {kAuth, "Authorization: Bearer nope"}},
      {"wrong then right", {"Authorization: Bearer nope", kAuth}},
      {"right twice", {kAuth, kAuth}},
  };
  std::vector<std::string> paths = {"/verify-api-token", "/health", "/diagnostics", "/read-event-types",
                                    "/verify-store", "/backup", "/put-into-read-only-mode"};
  for (const auto& e : kEndpoints) paths.push_back(e.path);
  for (const auto& p : protos) {
    for (const auto& path : paths) {
      for (const auto& [name, hs] : headers) {
        std::string method = (path == "/health" || path == "/diagnostics") ? "GET" : "POST";
        std::string body = method == "POST" ? Fill(kEndpoints[0].stringShape, "/a") : "";
        auto a = Curl(method, Url(p.base, path), hs, body, p.curl);
        EXPECT_EQ(a.status, 401) << p.name << " " << path << " " << name << ": " << a.body.substr(0, 200);
        EXPECT_EQ(a.body, "unauthorized\n") << p.name << " " << path << " " << name;
      }
    }
  }
  // Not even put-into-read-only-mode went through: a write is still taken.
  auto written = Curl("POST", r.http + "/api/v1/write-events", {kAuth}, Fill(kEndpoints[0].stringShape, "/a"));
  EXPECT_EQ(written.status, 200) << written.body;
}

// Text inside an event's data that is not UTF-8, or an unpaired surrogate escape, is refused with
// what is wrong and where, on both generations of the write endpoint; nothing is stored.
TEST(BadInput, DataThatIsNotUnicodeIsRefusedWithWhereItIs) {
  Running r;
  struct Case {
    std::string name, data, message;
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8", "{\"title\":\"Snow \xFF Crash\"}",
       "invalid UTF-8 at offset @, in the value at /events/0/data/title (byte '\\xff')"},
      {"a truncated sequence", "{\"a\":[\"ok\",\"\xE2\x82\"]}",
       "invalid UTF-8 at offset @, in the value at /events/0/data/a/1 (byte '\\xe2')"},
      {"an encoded surrogate", "{\"a\":\"\xED\xA0\x80\"}",
       "invalid UTF-8 at offset @, in the value at /events/0/data/a (byte '\\xed')"},
      {"a lone surrogate escape", R"({"a":"\ud800"})",
       "unpaired UTF-16 surrogate \\ud800 at offset @, in the value at /events/0/data/a: "},
  };
  for (const std::string path : {"/api/v1/write-events", "/api/v2/write-events"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + ": " + c.name);
      std::string body =
          R"({"events":[{"source":"https://x.example","subject":"/a","type":"io.example.thing-done","data":)" + c.data +
          "}]}";
      // The offset is that of the first byte the parser refused: the bad byte, or the escape.
      size_t at = body.find_first_of(c.name == "a lone surrogate escape" ? "\\" : "\xFF\xE2\xED");
      std::string message = c.message;
      message.replace(message.find('@'), 1, std::to_string(at));
      auto a = Curl("POST", r.http + path, {kAuth, "Content-Type: application/json"}, body);
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_TRUE(a.body.starts_with(message)) << a.body;
    }
  }
  ExpectUntouchedAndHealthy(r);
}

// A chunked body whose framing is broken is the client's fault: 400 with the reason, never a 500,
// on every endpoint that reads a body, and nothing is written.
TEST(BadInput, AMalformedChunkedBodyIsRefusedWith400) {
  Running r;
  const std::string body = Fill(kEndpoints[0].stringShape, "/a");
  struct Framing {
    std::string name, chunks;
  };
  const std::vector<Framing> framings = {
      {"a size of 17 hex digits", "10000000000000000\r\n" + body + "\r\n0\r\n\r\n"},
      {"a negative size", "-5\r\n" + body + "\r\n0\r\n\r\n"},
      {"a size line ended by a bare LF", fmt::format("{:x}\n", body.size()) + body + "\r\n0\r\n\r\n"},
  };
  for (const auto& e : kEndpoints) {
    for (const auto& f : framings) {
      SCOPED_TRACE(e.path + ": " + f.name);
      http::testing::RawClient c(static_cast<uint16_t>(r.httpPort));
      ASSERT_TRUE(c.Send("POST " + Url("", e.path) +
                         " HTTP/1.1\r\nHost: x\r\n" + kAuth +
                         "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + f.chunks));
      auto answer = c.ReadResponse(false, 15s);
      ASSERT_TRUE(answer);
      if (e.path == "/restore") {
        // The restore reads its body as a stream: the refusal is its own, never a 500.
        EXPECT_EQ(answer->status, 400) << answer->body;
        continue;
      }
      EXPECT_EQ(answer->status, 400) << answer->body;
      EXPECT_TRUE(answer->body.starts_with("http: malformed request body: ")) << answer->body;
    }
  }
  ExpectUntouchedAndHealthy(r);
}

// A body on a GET is read past, never taken for the next request on the same connection.
TEST(BadInput, ABodyOnAGetIsNotTakenForTheNextRequest) {
  Running r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(r.httpPort));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The body is itself a request that would put the store into read-only mode if it were taken as one.
  const std::string smuggled = "POST /api/v1/put-into-read-only-mode HTTP/1.1\r\nHost: x\r\n" + kAuth +
                               "\r\nContent-Length: 0\r\n\r\n";
  const std::string requests = "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled +
                               "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  std::string answers;
  char buf[4096];
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answers.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t count = 0;
  for (size_t pos = 0; (pos = answers.find("HTTP/1.1 ", pos)) != std::string::npos; pos += 9) {
    ++count;
    EXPECT_EQ(answers.substr(pos, 12), "HTTP/1.1 200") << answers;
  }
  EXPECT_EQ(count, 2u) << answers;
  auto written = Curl("POST", r.http + "/api/v1/write-events", {kAuth}, Fill(kEndpoints[0].stringShape, "/a"));
  EXPECT_EQ(written.status, 200) << "the store must still be writable: " << written.body;
}

}  // namespace
}  // namespace korvala::e2e
