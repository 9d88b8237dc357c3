// The health endpoint of a running server: the health document as the store's state changes, and
// the OpenMetrics text as a real Prometheus server scrapes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>

#include "harness.hpp"

namespace korvala::e2e {
namespace {

const std::string kToken = "e2e-health-token";
const std::string kAuth = "Authorization: Bearer " + kToken;

// Owns the server process: when the object goes, Server's destructor kills the child if it still
// runs.
struct Running {
  std::unique_ptr<Server> server;
  int port = 0;
  std::string url;
};

Running StartServer() {
  Running r;
  r.port = FreePort();
  r.url = "http://127.0.0.1:" + std::to_string(r.port);
  r.server = std::make_unique<Server>(std::vector<std::string>{
      "run", "--api-token=" + kToken, "--data-directory-temporary", "--http-enabled",
      "--http-port=" + std::to_string(r.port), "--https-enabled=false"});
  // Ping has to answer 200 before the test goes on. There are at most 200 tries with 50 ms between
  // them, about 10 seconds plus the time curl takes; after that the function returns all the same
  // and the first check of the test fails.
  for (int i = 0; i < 200; ++i) {
    if (Curl("GET", r.url + "/api/v1/ping").status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  return r;
}

// The document lists each check as an array under its key; this hands out the single entry. The
// reference points into doc, which must outlive it. EXPECT_TRUE does not end the test, so a
// missing or longer list yields a static empty value instead of a dangling reference.
const json::Value& OnlyCheck(const json::Value& doc, const std::string& key) {
  static const json::Value none;
  const json::Value* list = doc.Find("checks") ? doc.Find("checks")->Find(key) : nullptr;
  EXPECT_TRUE(list && list->IsArray() && list->AsArray().size() == 1) << key;
  return list && list->IsArray() && list->AsArray().size() == 1 ? list->AsArray()[0] : none;
}

TEST(Health, DocumentFollowsTheStore) {
  auto s = StartServer();
  EXPECT_EQ(Curl("GET", s.url + "/api/v1/health").status, 401);

  auto fresh = Curl("GET", s.url + "/api/v1/health", {kAuth});
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.Header("content-type"), "application/health+json");
  EXPECT_EQ(fresh.Header("cache-control"), "no-store, no-cache, must-revalidate, proxy-revalidate");
  auto doc = json::Parse(fresh.body);
  ASSERT_TRUE(doc) << fresh.body;
  // A server that has just started is not busy: its CPU usage is measured from its start.
  EXPECT_EQ(Field(*doc, "status"), "pass") << fresh.body;
  // Pins the whole set: a check added to or dropped from the document has to be reflected here.
  EXPECT_EQ(doc->Find("checks")->AsObject().size(), 16u);
  EXPECT_EQ(OnlyCheck(*doc, "store:eventCount").Find("observedValue")->AsNumber(), 0);
  // Where a check has no unit, the member must be absent altogether, not merely empty.
  EXPECT_EQ(OnlyCheck(*doc, "store:eventCount").Find("observedUnit"), nullptr);
  EXPECT_EQ(Field(OnlyCheck(*doc, "store:operationMode"), "observedValue"), "read-write");
  EXPECT_EQ(OnlyCheck(*doc, "store:operationMode").Find("observedUnit"), nullptr);
  // Memory, CPU count and disk space depend on the machine, so only lower bounds are held.
  EXPECT_GT(OnlyCheck(*doc, "process:memorySys").Find("observedValue")->AsNumber(), 0);
  EXPECT_GE(OnlyCheck(*doc, "system:cpuCount").Find("observedValue")->AsNumber(), 1);
  EXPECT_GT(OnlyCheck(*doc, "system:diskRemaining").Find("observedValue")->AsNumber(), 0);
  EXPECT_EQ(Curl("GET", s.url + "/api/v1/health?format=rfc", {kAuth}).Header("content-type"),
            "application/health+json");

  // The format name is case-sensitive: rfc was accepted just above, RFC is refused.
  auto refused = Curl("GET", s.url + "/api/v1/health?format=RFC", {kAuth});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "invalid format\n");

  // From here on the store is read-only, so the read-write expectations have to come before this
  // call. The mode turns its own check and the overall status to warn, while the HTTP status
  // remains 200.
  ASSERT_EQ(Curl("POST", s.url + "/api/v1/put-into-read-only-mode", {kAuth}).status, 200);
  auto readOnly = Curl("GET", s.url + "/api/v1/health", {kAuth});
  EXPECT_EQ(readOnly.status, 200);
  auto after = json::Parse(readOnly.body);
  ASSERT_TRUE(after) << readOnly.body;
  EXPECT_EQ(Field(*after, "status"), "warn");
  EXPECT_EQ(Field(OnlyCheck(*after, "store:operationMode"), "observedValue"), "read-only");
  EXPECT_EQ(Field(OnlyCheck(*after, "store:operationMode"), "status"), "warn");

  auto text = Curl("GET", s.url + "/api/v1/health?format=openmetrics", {kAuth});
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.Header("content-type"), "application/openmetrics-text");
  // OpenMetrics requires this end marker, by which a scraper tells a complete text from one cut
  // short.
  EXPECT_TRUE(text.body.ends_with("\n# EOF\n")) << text.body;
  EXPECT_NE(text.body.find("store_operation_mode{store_operation_mode=\"read-only\"} 1\n"), std::string::npos);

