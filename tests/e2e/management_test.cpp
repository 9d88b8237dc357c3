// The management endpoints as a client meets them, over HTTP/1.1 and over TLS with HTTP/2:
// registering event schemas, auditing the history, backing up and restoring, and verifying the
// store, with what a damaged store, a restore into a used store and a shutdown do to them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness.hpp"

namespace korvala::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "e2e-management-token";
// Must stay below kToken: constants in one file are initialised in the order they are written, and
// this one copies the token into the header that Post and RequestHead send.
const std::string kAuth = "Authorization: Bearer " + kToken;
const std::string kType = "io.example.book-acquired";

// A server on HTTP and HTTPS; on a data directory of the test's when one is given.
struct Running {
  // The order of these members matters. The certificate is made in dir, so dir comes first, and
  // since members are destroyed in reverse, the server goes before the directory holding its
  // certificate files.
  TempDir dir;
  Certificate cert = MakeCertificate(dir);
  // Kept as a member because RawClient connects to the port directly; the HTTPS port is only
  // needed inside its URL.
  int httpPort = FreePort();
  std::unique_ptr<Server> server;
  std::string http, https;

  explicit Running(const std::string& dataDirectory = "") {
    int httpsPort = FreePort();
    server = std::make_unique<Server>(std::vector<std::string>{
        "run", "--api-token=" + kToken,
        dataDirectory.empty() ? "--data-directory-temporary" : "--data-directory=" + dataDirectory,
        "--http-enabled", "--http-port=" + std::to_string(httpPort), "--https-port=" + std::to_string(httpsPort),
        "--https-certificate-file=" + cert.cert, "--https-private-key-file=" + cert.key});
    http = "http://127.0.0.1:" + std::to_string(httpPort);
    https = "https://localhost:" + std::to_string(httpsPort);
    // Up to 200 rounds with a pause of 50 ms, so about 10 seconds of waiting besides the requests
    // themselves. Status 0 is taken as no answer, and any other status counts as up. HTTPS is only
    // tried once HTTP has answered, and -k makes curl accept the certificate made for the test.
    for (int i = 0; i < 200; ++i) {
      if (Curl("GET", http + "/debug/", {}, "", {}).status != 0 &&
          Curl("GET", https + "/debug/", {}, "", {"-k"}).status != 0) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
};

// One way of reaching the server: name is compared with the protocol the answer reports, and curl
// holds the options that force that protocol.
struct Proto {
  std::string name, base;
  std::vector<std::string> curl;
};
// The order is relied on: tests take index 0 for HTTP/1.1 and index 1 for HTTP/2. The list is a
// temporary, so a test that keeps an entry copies it into a Proto of its own.
std::vector<Proto> Protos(const Running& r) {
  return {{"HTTP/1.1", r.http, {"--http1.1"}}, {"HTTP/2", r.https, {"--http2", "-k"}}};
}

// The endpoint starts with a slash and follows /api/v1 directly. Every request carries the token,
// and an empty body is what endpoints without parameters get.
HTTPAnswer Post(const Proto& p, const std::string& endpoint, const std::string& body = "",
                const std::string& contentType = "application/json") {
  return Curl("POST", p.base + "/api/v1" + endpoint, {kAuth, "Content-Type: " + contentType}, body, p.curl);
}

// Only text ended by a newline counts as a line, so a tail cut off in the middle is dropped:
// "a\nb" gives just "a". A body without a newline gives an empty list, which callers must rule out
// before they call back().
std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  for (size_t pos = 0, nl; (nl = body.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    out.push_back(body.substr(pos, nl - pos));
  }
  return out;
}

// The subject and type are pasted between quotes without escaping, so they must not hold quotes or
// backslashes. The data is pasted as it is and must be a complete JSON value.
std::string Event(const std::string& subject, const std::string& data = R"({"title":"Dune"})",
                  const std::string& type = kType) {
  return R"({"source":"https://library.example","subject":")" + subject + R"(","type":")" + type +
         R"(","data":)" + data + "}";
}

