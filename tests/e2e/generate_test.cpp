// The generate command of the real binary: its refusals, the lines it prints, what a failed write
// does to it, and a generated store restored into a fresh server and verified there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "harness.hpp"
#include "old/event/event.hpp"

// Runs the generate command as a child process and judges it by exit status, standard error and
// the printed lines. Args builds a command line, Lines cuts the output at newlines, and Parse
// reduces a line to its type and payload. The tests lean on a fixed layout: 11 schema lines come
// first, then the events, so event loops start at index 11. Two tests go beyond RunKorvala: one
// hands the child a descriptor that cannot be written, the other posts the output to a running
// server and reads it back.
extern char** environ;

namespace korvala::e2e {
namespace {

// Both spellings of the flag are used, with "=" and with the value as its own argument, and their
// fields must add up to one set of options. The counts 12 and 6 are built into the expectations
// below, so changing them here means changing those numbers too.
const std::vector<std::string> kOptions = {
    "--domain-option=maxNumberOfBooks=40,maxNumberOfReaders=20",
    "--domain-option", "initialNumberOfBooks=12,initialNumberOfReaders=6"};

// Passing {} for the options leaves the flag out altogether, which is how the refusal cases reach
// the missing-field error.
std::vector<std::string> Args(const std::string& start, const std::string& end, const std::string& seed,
                              std::vector<std::string> options = kOptions) {
  std::vector<std::string> args{"generate", "--domain-name=library", "--start-time=" + start, "--end-time=" + end,
                                "--seed=" + seed};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

// Only text that ends in a newline counts as a line: "a\nb" yields just "a". Empty lines are kept
// as empty strings, so sizes taken from the result count them as well.
std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  for (size_t pos = 0, nl; (nl = body.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    out.push_back(body.substr(pos, nl - pos));
  }
  return out;
}

struct Line {
  std::string type;
  json::Value payload;
};
Line Parse(const std::string& text) {
  auto v = json::Parse(text);
  // ASSERT macros cannot be used in a function that returns a value, so a bad line is reported
  // here and an empty Line goes back. A missing payload gives the same empty Line without a report
  // of its own; callers that compare the type notice it.
  EXPECT_TRUE(v) << text;
  if (!v || !v->Find("payload")) return {};
  return {Field(*v, "type"), *v->Find("payload")};
}

TEST(GenerateCommand, Refusals) {
  const std::string help =
      "\n\nLibrary DomainOptions require the following fields:\n"
      "maxNumberOfBooks: The maximum number of books to generate in the library\n"
      "maxNumberOfReaders: The maximum number of readers to generate in the library\n"
      "initialNumberOfBooks: The initial number of books in the library\n"
      "initialNumberOfReaders: The initial number of readers in the library";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first three cases add one flag at a time, which pins the order of the checks: domain name,
  // start time, end time. The end time in the reversed case is one nanosecond before the start,
  // the smallest step written here. With maxNumberOfBooks=many the other fields are absent too,
  // yet the type mismatch is what gets reported.
  const std::vector<Case> cases = {
      {{"generate"}, "you must provide a domain name"},
      {{"generate", "--domain-name=library"}, "you must provide a start time"},
      {{"generate", "--domain-name=library", "--start-time=2024-01-01T00:00:00Z"}, "you must provide an end time"},
      {{"generate", "--domain-name=library", "--start-time=yesterday", "--end-time=2024-01-01T00:00:00Z"},
       "parsing time \"yesterday\" as RFC 3339: not of the form YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)"},
      {Args("2024-01-02T00:00:00Z", "2024-01-01T23:59:59.999999999Z", "1"), "start time must be before end time"},
      // The domain is checked before its options.
      {{"generate", "--domain-name=shop", "--start-time=2024-01-01T00:00:00Z", "--end-time=2024-01-02T00:00:00Z"},
       "unknown domain: shop"},
      {Args("2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", "1", {}),
       "failed to parse options: field \"maxNumberOfBooks\" is required" + help},
      {Args("2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", "1",
            {"--domain-option=maxNumberOfBooks=1,maxNumberOfReaders=1,initialNumberOfReaders=1"}),
       "failed to parse options: field \"initialNumberOfBooks\" is required" + help},
      {Args("2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", "1", {"--domain-option=maxNumberOfBooks=many"}),
       "failed to parse options: field \"maxNumberOfBooks\" type mismatch" + help},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto f = RunKorvala(c.args);
    EXPECT_EQ(f.status, 1);
    // Only the start of standard error is compared, so the list of flags after the usage line may
    // change freely.
    EXPECT_TRUE(f.err.starts_with("Error: " + c.message + "\nUsage:\n  korvala generate [flags]")) << f.err;
    // Standard output holds the failure's log record and no line of output.
    EXPECT_EQ(f.out.find("\"type\":\"schema\""), std::string::npos);
    EXPECT_NE(f.out.find("failed to execute command"), std::string::npos) << f.out;
  }
}

TEST(GenerateCommand, EqualTimesAtMidnightGiveTheSchemasAndTheInitialEvents) {
  auto f = RunKorvala(Args("2024-03-04T00:00:00Z", "2024-03-04T00:00:00Z", "5"));
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err, "");
  auto lines = Lines(f.out);
  // 11 schemas, 12 books and two events for each of the 6 readers make 35 lines. Equal start and
  // end times are therefore accepted, unlike reversed ones.
  ASSERT_EQ(lines.size(), 11u + 12u + 2 * 6u) << f.out;
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(Parse(lines[i]).type, "schema");
  for (size_t i = 11; i < lines.size(); ++i) {
    Line l = Parse(lines[i]);
    ASSERT_EQ(l.type, "event");
    const json::Value* event = l.payload.Find("event");
    EXPECT_EQ(Field(*event, "time"), "2024-03-04T00:00:00Z");
    // Indices 11 to 22 are the 12 books. From 23 on the readers come in pairs: 23 is an
    // application, 24 its acceptance, 25 the next application.
    std::string want = i < 23 ? "io.korvala.library.book-acquired"
                       : (i - 23) % 2 == 0 ? "io.korvala.library.reader-applied"
                                           : "io.korvala.library.reader-accepted";
    EXPECT_EQ(Field(*event, "type"), want);
  }
}

TEST(GenerateCommand, StartsLaterInTheDayAndInAnotherOffset) {
  // Monday 09:00: the library's midnight events are not printed.
  auto monday = RunKorvala(Args("2024-03-04T09:00:00Z", "2024-03-06T00:00:00Z", "5"));
  ASSERT_EQ(monday.status, 0) << monday.err;
  auto lines = Lines(monday.out);
  // 24 is the number of initial events, 12 + 2 * 6. The bound also keeps the loop below from
  // passing on an empty list.
  ASSERT_GT(lines.size(), 11u + 24u);
  for (size_t i = 11; i < lines.size(); ++i) {
    // The parsed Line is a temporary that lives until the end of this statement, so the pointer
    // from Find must be used up within it. Splitting the expression would need a named Line, as in
    // the loop further down.
    auto t = old::event::ParseTimestamp(Field(*Parse(lines[i]).payload.Find("event"), "time"));
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->Before(*old::event::ParseTimestamp("2024-03-04T09:00:00Z"))) << lines[i];
  }

