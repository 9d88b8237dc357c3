// The event endpoints as a client meets them, over HTTP/1.1 and over TLS with HTTP/2: writing,
// reading and observing events, listing event types, the refusals of bad writes, and what a client
// that stalls or sends too much does to the server.
#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.hpp"

namespace korvala::e2e {
namespace {

const std::string kToken = "e2e-events-token";
const std::string kAuth = "Authorization: Bearer " + kToken;
const std::string kZeros(64, '0');

struct Running {
  TempDir dir;
  Certificate cert = MakeCertificate(dir);
  int httpPort = FreePort();
  std::unique_ptr<Server> server;
  std::string http, https;

  Running() {
    int httpsPort = FreePort();
    server = std::make_unique<Server>(std::vector<std::string>{
        "run", "--api-token=" + kToken, "--data-directory-temporary", "--http-enabled",
        "--http-port=" + std::to_string(httpPort), "--https-port=" + std::to_string(httpsPort),
        "--https-certificate-file=" + cert.cert, "--https-private-key-file=" + cert.key});
    http = "http://127.0.0.1:" + std::to_string(httpPort);
    https = "https://localhost:" + std::to_string(httpsPort);
    for (int i = 0; i < 200; ++i) {
      if (Curl("GET", http + "/debug/", {}, "", {}).status != 0 && Curl("GET", https + "/debug/", {}, "", {"-k"}).status != 0) break;
      std::this_thread::sleep_for(50ms);
    }
  }
};

// How a test reaches the server: plain HTTP/1.1, or HTTP/2 over TLS.
struct Proto {
  std::string name, base;
  std::vector<std::string> curl;
};
std::vector<Proto> Protos(const Running& r) {
  return {{"HTTP/1.1", r.http, {"--http1.1"}}, {"HTTP/2", r.https, {"--http2", "-k"}}};
}

HTTPAnswer Post(const Proto& p, const std::string& endpoint, const std::string& body) {
  return Curl("POST", p.base + "/api/v1" + endpoint, {kAuth, "Content-Type: application/json"}, body, p.curl);
}

std::vector<json::Value> Lines(const std::string& body) {
  std::vector<json::Value> out;
  for (size_t pos = 0, nl; (nl = body.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    auto v = json::Parse(body.substr(pos, nl - pos));
    EXPECT_TRUE(v) << body.substr(pos, nl - pos);
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

std::string Event(const std::string& subject, const std::string& data = R"({"n":1})",
                  const std::string& type = "io.example.book-acquired") {
  return R"({"source":"https://library.example","subject":")" + subject + R"(","type":")" + type +
         R"(","data":)" + data + "}";
}

std::string Events(const std::vector<std::string>& events, const std::string& more = "") {
  std::string body = R"({"events":[)";
  for (size_t i = 0; i < events.size(); ++i) body += (i ? "," : "") + events[i];
  return body + "]" + more + "}";
}

// The keys of an object in the order they were written.
std::vector<std::string> KeysInOrder(const std::string& objectText) {
  std::vector<std::string> keys;
  int depth = 0;
  bool inString = false;
  std::string current;
  for (size_t i = 0; i < objectText.size(); ++i) {
    char c = objectText[i];
    if (inString) {
      if (c == '\\') {
        current += objectText[++i];
      } else if (c == '"') {
        inString = false;
        if (depth == 1 && i + 1 < objectText.size() && objectText[i + 1] == ':') keys.push_back(current);
      } else {
        current += c;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      current.clear();
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return keys;
}

// A program whose standard output is read line by line as it comes, each line with its arrival.
class Streaming {
 public:
  explicit Streaming(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // A group of its own, so that nothing sent to the test's process group reaches it: the stopped
      // observer once ended by SIGHUP under a parallel test run, which the kernel sends to a group
      // with stopped members once it is left without a parent outside it.
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buf[8192];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        auto now = Clock::now();
        std::lock_guard lock(mu_);
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
          lines_.push_back({now, pending.substr(0, nl)});
        }
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Streaming() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
    reader_.join();
  }

  struct Line {
    Clock::time_point at;
    std::string text;
  };
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool WaitForLines(size_t n, Clock::duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n || ended_; }) && lines_.size() >= n;
  }
  pid_t Pid() const { return pid_; }
  // The exit status, or nullopt while it still runs after timeout.
  std::optional<int> Wait(Clock::duration timeout) {
    auto until = Clock::now() + timeout;
    while (!status_) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (Clock::now() >= until) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  bool ended_ = false;
};

std::unique_ptr<Streaming> Observe(const Proto& p, const std::string& body) {
  std::vector<std::string> argv{"curl", "-s", "-N", "--max-time", "60", "-X", "POST", "-H", kAuth, "-H",
                                "Content-Type: application/json", "--data-binary", body};
  argv.insert(argv.end(), p.curl.begin(), p.curl.end());
  argv.push_back(p.base + "/api/v1/observe-events");
  return std::make_unique<Streaming>(argv);
}

bool IsHeartbeat(const std::string& line) { return line == R"({"type":"heartbeat","payload":{}})"; }

TEST(Events, WrittenEventsChainAndReadBackInEveryOrderAndBound) {
  Running r;
  for (const Proto& p : Protos(r)) {
    SCOPED_TRACE(p.name);
    // Each protocol writes under a subject of its own, so the two rounds do not see each other.
    const std::string root = p.name == "HTTP/1.1" ? "/h1" : "/h2";
    auto empty = Post(p, "/read-events", R"({"subject":")" + root + R"(","options":{"recursive":true}})");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.Header("content-type"), "application/x-ndjson");
    EXPECT_EQ(empty.body, "");

    auto written = Post(p, "/write-events", Events({Event(root + "/books/1"), Event(root + "/books/2")}));
    ASSERT_EQ(written.status, 200) << written.body;
    EXPECT_EQ(written.proto, p.name);
    EXPECT_EQ(written.Header("content-type"), "application/json");
    auto answer = json::Parse(written.body);
    ASSERT_TRUE(answer && answer->IsArray() && answer->AsArray().size() == 2) << written.body;
    const auto& first = answer->AsArray()[0];
    const auto& second = answer->AsArray()[1];
    if (p.name == "HTTP/1.1") {
      EXPECT_EQ(Field(first, "id"), "0");
      EXPECT_EQ(Field(first, "predecessorhash"), kZeros);
    }
    EXPECT_EQ(std::stoll(Field(second, "id")), std::stoll(Field(first, "id")) + 1);
    EXPECT_EQ(Field(second, "predecessorhash"), Field(first, "hash"));
    EXPECT_EQ(KeysInOrder(written.body.substr(1, written.body.find("},{"))),
              (std::vector<std::string>{"source", "subject", "type", "specversion", "id", "time", "datacontenttype",
                                        "predecessorhash", "data", "hash"}));
    ASSERT_EQ(Post(p, "/write-events", Events({Event(root + "/books/1", R"({"n":2})", "io.example.book-lent")})).status,
              200);

    auto read = Post(p, "/read-events", R"({"subject":")" + root + R"(/books/1"})");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.Header("content-type"), "application/x-ndjson");
    auto lines = Lines(read.body);
    ASSERT_EQ(lines.size(), 2u) << read.body;
    EXPECT_EQ(Field(lines[0], "type"), "event");
    EXPECT_EQ(json::RawText(*lines[0].Find("payload")), json::RawText(first));
    std::string firstLine = read.body.substr(0, read.body.find('\n'));
    std::string payload = firstLine.substr(firstLine.find("\"payload\":") + 10);
    payload.pop_back();
    EXPECT_EQ(KeysInOrder(payload).back(), "hash");
    const std::string firstID = Field(first, "id");
    const std::string lastID = Field(*lines[1].Find("payload"), "id");

    auto ids = [&](const std::string& body) {
      std::vector<std::string> out;
      for (const auto& l : Lines(body)) out.push_back(Field(*l.Find("payload"), "id"));
      return out;
    };
    const std::string secondID = Field(second, "id");
    EXPECT_EQ(ids(Post(p, "/read-events", R"({"subject":")" + root + R"(","options":{"recursive":true}})").body),
              (std::vector<std::string>{firstID, secondID, lastID}));
    EXPECT_EQ(ids(Post(p, "/read-events",
                       R"({"subject":")" + root + R"(","options":{"recursive":true,"order":"antichronological"}})")
                      .body),
              (std::vector<std::string>{lastID, secondID, firstID}));
    EXPECT_EQ(ids(Post(p, "/read-events",
                       R"({"subject":")" + root + R"(","options":{"recursive":true,"lowerBound":{"id":")" + firstID +
                           R"(","type":"exclusive"},"upperBound":{"id":")" + lastID + R"(","type":"exclusive"}}})")
                      .body),
              (std::vector<std::string>{secondID}));
    EXPECT_EQ(ids(Post(p, "/read-events",
                       R"({"subject":")" + root + R"(","options":{"recursive":true,"fromLatestEvent":{"subject":")" +
                           root + R"(/books/1","type":"io.example.book-acquired","ifEventIsMissing":"read-nothing"}}})")
                      .body),
              (std::vector<std::string>{firstID, secondID, lastID}));
    EXPECT_EQ(ids(Post(p, "/read-events",
                       R"({"subject":")" + root + R"(","options":{"recursive":true,"fromLatestEvent":{"subject":")" +
                           root + R"(/books/2","type":"io.example.book-lent","ifEventIsMissing":"read-nothing"}}})")
                      .body),
              (std::vector<std::string>{}));

    auto inverted = Post(p, "/read-events",
                         R"({"subject":"/","options":{"recursive":true,"lowerBound":{"id":"5","type":"exclusive"},)"
                         R"("upperBound":{"id":"6","type":"exclusive"}}})");
    EXPECT_EQ(inverted.status, 400);
    EXPECT_EQ(inverted.body, "bad request: lowerBound ID must be less than or equal to upperBound ID\n");
    auto unknown = Post(p, "/read-events", R"({"subject":"/nobody/knows"})");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.body, "");
  }
}