std::string Events(const std::vector<std::string>& events) {
  std::string body = R"({"events":[)";
  // The comma goes in front of each event but the first, so an empty list still gives valid JSON
  // with an empty array.
  for (size_t i = 0; i < events.size(); ++i) body += (i ? "," : "") + events[i];
  return body + "]}";
}

// Writes n events in batches of 100 and returns the answer of the last batch.
json::Value WriteMany(const Proto& p, int n, const std::string& prefix, int subjects = 50) {
  json::Value last;
  // The last batch takes what is left: 250 events go out as 100, 100 and 50. With n at 0 nothing
  // is sent and the returned value is a default one.
  for (int done = 0; done < n; done += 100) {
    std::vector<std::string> events;
    // The number wraps at subjects, so with the default of 50, event 50 lands on the same subject
    // as event 0. Passing the same number for n and subjects gives each event a subject of its
    // own.
    for (int i = done; i < std::min(n, done + 100); ++i) events.push_back(Event(prefix + std::to_string(i % subjects)));
    auto written = Post(p, "/write-events", Events(events));
    EXPECT_EQ(written.status, 200) << written.body;
    if (auto v = json::Parse(written.body)) last = std::move(*v);
  }
  return last;
}

// The keys are not in alphabetical order here, which lets the tests see that the server hands the
// schema back sorted. The default data of Event has a string title and so passes it.
const std::string kSchema = R"({"type":"object","properties":{"title":{"type":"string"}},"required":["title"]})";

std::string Register(const std::string& type, const std::string& schema) {
  return R"({"eventType":")" + type + R"(","schema":)" + schema + "}";
}

// A loopback port that takes connections and never answers, and says whether anyone came.
class SilentListener {
 public:
  SilentListener() {
    // Non-blocking, so that the accept in Contacted returns at once when nobody has connected
    // instead of hanging the test.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one at bind, and getsockname reads it back
    // afterwards.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int Port() const { return port_; }
  bool Contacted() const {
    // The kernel completes connections to a listening socket and queues them without an accept, so
    // one made earlier is still found here. Each call takes one connection off the queue, so a
    // second call tells about another visitor.
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A schema whose references lead 1,500 schemas deep: a small document that no value could pass.
std::string ReferenceChain(int length) {
  std::string defs;
  // Each definition refers only to the next, and the last is a plain object that ends the chain.
  // For 1500 that is d0 to d1500, 1,501 definitions, and with the root schema 1,502 levels, the
  // number the refusal is expected to name.
  for (int i = 0; i < length; ++i) {
    defs += "\"d" + std::to_string(i) + "\":{\"$ref\":\"#/$defs/d" + std::to_string(i + 1) + "\"},";
  }
  defs += "\"d" + std::to_string(length) + "\":{\"type\":\"object\"}";
  return R"({"type":"object","properties":{},"$ref":"#/$defs/d0","$defs":{)" + defs + "}}";
}

TEST(Management, SchemasAreStoredSortedOnceAndRefusedWhenTheyCannotStandAlone) {
  Running r;
  SilentListener listener;
  for (const Proto& p : Protos(r)) {
    SCOPED_TRACE(p.name);
    // Both protocols talk to the same server, and a type keeps its first schema, so each needs a
    // type of its own or the second round would start with a 409.
    const std::string type = p.name == "HTTP/1.1" ? "io.example.h1-registered" : "io.example.h2-registered";
    auto first = Post(p, "/register-event-schema", Register(type, kSchema));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.proto, p.name);
    EXPECT_EQ(first.Header("content-type"), "application/json");
    // The same schema as kSchema with its keys in alphabetical order: properties, required, type.
    const std::string sorted = R"({"properties":{"title":{"type":"string"}},"required":["title"],"type":"object"})";
    EXPECT_NE(first.body.find(R"("data":{"eventType":")" + type + R"(","schema":)" + sorted + "}}"),
              std::string::npos)
        << first.body;

    auto second = Post(p, "/register-event-schema",
                       Register(type, R"({"type":"object","properties":{},"additionalProperties":false})"));
    EXPECT_EQ(second.status, 409);
    EXPECT_TRUE(second.body.starts_with("schema conflict: ")) << second.body;
    // The first schema stays.
    auto types = Post(p, "/read-event-types");
    // No event of this type has been written, only its schema registered, and the listing shows
    // that as isPhantom true.
    EXPECT_NE(types.body.find(R"({"eventType":")" + type + R"(","isPhantom":true,"schema":)" + sorted + "}"),
              std::string::npos)
        << types.body;

    // The text is a fragment the answer must contain, so the wording around it may change without
    // breaking the test.
    struct Refused {
      const char* name;
      std::string schema;
      std::string text;
    };
    for (const Refused& c : std::vector<Refused>{
             {"bad pattern", R"({"type":"object","properties":{"a":{"type":"string","pattern":"(["}}})",
              "invalid regular expression"},
             {"array", R"({"type":"array","properties":{}})", "jsonschema validation failed"},
             {"local file", R"({"type":"object","properties":{"a":{"$ref":"file:///etc/passwd"}}})",
              "only references within the schema are followed"},
             {"loopback port",
              R"({"type":"object","properties":{"a":{"$ref":"http://127.0.0.1:)" + std::to_string(listener.Port()) +
                  R"(/schema.json"}}})",
              "only references within the schema are followed"},
             {"references 1,500 deep", ReferenceChain(1500),
              "its schemas apply one inside another 1502 deep (through references and nested subschemas), more "
              "than the 1000 a value is checked through"},
         }) {
      SCOPED_TRACE(c.name);
      // The time limit catches a server that follows the loopback reference, since the listener
      // never answers and the request would hang, and one that takes long over the deep chain.
      auto start = Clock::now();
      auto refused = Post(p, "/register-event-schema", Register("io.example.refused-one", c.schema));
      EXPECT_LT(Clock::now() - start, 3s);
      EXPECT_EQ(refused.status, 400);
      EXPECT_NE(refused.body.find(c.text), std::string::npos) << refused.body;
    }
  }
  // Asked only after both protocols are through, so one look at the queue covers every reference
  // sent to the listener.
  EXPECT_FALSE(listener.Contacted());
  // Nothing of the refused ones was registered: their type takes any event.
  EXPECT_EQ(Post(Protos(r)[0], "/read-event-types").body.find("refused-one"), std::string::npos);
  auto written = Post(Protos(r)[0], "/write-events", Events({Event("/a", "{}", "io.example.refused-one")}));
  EXPECT_EQ(written.status, 200) << written.body;
}