  // +02:00: the days begin at local midnight, the source has the local year, the times are UTC.
  auto offset = RunKorvala(Args("2025-01-01T00:00:00+02:00", "2025-01-08T00:00:00+02:00", "5"));
  ASSERT_EQ(offset.status, 0) << offset.err;
  lines = Lines(offset.out);
  ASSERT_GT(lines.size(), 11u + 24u);
  bool daytime = false;
  for (size_t i = 11; i < lines.size(); ++i) {
    Line line = Parse(lines[i]);
    const json::Value* event = line.payload.Find("event");
    ASSERT_TRUE(event) << lines[i];
    EXPECT_EQ(Field(*event, "source"), "tag:library.korvala.io,2025:generated");
    std::string time = Field(*event, "time");
    EXPECT_TRUE(time.ends_with("Z")) << time;
    if (i == 11) {
      EXPECT_EQ(time, "2024-12-31T22:00:00Z");
    }
    // Library midnights are local: 22:00 UTC of the day before.
    if (Field(*event, "type") == "io.korvala.library.book-acquired" && i >= 23) {
      EXPECT_TRUE(time.ends_with("T22:00:00Z")) << time;
    }
    // One event at another time than 22:00:00 UTC is enough; without it the run would have
    // produced nothing but midnight events.
    daytime |= time.find("T22:00:00Z") == std::string::npos;
    const json::Value* data = event->Find("data");
    if (data && data->IsObject()) {
      for (const char* key : {"borrowedAt", "borrowedUntil", "renewedAt", "paidAt"}) {
        // A key is checked only where it is present, since not all events carry these fields.
        if (const json::Value* v = data->Find(key)) {
          EXPECT_TRUE(v->AsString().ends_with("Z")) << lines[i];
        }
      }
    }
  }
  EXPECT_TRUE(daytime);
}

TEST(GenerateCommand, TheSeedReproducesTheBytesAndTheChainHolds) {
  auto a = RunKorvala(Args("2024-03-04T00:00:00Z", "2024-03-25T00:00:00Z", "314"));
  auto b = RunKorvala(Args("2024-03-04T00:00:00Z", "2024-03-25T00:00:00Z", "314"));
  auto c = RunKorvala(Args("2024-03-04T00:00:00Z", "2024-03-25T00:00:00Z", "315"));
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out, c.out);
  // Titles with "&" are written escaped, as the hash rule encodes them.
  EXPECT_NE(a.out.find("\\u0026"), std::string::npos);
  // The check before this one proves that an ampersand did occur, so finding no raw one here means
  // it was escaped rather than absent.
  EXPECT_EQ(a.out.find('&'), std::string::npos);