// The read answer comes from the stored lines; the observation's replay still decodes every event
// and encodes it again. Both must give the same bytes, for data that a careless re-encoding would
// change, over both protocols and across many events files.
TEST(Events, ReadAnswersAreTheObservedLinesByteForByte) {
  Running r;
  const std::vector<std::string> data = {
      R"({"z":1,"a":{"y":[1,2,{"x":null}],"b":true}})",
      R"({"q":"\"\\/\u0001\b\f\n\r\t\u001f\u007f","u":"äöü € 𝄞 😀 \u00e4\ud834\udd1e \u2028"})",
      R"({"n":[-0,-0.0,1e21,1.5e300,1e-7,5e-324,0.1,100.0,9007199254740993,-9223372036854775808,18446744073709551615]})",
      R"({"e":{"o":{},"a":[],"s":""},"d":[[[[["down"]]]]]})",
  };
  for (const Proto& p : Protos(r)) {
    SCOPED_TRACE(p.name);
    const std::string subject = p.name == "HTTP/2" ? "/bytes/h2" : "/bytes/h1";
    std::vector<std::string> events;
    for (size_t i = 0; i < data.size(); ++i) {
      std::string e = Event(subject + "/" + std::to_string(i % 2), data[i]);
      if (i % 2 == 1) {
        e.insert(e.size() - 1, R"(,"traceparent":"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01")");
        e.insert(e.size() - 1, R"(,"tracestate":"rojo=00f067aa0ba902b7")");
      }
      events.push_back(e);
    }
    ASSERT_EQ(Post(p, "/write-events", Events(events)).status, 200);
    // And enough to fill several events files.
    for (int batch = 0; batch < 3; ++batch) {
      std::vector<std::string> many;
      for (int i = 0; i < 100; ++i) many.push_back(Event(subject + "/many", R"({"pad":")" + std::string(300, 'p') + "\"}"));
      ASSERT_EQ(Post(p, "/write-events", Events(many)).status, 200);
    }
    const std::string body = R"({"subject":")" + subject + R"(","options":{"recursive":true}})";
    auto read = Post(p, "/read-events", body);
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(read.proto, p.name);
    size_t lines = std::count(read.body.begin(), read.body.end(), '\n');
    ASSERT_EQ(lines, data.size() + 300);

    auto observer = Observe(p, body);
    ASSERT_TRUE(observer->WaitForLines(lines, 20s));
    std::string observed;
    for (const auto& l : observer->Lines()) {
      if (!IsHeartbeat(l.text)) observed += l.text + "\n";
    }
    EXPECT_TRUE(observed == read.body) << read.body.substr(0, 2000) << "\n--- observed ---\n" << observed.substr(0, 2000);
    EXPECT_NE(read.body.find(R"("traceparent":"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01")"), std::string::npos);
  }
}