TEST(Management, AuditsTellTheirOutcomeInTheLastLine) {
  Running r;
  for (const Proto& p : Protos(r)) {
    SCOPED_TRACE(p.name);
    // This has to come before the registration below, because the payload is empty only while the
    // store holds neither schemas nor events.
    auto empty = Post(p, "/audit-history");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.Header("content-type"), "application/x-ndjson");
    EXPECT_EQ(empty.body, "{\"type\":\"result\",\"payload\":{}}\n");
  }
  // A schema alone already changes the audit's result: the ID becomes "0" and the hash stays
  // empty, although no event exists yet.
  ASSERT_EQ(Post(Protos(r)[0], "/register-event-schema", Register(kType, kSchema)).status, 200);
  for (const Proto& p : Protos(r)) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(Post(p, "/audit-history").body,
              "{\"type\":\"result\",\"payload\":{\"latestEventId\":\"0\",\"latestEventHash\":\"\"}}\n");
  }
  // Event IDs start at 0 and the schema takes none, so three events end at ID 2.
  json::Value written = WriteMany(Protos(r)[0], 3, "/books/");
  ASSERT_TRUE(written.IsArray());
  const std::string lastHash = Field(written.AsArray().back(), "hash");
  const std::string result =
      "{\"type\":\"result\",\"payload\":{\"latestEventId\":\"2\",\"latestEventHash\":\"" + lastHash + "\"}}\n";
  for (const Proto& p : Protos(r)) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(Post(p, "/audit-history").body, result);
    // A client may send the state it expects. When it matches, the answer is the same as without
    // it.
    EXPECT_EQ(Post(p, "/audit-history", R"({"latestEventId":"2","latestEventHash":")" + lastHash + "\"}").body,
              result);
    // The ID is right and only the hash is wrong. The mismatch is told in an error line while the
    // status stays 200, so a client must read the last line and not rely on the status.
    auto wrong = Post(p, "/audit-history", R"({"latestEventId":"2","latestEventHash":")" + std::string(64, 'f') + "\"}");
    EXPECT_EQ(wrong.status, 200);
    EXPECT_EQ(wrong.body,
              "{\"type\":\"error\",\"payload\":{\"error\":\"state conflict: the hash of the latest event does not match "
              "the expected hash\"}}\n");
    // The ID must be a string. As a number it makes the request itself malformed, which is
    // answered with 400 and not with an error line.
    EXPECT_EQ(Post(p, "/audit-history", R"({"latestEventId":2,"latestEventHash":")" + lastHash + "\"}").status, 400);
  }
}