  // Status 0 shows that the server handled SIGINT and shut down by itself; dying from the signal
  // would be reported as 128 + 2 = 130.
  s.server->Signal(SIGINT);
  EXPECT_EQ(s.server->Wait(), 0);
}

// A child process of our own with its output in a file; killed when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // With a file nobody has to drain a pipe while the program runs, and the log can be read
      // when the test fails.
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process the user is
    // allowed to reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waiting after the kill reaps the child and makes sure it is gone before the directory it
    // writes to is removed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Prometheus asks for OpenMetrics first and parses the answer by its content type with its
// OpenMetrics parser: the live text must be valid to it, stateset and counter included.
TEST(Health, PrometheusScrapesTheOpenMetricsText) {
  // A missing Prometheus fails the test instead of skipping it, so the scrape cannot go unchecked
  // unnoticed.
  ASSERT_EQ(::access("/usr/bin/prometheus", X_OK), 0) << "prometheus is missing: run scripts/install-deps";
  auto s = StartServer();
  TempDir dir;
  int promPort = FreePort();
  // params becomes the query string format=openmetrics, and credentials is sent as a bearer token,
  // Prometheus's default type. The temporary stream closes at the end of the statement, so the
  // configuration is complete before Prometheus starts.
  std::ofstream(dir.File("prometheus.yml")) << "global:\n"
                                               "  scrape_interval: 1s\n"
                                               "  scrape_timeout: 1s\n"
                                               "scrape_configs:\n"
                                               "  - job_name: korvala\n"
                                               "    metrics_path: /api/v1/health\n"
                                               "    params:\n"
                                               "      format: [openmetrics]\n"
                                               "    authorization:\n"
                                               "      credentials: "
                                            << kToken
                                            << "\n"
                                               "    static_configs:\n"
                                               "      - targets: ['127.0.0.1:"
                                            << s.port << "']\n";
  std::string promURL = "http://127.0.0.1:" + std::to_string(promPort);
  // Declared after dir and s and therefore destroyed first: Prometheus ends before its data
  // directory and the server it scrapes do.
  Child prometheus({"/usr/bin/prometheus", "--config.file=" + dir.File("prometheus.yml"),
                    "--storage.tsdb.path=" + dir.File("data"), "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                   dir.File("prometheus.log"));

  // The target's state after its first scrape that has ended either way.
  std::string health, lastError;
  // health is empty until the target is listed and "unknown" until the first scrape has ended;
  // "up" or "down" ends the loop. At the deadline the assertion below fails with Prometheus's own
  // log.
  for (auto deadline = Clock::now() + 60s; Clock::now() < deadline && (health.empty() || health == "unknown");) {
    std::this_thread::sleep_for(250ms);
    auto targets = Curl("GET", promURL + "/api/v1/targets");
    auto v = json::Parse(targets.body);
    // While Prometheus is starting there is no answer yet or none with status 200, so the loop
    // just tries again.
    if (targets.status != 200 || !v) continue;
    const json::Value* active = v->Find("data") ? v->Find("data")->Find("activeTargets") : nullptr;
    if (!active || !active->IsArray() || active->AsArray().empty()) continue;
    health = Field(active->AsArray()[0], "health");
    lastError = Field(active->AsArray()[0], "lastError");
  }
  ASSERT_EQ(health, "up") << lastError << "\n" << Slurp(dir.File("prometheus.log"));
  EXPECT_EQ(lastError, "");

  // What it stored: the state that is set, and the counter under its sample name.
  auto query = [&](const std::string& expr) {
    // expr goes into the URL as it is, so callers must percent-encode it: %7B, %22 and %7D stand
    // for the opening brace, the quote and the closing brace.
    auto a = Curl("GET", promURL + "/api/v1/query?query=" + expr);
    auto v = json::Parse(a.body);
    const json::Value* result = v && v->Find("data") ? v->Find("data")->Find("result") : nullptr;
    EXPECT_TRUE(result && result->IsArray() && result->AsArray().size() == 1) << expr << ": " << a.body;
    if (!result || !result->IsArray() || result->AsArray().size() != 1) return std::string();
    // Each entry of the result carries a pair of timestamp and sample, the sample as a string, so
    // index 1 is compared with text such as "1".
    return result->AsArray()[0].Find("value")->AsArray()[1].AsString();
  };
  // A stateset has one series per state: the current one is 1 and the others, such as locked, are
  // 0.
  EXPECT_EQ(query("store_operation_mode%7Bstore_operation_mode=%22read-write%22%7D"), "1");
  EXPECT_EQ(query("store_operation_mode%7Bstore_operation_mode=%22locked%22%7D"), "0");
  EXPECT_EQ(query("store_event_count_total"), "0");
  // The number of cores varies, so only zero is ruled out. A failed query returns an empty string,
  // which passes this line but has already been recorded as a failure inside query.
  EXPECT_NE(query("system_cpu_count_cores"), "0");
}

}  // namespace
}  // namespace korvala::e2e