TEST(Events, RefusedWritesAnswerTheirStatusAndWriteNothing) {
  Running r;
  const std::string ok = Event("/books/1");
  const std::string pre = R"(,"preconditions":)";
  for (const Proto& p : Protos(r)) {
    SCOPED_TRACE(p.name);
    struct Case {
      std::string name, body;
      int status;
      std::string start;
    };
    for (const Case& c : std::vector<Case>{
             {"empty events", R"({"events":[]})", 400, "jsonschema validation failed"},
             {"no data", Events({R"({"source":"https://x.example","subject":"/a","type":"io.example.x-y"})"}), 400,
              "jsonschema validation failed"},
             {"data as a list", Events({Event("/a", "[1]")}), 400, ""},
             {"an extra key", Events({R"({"source":"https://x.example","subject":"/a","type":"io.example.x-y","data":{},"id":"0"})"}),
              400, "jsonschema validation failed"},
             {"preconditions null", Events({ok}, pre + "null"), 400, "jsonschema validation failed"},
             {"eventId as a number",
              Events({ok}, pre + R"([{"type":"isSubjectOnEventId","payload":{"subject":"/a","eventId":0}}])"), 400,
              "jsonschema validation failed"},
             {"eventId beyond the ID range",
              Events({ok}, pre + R"([{"type":"isSubjectOnEventId","payload":{"subject":"/a","eventId":"99999999999999999999"}}])"),
              400, "failed to unmarshal precondition payload IsSubjectOnEventIDPayload: "},
             {"nesting beyond any sensible depth", std::string(10485760, '['), 400, "json: "},
             // Far below the body limit, but more than an event may take: the answer says how much may.
             {"an event larger than the store holds",
              Events({ok, Event("/a", R"({"pad":")" + std::string(80000, 'x') + R"("})")}), 400,
              "bad request: event is too large: an event takes 80"},
         }) {
      SCOPED_TRACE(c.name);
      auto a = Post(p, "/write-events", c.body);
      EXPECT_EQ(a.status, c.status) << a.body.substr(0, 300);
      EXPECT_TRUE(a.body.starts_with(c.start)) << a.body.substr(0, 300);
      if (c.name == "an event larger than the store holds") {
        EXPECT_TRUE(a.body.ends_with(", more than the limit of 69558 bytes\n")) << a.body.substr(0, 300);
      }
      EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");
    }
    // One byte over 10 MiB: the client gets the 413, whatever it still had to send.
    std::string big = Events({Event("/a", R"({"pad":")" + std::string(10485761 - 200, 'x') + R"("})")});
    big += std::string(10485761 - big.size(), ' ');
    ASSERT_EQ(big.size(), 10485761u);
    auto tooLarge = Post(p, "/write-events", big);
    EXPECT_EQ(tooLarge.status, 413);
    EXPECT_EQ(tooLarge.body, "http: request body too large\n");
  }
  // Much more than that, over TLS without HTTP/2, where the connection cannot be half-closed.
  {
    const Proto tls{"HTTPS/1.1", r.https, {"--http1.1", "-k"}};
    std::string big = Events({Event("/a", R"({"pad":")" + std::string(size_t{50} << 20, 'x') + R"("})")});
    auto tooLarge = Post(tls, "/write-events", big);
    EXPECT_EQ(tooLarge.status, 413);
    EXPECT_EQ(tooLarge.proto, "HTTP/1.1");
  }
  // Nothing of all that was written: the first write that passes gets ID 0, and a failing
  // precondition is a conflict.
  const Proto h1 = Protos(r)[0];
  const std::string pristine = pre + R"([{"type":"isSubjectPristine","payload":{"subject":"/books/1"}}])";
  auto first = Post(h1, "/write-events", Events({ok}, pristine));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Field(json::Parse(first.body)->AsArray()[0], "id"), "0");
  auto conflict = Post(h1, "/write-events", Events({ok}, pristine));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_TRUE(conflict.body.starts_with("state conflict")) << conflict.body;
  // Deeply nested data that the parser still takes is stored or refused, never a crash.
  std::string deep = Events({Event("/deep", R"({"a":)" + std::string(9000, '[') + std::string(9000, ']') + "}")});
  int deepStatus = Post(h1, "/write-events", deep).status;
  EXPECT_TRUE(deepStatus == 200 || deepStatus == 400) << deepStatus;
  EXPECT_EQ(Curl("GET", r.http + "/api/v1/ping").status, 200);
}

// A subject deeper than the subjects index takes is refused before it is written, naming the
// limit; the deepest one it takes is written and read back like any other.
TEST(Events, ADeepSubjectIsWrittenOrRefusedUpFront) {
  Running r;
  const Proto h1 = Protos(r)[0];
  auto levels = [](int n) {
    std::string subject;
    for (int i = 0; i < n; ++i) subject += "/a";
    return subject;
  };
  for (int n : {256, 20000}) {
    SCOPED_TRACE(n);
    auto refused = Post(h1, "/write-events", Events({Event(levels(n))}));
    EXPECT_EQ(refused.status, 400);
    size_t size = 1 + static_cast<size_t>(n) * static_cast<size_t>(n + 1);  // the root, then 2, 4, ... 2n bytes
    EXPECT_EQ(refused.body, "bad request: subject is too large: with its parents it takes " + std::to_string(size) +
                                " bytes in the subjects index, which keeps the text of the subject and of each "
                                "parent, more than the limit of 65536 bytes\n");
  }
  const std::string deepest = levels(255);
  auto written = Post(h1, "/write-events", Events({Event(deepest)}));
  ASSERT_EQ(written.status, 200) << written.body.substr(0, 300);
  EXPECT_EQ(Field(json::Parse(written.body)->AsArray()[0], "id"), "0");  // nothing of the refused ones
  auto read = Post(h1, "/read-events", R"({"subject":")" + levels(250) + R"(","options":{"recursive":true}})");
  ASSERT_EQ(read.status, 200);
  auto lines = Lines(read.body);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Field(*lines[0].Find("payload"), "subject"), deepest);
}

TEST(Events, ObservationsHeartbeatDeliverAtOnceAndOutliveTheDeadlines) {
  Running r;
  auto protos = Protos(r);
  std::vector<std::unique_ptr<Streaming>> streams;
  auto started = Clock::now();
  for (const Proto& p : protos) streams.push_back(Observe(p, R"({"subject":"/quiet"})"));
  for (size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(protos[i].name);
    // Three beats a second apart, the first a second after the request; the clock here starts before
    // curl, so its start-up and the TLS handshake count against the bound.
    ASSERT_TRUE(streams[i]->WaitForLines(3, 6s));
    auto lines = streams[i]->Lines();
    for (const auto& l : lines) EXPECT_TRUE(IsHeartbeat(l.text)) << l.text;
    EXPECT_GE(lines[0].at - started, 1s);
    EXPECT_LT(lines[2].at - started, 3500ms + 1s);
    for (size_t b = 1; b < 3; ++b) {
      EXPECT_GT(lines[b].at - lines[b - 1].at, 750ms);
      EXPECT_LT(lines[b].at - lines[b - 1].at, 1250ms);
    }
  }
  // An event written meanwhile reaches an observer of its subject within 200 ms.
  for (const Proto& p : protos) {
    SCOPED_TRACE(p.name);
    auto observer = Observe(p, R"({"subject":"/live","options":{"recursive":true}})");
    std::this_thread::sleep_for(300ms);  // the observation is under way
    auto written = Post(p, "/write-events", Events({Event(p.name == "HTTP/2" ? "/live/h2" : "/live/h1")}));
    auto answered = Clock::now();
    ASSERT_EQ(written.status, 200);
    auto id = Field(json::Parse(written.body)->AsArray()[0], "id");
    // The observation replays what /live already holds (the other protocol's event) before the
    // new one: wait for the line of the event just written.
    std::optional<Streaming::Line> event;
    for (auto until = Clock::now() + 5s; !event && Clock::now() < until;) {
      for (const auto& l : observer->Lines()) {
        if (IsHeartbeat(l.text)) continue;
        auto v = json::Parse(l.text);
        ASSERT_TRUE(v) << l.text;
        EXPECT_EQ(Field(*v, "type"), "event");
        if (Field(*v->Find("payload"), "id") == id) event = l;
      }
      if (!event) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(event) << "the written event never reached the observer";
    EXPECT_LT(event->at - answered, 200ms);
  }
  // Past the read deadline (5 s) and the write deadline (10 s) the quiet ones still beat.
  std::this_thread::sleep_until(started + 12s);
  for (size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(protos[i].name);
    EXPECT_FALSE(streams[i]->Wait(0s).has_value()) << "the observation ended";
    auto lines = streams[i]->Lines();
    EXPECT_GE(lines.size(), 11u);
    ASSERT_FALSE(lines.empty());
    EXPECT_GT(lines.back().at - started, 10500ms);
  }
}

// A client that stops reading for 30 s (its curl stopped) while a writer goes on: every write is
// answered meanwhile. Once the socket's buffers are full the stream makes no progress, and after the
// write deadline (10 s) the server may cut it: then it must end cut short (curl 18), never as if
// complete, and a client that observes again from after its last event misses nothing. Either way
// the events it gets hold every written one once, in order.
TEST(Events, AnObserverThatStopsReadingFor30SecondsHoldsNoWriterAndMissesNothing) {
  Running r;
  const Proto p = Protos(r)[0];
  auto observer = Observe(p, R"({"subject":"/stall","options":{"recursive":true}})");
  ASSERT_TRUE(observer->WaitForLines(1, 10s));  // a heartbeat: the observation is live
  ASSERT_EQ(::kill(observer->Pid(), SIGSTOP), 0);
  std::vector<std::string> written;
  Clock::duration slowest{};
  const std::string data = R"({"text":")" + std::string(300, 'x') + R"("})";
  for (auto until = Clock::now() + 30s; Clock::now() < until;) {
    std::vector<std::string> batch;
    for (int i = 0; i < 10; ++i) batch.push_back(Event("/stall/" + std::to_string(written.size() % 7), data));
    const auto start = Clock::now();
    auto answer = Post(p, "/write-events", Events(batch));
    slowest = std::max(slowest, Clock::now() - start);
    if (answer.status != 200) {
      ::kill(observer->Pid(), SIGCONT);
      FAIL() << answer.status << " " << answer.body;
    }
    auto stored = json::Parse(answer.body);
    ASSERT_TRUE(stored && stored->IsArray()) << answer.body;
    for (const auto& e : stored->AsArray()) written.push_back(Field(e, "id"));
  }
  ASSERT_EQ(::kill(observer->Pid(), SIGCONT), 0);
  EXPECT_LT(slowest, 5s) << "a write waited for the stopped observer";
  EXPECT_GT(written.size(), 100u);

  std::vector<std::string> observed;
  // The events of one stream so far, appended to observed; false on a line that is not an event.
  auto take = [&](const Streaming& s, size_t& seen) {
    auto lines = s.Lines();
    for (; seen < lines.size(); ++seen) {
      if (IsHeartbeat(lines[seen].text)) continue;
      auto v = json::Parse(lines[seen].text);
      if (!v || Field(*v, "type") != "event") {
        ADD_FAILURE() << lines[seen].text;
        return false;
      }
      observed.push_back(Field(*v->Find("payload"), "id"));
    }
    return true;
  };
  size_t seen = 0;
  std::unique_ptr<Streaming> resumed;
  size_t resumedSeen = 0;
  for (auto until = Clock::now() + 30s; observed.size() < written.size() && Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    if (!resumed) {
      ASSERT_TRUE(take(*observer, seen));
      auto status = observer->Wait(0s);
      if (!status) continue;
      ASSERT_TRUE(take(*observer, seen));  // what came before the end
      ASSERT_EQ(*status, 18) << "the observation ended as if complete";
      ASSERT_FALSE(observed.empty()) << "the stream was cut before its first event";
      resumed = Observe(p, R"({"subject":"/stall","options":{"recursive":true,"lowerBound":{"id":")" +
                               observed.back() + R"(","type":"exclusive"}}})");
    } else {
      ASSERT_TRUE(take(*resumed, resumedSeen));
      ASSERT_FALSE(resumed->Wait(0s).has_value()) << "the resumed observation ended";
    }
  }
  EXPECT_EQ(observed.size(), written.size());
  EXPECT_TRUE(observed == written) << "the observed events differ from the written ones";
}