// Every file below dir, by path relative to it.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  // The iterator also yields directories, so a work directory left behind shows up even when it is
  // empty. The order of iteration is unspecified, hence the sort that makes two lists comparable.
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Management, VerificationListsDamageAndStillAnswers200) {
  // Declared outside the block below so that the directory outlives the first server and the
  // second can open the same store.
  TempDir data;
  {
    Running r(data.Path());
    ASSERT_EQ(Post(Protos(r)[0], "/register-event-schema", Register(kType, kSchema)).status, 200);
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(Post(Protos(r)[0], "/write-events", Events({Event("/books/" + std::to_string(i))})).status, 200);
    }
    for (const Proto& p : Protos(r)) {
      SCOPED_TRACE(p.name);
      // The endpoint takes no parameters, and a body it has no use for must not turn into an
      // error.
      auto sound = Post(p, "/verify-store", "{\"ignored\":true}");
      EXPECT_EQ(sound.status, 200);
      EXPECT_EQ(sound.Header("content-type"), "application/x-ndjson");
      auto lines = Lines(sound.body);
      ASSERT_FALSE(lines.empty()) << sound.body;
      EXPECT_EQ(lines.back(), R"({"type":"result","payload":{"errors":[],"warnings":[]}})");
    }
    // The server has to be gone before the files are changed, so that it neither writes over the
    // damage nor still holds the store when the second server opens it.
    r.server->Signal(SIGINT);
    ASSERT_EQ(r.server->Wait(), 0);
  }
  // Change one letter of the event type in the event-types index's node.
  int flipped = 0;
  for (const auto& e : fs::directory_iterator(data.File("indexes/event-types"))) {
    // Only regular files other than the tree file are candidates for the damage.
    if (!e.is_regular_file() || e.path().filename() == "tree.kvlx") continue;
    std::string bytes;
    {
      std::ifstream in(e.path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // This is the end of kType. Files without it are passed over until one is found that names the
    // type.
    size_t at = bytes.find("book-acquired");
    if (at == std::string::npos) continue;
    // One letter replaces another, so the file keeps its length and only its content is wrong.
    bytes[at] = 'B';
    std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << bytes;
    ++flipped;
    break;
  }
  // Without this check a changed index layout would leave the store undamaged, and the failures
  // further down would point at the verification instead.
  ASSERT_EQ(flipped, 1) << "no index file to damage";
  Running r(data.Path());
  for (const Proto& p : Protos(r)) {
    SCOPED_TRACE(p.name);
    auto damaged = Post(p, "/verify-store");
    EXPECT_EQ(damaged.status, 200);
    auto lines = Lines(damaged.body);
    ASSERT_FALSE(lines.empty()) << damaged.body;
    auto result = json::Parse(lines.back());
    ASSERT_TRUE(result) << lines.back();
    EXPECT_EQ(Field(*result, "type"), "result") << lines.back();
    // Either Find may give null, when the payload or its errors are absent, so the pointer is
    // checked before it is used.
    const json::Value* errors = result->Find("payload") ? result->Find("payload")->Find("errors") : nullptr;
    ASSERT_TRUE(errors && errors->IsArray()) << lines.back();
    EXPECT_FALSE(errors->AsArray().empty()) << lines.back();
    // The error must name the index that was damaged, not merely be some error.
    EXPECT_NE(lines.back().find("*eventtypes.Index"), std::string::npos) << lines.back();
  }
}

TEST(Management, AShutdownEndsAVerificationAndLeavesNoWorkDirectoryBehind) {
  TempDir data;
  Running r(data.Path());
  const Proto h1 = Protos(r)[0];
  // A subject per event: thousands of index files keep the check busy for a while.
  WriteMany(h1, 6000, "/shelves/", 6000);
  // The log's files go at the clean shutdown; the data files stay as they were.
  auto withoutLog = [](std::vector<std::string> files) {
    // The same filter is not needed for the second listing: if a log file were still there after
    // the shutdown, the comparison at the end would fail.
    std::erase_if(files, [](const std::string& f) { return f.ends_with(".kvwl"); });
    return files;
  };
  // Taken before the verification starts, since the check's own work directories would otherwise
  // be part of the list.
  const auto before = withoutLog(FilesBelow(data.Path()));

  HTTPAnswer verified;
  // The thread fills in verified, so nothing may read it before the join below.
  std::thread client([&] { verified = Post(h1, "/verify-store"); });
  std::this_thread::sleep_for(1500ms);  // the check is under way
  auto start = Clock::now();
  r.server->Signal(SIGINT);
  EXPECT_EQ(r.server->Wait(), 0);
  client.join();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(verified.status, 200);
  ASSERT_FALSE(Lines(verified.body).empty()) << verified.body;
  // A heartbeat as the first line shows the check was still running after a while. A quick check
  // would begin with its result, and the test would prove nothing about the shutdown.
  EXPECT_TRUE(verified.body.starts_with("{\"type\":\"heartbeat\"")) << "the check ended before the shutdown";
  // Only what the store keeps is left: its work directories went with the check, and the log with
  // the clean shutdown.
  EXPECT_EQ(FilesBelow(data.Path()), before);
}

// A shutdown cuts every long answer short, and none of them may then end as if it were complete:
// the client sees an "error" line last, or a connection broken before the answer's end.
TEST(Management, AStreamCutShortByAShutdownNeverEndsAsIfComplete) {
  TempDir data;
  Running r(data.Path());
  const Proto h1 = Protos(r)[0];
  // The generator's output is used unchanged as the body of the restore, which fills the store in
  // a single request.
  Finished generated =
      RunKorvala({"generate", "--domain-name", "library", "--domain-option",
                  "maxNumberOfBooks=5000,maxNumberOfReaders=500,initialNumberOfBooks=4000,initialNumberOfReaders=400",
                  "--start-time", "2024-01-01T00:00:00Z", "--end-time", "2024-03-01T00:00:00Z", "--seed", "3"});
  ASSERT_EQ(generated.status, 0) << generated.err;
  // A restore of this size can take longer than a request's usual limit on a loaded machine.
  std::vector<std::string> patient = h1.curl;
  patient.insert(patient.end(), {"--max-time", "180"});
  ASSERT_EQ(Curl("POST", h1.base + "/api/v1/restore", {kAuth, "Content-Type: application/x-ndjson"}, generated.out,
                 patient)
                .status,
            200);

  // A request to be cut short, with room for its answer, which the request's own thread fills in.
  struct Cut {
    std::string endpoint, body;
    std::vector<std::string> curl;  // a slow reader keeps the long answers under way
    HTTPAnswer answer;
  };
  // At 20 KB a second, about 30 KB have been read when the signal comes after 1.5 seconds, far
  // less than a store of this size sends.
  const std::vector<std::string> slow = {"--limit-rate", "20k"};
  std::vector<Cut> cuts = {{"/verify-store", "", {}, {}},
                           {"/audit-history", "", {}, {}},
                           {"/read-events", R"({"subject":"/","options":{"recursive":true}})", slow, {}},
                           {"/backup", "", slow, {}}};
  std::vector<std::thread> clients;
  // By reference, because each thread writes the answer into its own element. The vector must not
  // grow while the threads run, or those references would dangle.
  for (Cut& c : cuts) {
    clients.emplace_back([&] {
      std::vector<std::string> curl = h1.curl;
      curl.insert(curl.end(), c.curl.begin(), c.curl.end());
      // What curl thought of the transfer follows the answer.
      curl.insert(curl.end(), {"-w", "\ncurl exit %{exitcode}"});
      c.answer = Curl("POST", h1.base + "/api/v1" + c.endpoint, {kAuth, "Content-Type: application/json"}, c.body,
                      curl);
    });
  }
  std::this_thread::sleep_for(1500ms);  // past the first heartbeat: every answer is under way
  r.server->Signal(SIGINT);
  EXPECT_EQ(r.server->Wait(), 0);
  // The answers may only be read after the joins.
  for (auto& t : clients) t.join();

  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(c.answer.status, 200);
    std::string body = c.answer.body;
    size_t trailer = body.rfind("\ncurl exit ");
    ASSERT_NE(trailer, std::string::npos) << body;
    const std::string exit = body.substr(trailer + 12);
    // Left in place, the newline that opens curl's note would end one more line, and the last line
    // would no longer be the server's.
    body.erase(trailer);
    auto lines = Lines(body);
    ASSERT_FALSE(lines.empty());
    if (body.find("\"type\":\"result\"") != std::string::npos) {
      // A check that finished before the shutdown is complete; one the shutdown stopped is no result.
      EXPECT_TRUE(lines.back().starts_with("{\"type\":\"result\"")) << lines.back();
      // A check that the shutdown interrupted must not report the interruption as a finding inside
      // a regular result.
      EXPECT_EQ(body.find("context canceled"), std::string::npos) << "the result of a stopped check: " << lines.back();
    } else if (exit == "0") {
      EXPECT_TRUE(lines.back().starts_with("{\"type\":\"error\",\"payload\":")) << "a clean end after " << lines.back();
    }
  }
}

