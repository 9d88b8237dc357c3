// The second-generation write endpoint through the real binary: its answers and refusals, the
// preconditions, the batch files it leaves in the directory it logs, and that directory's removal at
// shutdown.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "utils/cryptoutils/sha256.hpp"

namespace korvala::e2e {
namespace {

// Sends event batches to the second-generation endpoint and holds three things against each other:
// the answer, the files on disk and hashes recomputed here. Start runs a server for each test,
// Candidate builds the JSON of one event, Write posts the batch, and SecondStoreDirectory finds
// the store through the log. Event ids and the hash chain run on across the writes of one server,
// so the order of the writes within a test decides the ids it expects.
const std::string kToken = "e2e-v2-token";
const std::string kAuth = "Authorization: Bearer " + kToken;
// As long as a SHA-256 digest in hex, 32 bytes as 64 digits: the first event has no predecessor
// and must carry this instead.
const std::string kZeros(64, '0');

struct Running {
  std::unique_ptr<Server> server;
  std::string url;
};

Running Start(const std::vector<std::string>& more = {}) {
  Running r;
  int port = FreePort();
  std::vector<std::string> args{"run", "--api-token=" + kToken, "--data-directory-temporary", "--http-enabled",
                                "--http-port=" + std::to_string(port), "--https-enabled=false"};
  args.insert(args.end(), more.begin(), more.end());
  r.server = std::make_unique<Server>(args);
  r.url = "http://127.0.0.1:" + std::to_string(port);
  // These pings draw ids from the first-generation answers, yet the first event written here must
  // still have id 0: the two counts are separate.
  for (int i = 0; i < 200 && Curl("GET", r.url + "/api/v1/ping").status == 0; ++i) std::this_thread::sleep_for(50ms);
  return r;
}

// Sends the token unless the caller passes headers of its own; an empty list sends the request
// without one.
HTTPAnswer Write(const Running& r, const std::string& body, const std::vector<std::string>& headers = {kAuth}) {
  return Curl("POST", r.url + "/api/v2/write-events", headers, body);
}

// The directory of the second-generation store: the run logs the data directories it initialises,
// the event store's first and then this one.
std::string SecondStoreDirectory(const Running& r) {
  // Each matching record overwrites the one before, so the last directory logged wins. It stays ""
  // when none was logged, which callers check before using it.
  std::string dir;
  for (const auto& record : r.server->Logs()) {
    if (Field(record, "msg") == "initializing data directory...") dir = Field(record, "dataDirectory");
  }
  return dir;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorted, because readdir promises no order. A directory that cannot be opened gives the same
// empty list as one with nothing in it.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Sha256Hex(std::string_view text) {
  return utils::cryptoutils::HexString(utils::cryptoutils::Sum256(text));
}

// The hash as a client recomputes it from an answered event and the data it sent.
std::string ExpectedHash(const json::Value& e, std::string_view canonicalData) {
  // Each of the eight fields is followed by a "|", the last one too, and then comes the data with
  // nothing after it. As predecessorhash is among them, each hash depends on the whole chain
  // before it. The data has to be passed in the server's canonical form, not as it was sent.
  std::string text;
  for (const char* key : {"specversion", "id", "predecessorhash", "time", "source", "subject", "type",
                          "datacontenttype"}) {
    text += Field(e, key) + "|";
  }
  return Sha256Hex(text + std::string(canonicalData));
}

// Subject and data are spliced in as they are, without escaping, so data must itself be valid
// JSON.
std::string Candidate(const std::string& subject, const std::string& data = R"({"n":1})") {
  return R"({"source":"urn:example:library","subject":")" + subject +
         R"(","type":"io.example.book-acquired","data":)" + data + "}";
}