  auto lines = Lines(a.out);
  ASSERT_GT(lines.size(), 100u);
  // The first event has no predecessor and must name a hash of 64 zeros.
  std::string previous(64, '0');
  for (size_t i = 11; i < lines.size(); ++i) {
    Line l = Parse(lines[i]);
    auto event = old::event::Event::FromJSON(*l.payload.Find("event"));
    ASSERT_TRUE(event) << lines[i];
    EXPECT_EQ(event->id.Value(), static_cast<int64_t>(i - 11));
    EXPECT_EQ(event->predecessorHash.String(), previous);
    auto hash = event->GetHash();
    ASSERT_TRUE(hash);
    EXPECT_EQ(Field(l.payload, "hash"), hash->String()) << lines[i];
    previous = hash->String();
  }
}

// Runs the binary with standard output on the given descriptor; the exit status and standard error.
std::pair<int, std::string> RunWithStdout(const std::vector<std::string>& args, int stdoutFd) {
  TempDir dir;
  std::string errPath = dir.File("stderr");
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv{KORVALA_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers refer into the strings of argv, which must not change until the spawn has been
  // made.
  for (auto& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(errFd);
  EXPECT_EQ(rc, 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(errPath);
  std::string err((std::istreambuf_iterator<char>(in)), {});
  // Death by signal is mapped to 128 plus the signal number, so SIGPIPE (13) would show as 141 and
  // cannot be mistaken for exit status 1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err};
}

TEST(GenerateCommand, AFailedWriteIsAnError) {
  const auto args = Args("2024-03-04T00:00:00Z", "2024-04-04T00:00:00Z", "9");
  // Writes to /dev/full fail with ENOSPC, which gives a full disk without filling one.
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  auto [status, err] = RunWithStdout(args, full);
  ::close(full);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(err.starts_with("Error: write /dev/stdout: ")) << err;
  EXPECT_NE(err.find("no space left on device"), std::string::npos) << err;

  // A reader that has gone: no death by signal, an error instead.
  int fds[2];
  // The read end is closed before the child starts, so the child does not inherit it and the pipe
  // has no reader left. Its writes then fail with EPIPE, provided SIGPIPE does not kill it first.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  auto [closedStatus, closedErr] = RunWithStdout(args, fds[1]);
  ::close(fds[1]);
  EXPECT_EQ(closedStatus, 1);
  EXPECT_NE(closedErr.find("broken pipe"), std::string::npos) << closedErr;
}

TEST(GenerateCommand, NinetyDaysRestoreIntoAFreshServerAndVerify) {
  auto generated = RunKorvala(Args("2024-01-01T00:00:00Z", "2024-03-31T00:00:00Z", "2024"), 60s);
  ASSERT_EQ(generated.status, 0) << generated.err;
  // What remains after the 11 schema lines is the number of events the server must return at the
  // end.
  const size_t events = Lines(generated.out).size() - 11;
  ASSERT_GT(events, 500u);

  const std::string token = "e2e-generate-token";
  const std::string auth = "Authorization: Bearer " + token;
  TempDir dir;
  Certificate cert = MakeCertificate(dir);
  int port = FreePort();
  Server server({"run", "--api-token=" + token, "--data-directory-temporary", "--http-enabled",
                 "--http-port=" + std::to_string(port), "--https-port=" + std::to_string(FreePort()),
                 "--https-certificate-file=" + cert.cert, "--https-private-key-file=" + cert.key});
  const std::string root = "http://127.0.0.1:" + std::to_string(port);
  const std::string base = root + "/api/v1";
  // Waits up to 200 times 50 ms, about ten seconds, for any HTTP status at all; the answer need
  // not be a success.
  for (int i = 0; i < 200 && Curl("GET", root + "/debug/").status == 0; ++i) std::this_thread::sleep_for(50ms);
  auto post = [&](const std::string& path, const std::string& body, const std::string& type) {
    return Curl("POST", base + path, {auth, "Content-Type: " + type}, body, {"--http1.1"});
  };
  // The generated output is posted unchanged, schemas ahead of events. This must come first,
  // because the requests after it examine what it stored.
  auto restored = post("/restore", generated.out, "application/x-ndjson");
  ASSERT_EQ(restored.status, 200) << restored.body;

  auto verified = post("/verify-store", "", "application/json");
  EXPECT_EQ(verified.status, 200);
  auto vlines = Lines(verified.body);
  ASSERT_FALSE(vlines.empty()) << verified.body;
  // Only the last line is compared, byte for byte: the result must list neither errors nor
  // warnings.
  EXPECT_EQ(vlines.back(), R"({"type":"result","payload":{"errors":[],"warnings":[]}})");

  auto types = post("/read-event-types", "", "application/json");
  EXPECT_EQ(types.status, 200);
  size_t schemas = 0;
  for (const auto& line : Lines(types.body)) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v) << line;
    const json::Value* payload = v->Find("payload");
    ASSERT_TRUE(payload) << line;
    const json::Value* schema = payload->Find("schema");
    EXPECT_TRUE(schema && schema->IsObject()) << line;
    EXPECT_TRUE(Field(*payload, "eventType").starts_with("io.korvala.library.")) << line;
    ++schemas;
  }
  // One event type with a schema for each of the 11 schema lines, so the schemas were restored
  // along with the events.
  EXPECT_EQ(schemas, 11u) << types.body;

  auto read = post("/read-events", R"({"subject":"/","options":{"recursive":true}})", "application/json");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(Lines(read.body).size(), events);
}

}  // namespace
}  // namespace korvala::e2e