// A raw HTTP/1.1 connection to the server, for clients that curl cannot play: one that stops
// reading, one that stops sending.
class RawClient {
 public:
  explicit RawClient(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connecting, because TCP settles its window scaling during the handshake. With 0
    // the system's default size stays.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A constructor cannot return the outcome, so it is kept for Connected, which tests check
    // before they send.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send; otherwise SIGPIPE
    // would end the whole test program. A partial send counts as a failure too.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything until the server closes the connection or timeout passes.
  std::string ReadAll(Clock::duration timeout) {
    std::string out;
    auto until = Clock::now() + timeout;
    // Zero seconds and 200,000 microseconds: recv gives up after 200 ms of silence, so the loop
    // gets to look at its deadline and overruns it by about that much at most.
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    while (Clock::now() < until) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means the server closed the connection. A negative result, such as a receive timeout,
      // just leads to another round until the deadline.
      if (n == 0) break;
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The length is the caller's claim and is not checked against what is sent afterwards, which lets
// a test promise more bytes than it delivers.
std::string RequestHead(const std::string& endpoint, size_t contentLength,
                        const std::string& contentType = "application/x-ndjson") {
  return "POST /api/v1" + endpoint + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(contentLength) + "\r\n\r\n";
}

std::string ReadAllRecursively(const Proto& p) {
  auto read = Post(p, "/read-events", R"({"subject":"/","options":{"recursive":true}})");
  EXPECT_EQ(read.status, 200);
  return read.body;
}

TEST(Management, ABackupRestoresIntoAFreshServerAndTheChainGoesOn) {
  Running source;
  const Proto from = Protos(source)[0];
  ASSERT_EQ(Post(from, "/register-event-schema", Register(kType, kSchema)).status, 200);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Post(from, "/write-events", Events({Event("/books/" + std::to_string(i))})).status, 200);
  }
  const std::string original = ReadAllRecursively(from);
  std::string backup;
  for (const Proto& p : Protos(source)) {
    SCOPED_TRACE(p.name);
    auto answer = Post(p, "/backup");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("content-type"), "application/x-ndjson");
    auto lines = Lines(answer.body);
    // One line for the schema and one for each of the three events, with the schema first.
    ASSERT_EQ(lines.size(), 4u) << answer.body;
    EXPECT_EQ(lines[0], R"({"type":"schema","payload":{"eventType":")" + kType +
                            R"(","schema":{"properties":{"title":{"type":"string"}},"required":["title"],"type":"object"}}})");
    for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(lines[i].starts_with(R"({"type":"event","payload":{"event":)"));
    // The first protocol's answer becomes the reference, and the second must match it byte for
    // byte.
    if (backup.empty()) backup = answer.body;
    EXPECT_EQ(answer.body, backup);
  }

  for (int proto = 0; proto < 2; ++proto) {
    // A new server for each protocol, since the restore needs a store that nothing has been
    // written to.
    Running target;
    const Proto p = Protos(target)[proto];
    SCOPED_TRACE(p.name);
    auto restored = Post(p, "/restore", backup, "application/x-ndjson");
    EXPECT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.body, "");
    EXPECT_EQ(ReadAllRecursively(p), original);
    // An identical backup from the target shows that the restore kept the schema and the events
    // with their hashes as they were.
    EXPECT_EQ(Post(p, "/backup").body, backup);
    // The next write chains onto the last restored event.
    auto next = Post(p, "/write-events", Events({Event("/books/next")}));
    ASSERT_EQ(next.status, 200) << next.body;
    auto written = json::Parse(next.body);
    ASSERT_TRUE(written && written->IsArray());
    auto last = json::Parse(Lines(backup).back());
    ASSERT_TRUE(last && last->Find("payload"));
    // The restored events hold IDs 0 to 2, so the next one gets 3, and its predecessor hash must
    // be the hash in the backup's last line.
    EXPECT_EQ(Field(written->AsArray()[0], "id"), "3");
    EXPECT_EQ(Field(written->AsArray()[0], "predecessorhash"), Field(*last->Find("payload"), "hash"));
  }

  // A used store refuses at once, and the client hears it even in the middle of a large body.
  std::string large = backup;
  while (large.size() < 50u * 1024 * 1024) large += large;
  for (const Proto& p : Protos(source)) {
    SCOPED_TRACE(p.name);
    auto start = Clock::now();
    auto refused = Post(p, "/restore", large, "application/x-ndjson");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, "state conflict: the store is not pristine\n");
    EXPECT_LT(Clock::now() - start, 15s);
  }
  // Neither refused restore has changed what the store holds.
  EXPECT_EQ(ReadAllRecursively(from), original);
}