TEST(WriteEventsV2, AnswersChainedEventsAndLeavesOneBatchFilePerWrite) {
  auto r = Start();
  // The first candidate is sent in a form the server has to change: a trailing slash on the
  // subject, keys out of order and angle brackets in the data. The checks below expect "/books",
  // sorted keys and escaped brackets.
  auto a = Write(r, R"({"events":[)" + Candidate("/books/", R"({"b":1,"a":"<x>"})") + "," +
                        Candidate("/books/42") + "]}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("content-type"), "application/json");
  auto answer = json::Parse(a.body);
  ASSERT_TRUE(answer && answer->IsArray()) << a.body;
  const auto& events = answer->AsArray();
  ASSERT_EQ(events.size(), 2u);
  const json::Value &first = events[0], &second = events[1];
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.AsObject()) keys.push_back(key);
  // Keys sorted here by the parser; their written order is checked on the raw text below.
  EXPECT_EQ(keys.size(), 11u);
  // The added 2 counts the opening bracket and brace, so exactly the expected beginning is cut out
  // and compared.
  EXPECT_EQ(a.body.substr(0, 2 + std::string(R"("specversion":"1.0","id":"0","source")").size()),
            R"([{"specversion":"1.0","id":"0","source")");
  // The answer leaves the data out, so a client has to hash the data it sent.
  EXPECT_EQ(first.Find("data"), nullptr);
  EXPECT_TRUE(first.Find("traceparent")->IsNull());
  EXPECT_TRUE(first.Find("tracestate")->IsNull());
  EXPECT_EQ(Field(first, "subject"), "/books");
  EXPECT_EQ(Field(first, "predecessorhash"), kZeros);
  EXPECT_EQ(Field(second, "id"), "1");
  EXPECT_EQ(Field(second, "predecessorhash"), Field(first, "hash"));
  // The events of one batch share one timestamp.
  EXPECT_EQ(Field(first, "time"), Field(second, "time"));
  EXPECT_TRUE(Field(first, "time").ends_with("Z"));
  EXPECT_EQ(Field(first, "hash"), ExpectedHash(first, R"({"a":"\u003cx\u003e","b":1})"));
  EXPECT_EQ(Field(second, "hash"), ExpectedHash(second, R"({"n":1})"));

  auto b = Write(r, R"({"events":[)" + Candidate("/books/43") + "]}");
  ASSERT_EQ(b.status, 200) << b.body;
  auto third = json::Parse(b.body)->AsArray()[0];
  EXPECT_EQ(Field(third, "id"), "2");
  // The chain goes on from one batch to the next: the third event points at the last of the first
  // write.
  EXPECT_EQ(Field(third, "predecessorhash"), Field(second, "hash"));

  // The batch files in the logged directory: a valid header and checksum, and the records.
  std::string dir = SecondStoreDirectory(r);
  ASSERT_FALSE(dir.empty());
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A file is named after the id of its first event, in ten digits: the first write took ids 0 and
  // 1, so the second file begins at 2.
  ASSERT_EQ(Names(dir + "/wal"), (std::vector<std::string>{"0000000000.kvla", "0000000002.kvla"}));
  std::string file = Slurp(dir + "/wal/0000000000.kvla");
  // The header takes 42 bytes and the raw SHA-256 digest 32, so the records begin at byte 74.
  ASSERT_GT(file.size(), 74u);
  // The length is given because the text contains zero bytes, at the first of which a plain
  // conversion from a literal would stop.
  EXPECT_EQ(file.substr(0, 42), std::string("kvla\r\nMy God, it's full of stars.\r\n\x1A\0\1\0\0\0\0", 42));
  std::string body = file.substr(74);
  auto digest = utils::cryptoutils::Sum256(body);
  EXPECT_EQ(file.substr(42, 32), std::string(reinterpret_cast<const char*>(digest.data()), 32));
  auto records = json::Parse(body);
  ASSERT_TRUE(records && records->IsArray() && records->AsArray().size() == 2) << body;
  EXPECT_NE(body.find(R"("data":{"a":"\u003cx\u003e","b":1})"), std::string::npos) << body;
  // The file is the reverse of the answer: it keeps the data and leaves out the hash.
  EXPECT_EQ(records->AsArray()[0].Find("hash"), nullptr);
  EXPECT_EQ(Field(records->AsArray()[1], "predecessorhash"), Field(first, "hash"));

  // A graceful shutdown removes the directory.
  r.server->Signal(SIGINT);
  EXPECT_EQ(r.server->Wait(), 0);
  EXPECT_NE(::stat(dir.c_str(), &st), 0);
}