// Several observations of each protocol: the end of each one's answer races the process's end.
TEST(Events, AnInterruptEndsObservationsCleanly) {
  Running r;
  constexpr size_t kEach = 6;
  std::vector<std::unique_ptr<Streaming>> streams;
  std::vector<std::string> names;
  for (const Proto& p : Protos(r)) {
    for (size_t i = 0; i < kEach; ++i) {
      streams.push_back(Observe(p, R"({"subject":"/"})"));
      names.push_back(p.name);
    }
  }
  for (auto& s : streams) ASSERT_TRUE(s->WaitForLines(1, 10s));
  r.server->Signal(SIGINT);
  for (size_t i = 0; i < streams.size(); ++i) {
    auto& s = streams[i];
    SCOPED_TRACE(names[i]);
    // curl ends with 0 only for an answer that was complete: no cut-off stream, no error line.
    EXPECT_EQ(s->Wait(10s), 0);
    for (const auto& l : s->Lines()) EXPECT_TRUE(IsHeartbeat(l.text)) << l.text;
  }
  EXPECT_EQ(r.server->Wait(), 0);
}

TEST(Events, ReadEventTypesShowsPhantomsAndReadSubjectsTheTree) {
  Running r;
  for (const Proto& p : Protos(r)) {
    SCOPED_TRACE(p.name);
    auto empty = Post(p, "/read-event-types", "");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.Header("content-type"), "application/x-ndjson");
    EXPECT_EQ(empty.body, "");
  }
  const Proto h1 = Protos(r)[0];
  ASSERT_EQ(Post(h1, "/write-events", Events({Event("/a/b", "{}", "io.example.book-lent")})).status, 200);
  const std::string lent =
      "{\"type\":\"eventType\",\"payload\":{\"eventType\":\"io.example.book-lent\",\"isPhantom\":false}}\n";
  for (const Proto& p : Protos(r)) {
    SCOPED_TRACE(p.name);
    auto subjects = Post(p, "/read-subjects", R"({"baseSubject":"/"})");
    EXPECT_EQ(subjects.status, 200);
    EXPECT_EQ(subjects.body,
              "{\"type\":\"subject\",\"payload\":{\"subject\":\"/\"}}\n"
              "{\"type\":\"subject\",\"payload\":{\"subject\":\"/a\"}}\n"
              "{\"type\":\"subject\",\"payload\":{\"subject\":\"/a/b\"}}\n");
    EXPECT_EQ(Post(p, "/read-subjects", R"({"baseSubject":"/x"})").body, "");
    EXPECT_EQ(Post(p, "/read-subjects", R"({"baseSubject":"/","more":1})").status, 400);
    EXPECT_EQ(Post(p, "/read-event-types", "not JSON, and never read").body, lent);
  }
  auto registered = Post(h1, "/register-event-schema",
                         R"({"eventType":"io.example.book-lost","schema":{"type":"object","properties":{},"required":[]}})");
  if (registered.status == 404) GTEST_SKIP() << "this build serves no register-event-schema endpoint";
  ASSERT_EQ(registered.status, 200) << registered.body;
  for (const Proto& p : Protos(r)) {
    SCOPED_TRACE(p.name);
    auto types = Post(p, "/read-event-types", "");
    EXPECT_EQ(types.status, 200);
    EXPECT_EQ(types.body, lent +
                              "{\"type\":\"eventType\",\"payload\":{\"eventType\":\"io.example.book-lost\",\"isPhantom\":true,"
                              "\"schema\":{\"properties\":{},\"required\":[],\"type\":\"object\"}}}\n");
  }
}

// A socket that asks for a long stream and never reads holds no writer off: the stream reads a
// snapshot.
TEST(Events, AStalledReaderHoldsNoWriterOff) {
  Running r;
  const Proto h1 = Protos(r)[0];
  const std::string pad(2000, 'p');
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<std::string> events;
    for (int i = 0; i < 1000; ++i) events.push_back(Event("/stalled/" + std::to_string(i), R"({"pad":")" + pad + R"("})"));
    ASSERT_EQ(Post(h1, "/write-events", Events(events)).status, 200);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(r.httpPort));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string body = R"({"subject":"/","options":{"recursive":true}})";
  std::string request = "POST /api/v1/read-events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(1s);  // the stream is under way and stuck
  auto start = Clock::now();
  auto written = Post(h1, "/write-events", Events({Event("/after/stall")}));
  auto took = Clock::now() - start;
  EXPECT_EQ(written.status, 200) << written.body;
  EXPECT_LT(took, 2s) << "the write waited for the stalled reader";
  ::close(fd);
}

}  // namespace
}  // namespace korvala::e2e