TEST(Management, AFailedRestoreLeavesAnEmptyStore) {
  Running source;
  const Proto from = Protos(source)[0];
  ASSERT_EQ(Post(from, "/register-event-schema", Register(kType, kSchema)).status, 200);
  // With the schema, two events make three backup lines: lines[0] is the schema, lines[1] and
  // lines[2] are the events.
  ASSERT_EQ(Post(from, "/write-events", Events({Event("/books/1"), Event("/books/2")})).status, 200);
  auto lines = Lines(Post(from, "/backup").body);
  ASSERT_EQ(lines.size(), 3u);

  // One server serves all the cases, so each also depends on the one before having left the store
  // pristine; otherwise the answer would be 409 instead of 400.
  Running target;
  // A refused item is answered as just that; what it was goes to the warning's "cause".
  const std::string unexpected = "bad request: unexpected backup item";
  size_t refusals = 0;  // warnings of refused items taken so far
  auto nextCause = [&]() -> std::string {
    // Counts the matching warnings from zero on each call and skips those already taken: with two
    // taken, the third one is returned. It has to be called once for every refused item, or a
    // later case would be given an earlier one's cause.
    size_t n = 0;
    auto record = target.server->WaitForLog(
        [&](const json::Value& v) { return Field(v, "msg") == unexpected && Field(v, "level") == "WARN" && ++n > refusals; },
        5s);
    if (!record) return "(no warning)";
    ++refusals;
    return Field(*record, "cause");
  };
  // An empty cause marks a case that is not checked against the general message for unexpected
  // items, nor against the log.
  struct Case {
    const char* name;
    std::string body;
    std::string cause;  // how the logged cause starts, for a refused item
  };
  for (const Case& c : std::vector<Case>{
           {"schema after event", lines[1] + "\n" + lines[0] + "\n" + lines[2] + "\n", ""},
           {"unknown type", lines[0] + "\n" + R"({"type":"thing","payload":{}})" + "\n", "unknown backup item type"},
           {"error line", lines[0] + "\n" + lines[1] + "\n" + R"({"type":"error","payload":"the backup failed"})" + "\n",
            "the backup failed"},
           {"not NDJSON", "type,payload\nevent,{}\n", "invalid character 't'"},
           {"a line over 8 MiB", lines[0] + "\n" + std::string(9 * 1024 * 1024, ' ') + "\n",
            "a backup line must not be longer than"},
       }) {
    for (const Proto& p : Protos(target)) {
      SCOPED_TRACE(std::string(c.name) + " " + p.name);
      auto refused = Post(p, "/restore", c.body, "application/x-ndjson");
      EXPECT_EQ(refused.status, 400) << refused.body;
      EXPECT_TRUE(refused.body.starts_with("bad request: ")) << refused.body;
      if (!c.cause.empty()) {
        EXPECT_EQ(refused.body, unexpected + "\n");
        const std::string cause = nextCause();
        EXPECT_TRUE(cause.starts_with(c.cause)) << cause;
      }
      // The empty payload rules out a leftover schema as well, because a schema alone would show
      // as ID "0" with an empty hash.
      EXPECT_EQ(Post(p, "/audit-history").body, "{\"type\":\"result\",\"payload\":{}}\n");
    }
  }

  // A client that falls silent for more than five seconds in the middle of its body.
  RawClient silent(target.httpPort);
  ASSERT_TRUE(silent.Connected());
  std::string first = lines[0] + "\n" + lines[1] + "\n";
  // The head announces 100,000 bytes more than are sent, so the server keeps waiting for the rest
  // after two valid lines.
  ASSERT_TRUE(silent.Send(RequestHead("/restore", first.size() + 100000) + first));
  auto start = Clock::now();
  // Twelve seconds leave room for the server's five seconds of patience and its answer.
  std::string answer = silent.ReadAll(12s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  // The blank line ends the headers, so this checks that the message is the entire body.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + unexpected + "\n")) << answer;
  const std::string cause = nextCause();
  EXPECT_NE(cause.find("timeout"), std::string::npos) << cause;
  EXPECT_GT(Clock::now() - start, 4s);
  EXPECT_EQ(Post(Protos(target)[0], "/audit-history").body, "{\"type\":\"result\",\"payload\":{}}\n");
  // A restore that goes through afterwards finds the store pristine.
  std::string all = lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n";
  EXPECT_EQ(Post(Protos(target)[1], "/restore", all, "application/x-ndjson").status, 200);
}

// A backup whose client stops reading holds no writer off: the store stays read-write.
TEST(Management, AStalledBackupClientHoldsNoWriterOff) {
  Running r;
  const Proto h1 = Protos(r)[0];
  // 50 batches of 100 events with 2,000 bytes each make 10 MB of padding alone, too much to
  // disappear into the socket buffers, so the backup really gets stuck.
  const std::string pad(2000, 'p');
  for (int batch = 0; batch < 50; ++batch) {
    std::vector<std::string> events;
    for (int i = 0; i < 100; ++i) events.push_back(Event("/stalled/" + std::to_string(i), R"({"pad":")" + pad + R"("})"));
    ASSERT_EQ(Post(h1, "/write-events", Events(events)).status, 200);
  }
  // Nothing is ever read from this connection, and its small receive buffer fills quickly. It is
  // declared after the server and therefore closed before the server is stopped.
  RawClient stalled(r.httpPort, 4096);
  ASSERT_TRUE(stalled.Connected());
  ASSERT_TRUE(stalled.Send(RequestHead("/backup", 0)));
  std::this_thread::sleep_for(1s);  // the backup is under way and stuck
  for (int i = 0; i < 20; ++i) {
    // Each write is timed on its own, so a single one held up by the stuck backup is enough to
    // fail the test.
    auto start = Clock::now();
    auto written = Post(h1, "/write-events", Events({Event("/during/backup")}));
    EXPECT_EQ(written.status, 200) << written.body;
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

}  // namespace
}  // namespace korvala::e2e