TEST(WriteEventsV2, StatusesAndMessages) {
  auto r = Start();
  std::string valid = Candidate("/a");
  std::string limitFiller = R"({"events":[],"pad":")";
  // The filler has 20 bytes and the closing quote and brace 2, so 10485738 letters bring the body
  // to exactly 10 MiB. It passes the size limit and is refused only for its empty events; one byte
  // more gets 413.
  std::string exactly = limitFiller + std::string(10485760 - limitFiller.size() - 2, 'x') + "\"}";
  std::string over = limitFiller + std::string(10485761 - limitFiller.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exactly.size(), 10485760u);
  ASSERT_EQ(over.size(), 10485761u);
  // The brackets balance, so the text is well-formed and only its depth is out of the ordinary.
  std::string deep = std::string(20000, '[') + std::string(20000, ']');
  struct Case {
    std::string name, body;
    std::vector<std::string> headers;
    int status;
    std::string message;  // "" when only the status is checked
  };
  // The unknown precondition comes with an empty events list, yet the answer names the
  // precondition: preconditions are parsed before the events are checked.
  std::vector<Case> cases = {
      {"no token", R"({"events":[)" + valid + "]}", {}, 401, "unauthorized"},
      {"wrong token", R"({"events":[)" + valid + "]}", {"Authorization: Bearer x"}, 401, "unauthorized"},
      {"no body", "", {kAuth}, 400, "request body must not be empty"},
      {"body one byte over the limit", over, {kAuth}, 413, ""},
      {"body of exactly the limit", exactly, {kAuth}, 400, "event candidates must not be empty"},
      {"data nested 20000 deep", R"({"events":[{"source":"urn:x","subject":"/a","type":"io.a.b","data":{"d":)" + deep +
                                     "}}]}",
       {kAuth}, 400, ""},
      {"not JSON", "{", {kAuth}, 400, ""},
      {"no events", "{}", {kAuth}, 400, "event candidates must not be empty"},
      {"unknown precondition", R"({"events":[],"preconditions":[{"type":"x"}]})", {kAuth}, 400,
       "failed to parse precondition"},
      {"missing data", R"({"events":[{"source":"urn:x","subject":"/a","type":"io.a.b"}]})", {kAuth}, 400,
       "data must not be nil"},
      {"bad subject", R"({"events":[)" + Candidate("a") + "]}", {kAuth}, 400, "subject must be slash seperated path"},
      {"bad type", R"({"events":[{"source":"urn:x","subject":"/a","type":"io.a","data":{}}]})", {kAuth}, 400,
       "event type must be a reverse domain name of at least three dot-separated parts, such as io.example.book-added"},
  };
  for (const Case& c : cases) {
    auto a = Write(r, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.substr(0, 200);
    if (!c.message.empty()) {
      EXPECT_EQ(a.body, c.message + "\n") << c.name;
    }
  }
  std::string dir = SecondStoreDirectory(r);
  ASSERT_FALSE(dir.empty());
  // A successful write leaves a wal directory here, so an empty listing shows that no refused
  // request got as far as the disk.
  EXPECT_TRUE(Names(dir).empty());
  // Still serving after all that.
  EXPECT_EQ(Write(r, R"({"events":[)" + valid + "]}").status, 200);
}

TEST(WriteEventsV2, Preconditions) {
  auto r = Start();
  auto pristine = [](const std::string& s) {
    return R"({"type":"isSubjectPristine","payload":{"subject":")" + s + R"("}})";
  };
  auto onID = [](const std::string& s, const std::string& id) {
    return R"({"type":"isSubjectOnEventId","payload":{"subject":")" + s + R"(","eventId":")" + id + R"("}})";
  };
  auto write = [&](const std::string& subject, const std::string& preconditions) {
    return Write(r, R"({"events":[)" + Candidate(subject) + R"(],"preconditions":[)" + preconditions + "]}");
  };
  // This write takes id 0, so the same condition fails on the next line: the subject now has an
  // event.
  EXPECT_EQ(write("/a", pristine("/a")).status, 200);
  auto refused = write("/a", pristine("/a"));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "precondition failed\n");
  // The subject's last event is 0, so this write passes and takes id 1; the repeat then finds 1
  // where it asks for 0 and is refused.
  EXPECT_EQ(write("/a", onID("/a", "0")).status, 200);
  EXPECT_EQ(write("/a", onID("/a", "0")).status, 409);
  // A condition may name another subject than the one written. Both hold here, /a being at 1 and
  // /b still without events, and the event takes id 2.
  EXPECT_EQ(write("/b", onID("/a", "1") + "," + pristine("/b")).status, 200);
  // The refused writes used no ID.
  auto next = Write(r, R"({"events":[)" + Candidate("/c") + "]}");
  ASSERT_EQ(next.status, 200);
  EXPECT_EQ(Field(json::Parse(next.body)->AsArray()[0], "id"), "3");
}

TEST(WriteEventsV2, ReadOnlyRefusesEveryWrite) {
  auto r = Start({"--read-only"});
  // The empty list would get a 400 from a writable store; the 503 shows that the mode is checked
  // before the events.
  for (std::string body : {std::string(R"({"events":[]})"), R"({"events":[)" + Candidate("/a") + "]}"}) {
    auto a = Write(r, body);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "store must be in read-write mode for writing events\n");
  }
  std::string dir = SecondStoreDirectory(r);
  ASSERT_FALSE(dir.empty());
  struct stat st;
  // Names gives an empty list for a missing directory too, so this first makes sure that it
  // exists.
  EXPECT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(Names(dir).empty());
}

}  // namespace
}  // namespace korvala::e2e
