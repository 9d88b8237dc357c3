// A restore killed midway: the server is killed with SIGKILL at a random moment of a restore, started
// again on the same data directory, and must then say that it reset the store, verify clean, and
// take the restore again. A kill that came before the restore began or after it ended must leave
// the store as it found it or as the backup made it, without a word.
//
// Four kills in five are timed from the moment the restore's mark appears, at a random point of the
// shortest time it stood in a restore that ran to its end: timed from the request alone, they fell
// mostly after the restore had ended, since a restore's time varies from one to the next by several
// times its length. The fifth is timed from the request, anywhere in it.
//
// KORVALA_RESTORE_KILLS sets the number of kills (default 100); KORVALA_RESTORE_SEED repeats a run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "harness.hpp"

namespace korvala::e2e {
namespace {

const std::string kToken = "e2e-restore-crash-token";
const std::string kAuth = "Authorization: Bearer " + kToken;
const std::string kReset = "a restore did not finish: the store was reset to pristine, restore it again";

int64_t EnvOr(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoll(text, nullptr, 10) : fallback;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A plain-HTTP server on data, ready once it accepts connections.
struct Node {
  int port = FreePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api/v1";
  std::unique_ptr<Server> server;

  explicit Node(const std::string& data) {
    server = std::make_unique<Server>(std::vector<std::string>{"run", "--api-token=" + kToken,
                                                               "--data-directory=" + data, "--http-enabled",
                                                               "--http-port=" + std::to_string(port),
                                                               "--https-enabled=false"});
    // The store opens before the listener starts: once this record is in, so are the store's.
    if (!server->WaitForMessage("starting HTTP API...", 30s)) throw std::runtime_error("the server did not start");
    auto until = Clock::now() + 20s;
    while (!Accepts(port)) {
      if (Clock::now() > until) throw std::runtime_error("the server does not listen");
      std::this_thread::sleep_for(2ms);
    }
  }

  HTTPAnswer Post(const std::string& endpoint, const std::string& body = "",
                  const std::string& contentType = "application/json") const {
    return Curl("POST", base + endpoint, {kAuth, "Content-Type: " + contentType}, body);
  }

  bool Warned() const {
    for (const json::Value& record : server->Logs()) {
      if (Field(record, "msg") == kReset && Field(record, "level") == "WARN") return true;
    }
    return false;
  }
};

int64_t Uniform(std::mt19937_64& rng, int64_t most) { return std::uniform_int_distribution<int64_t>(0, most)(rng); }

bool Marked(const std::string& data) {
  struct stat st;
  return ::lstat((data + "/restore-in-progress").c_str(), &st) == 0;
}

// Polls the data directory for the restore's mark from its making to Stop, which must come before
// any of the figures is read.
class MarkWatch {
 public:
  explicit MarkWatch(std::string data)
      : data_(std::move(data)), start_(Clock::now()), thread_([this] {
          while (!stop_) {
            if (Marked(data_)) {
              auto now = Clock::now() - start_;
              if (!seen_) appeared_ = now;
              seen_ = true;
              stood_ = now;
            }
            std::this_thread::sleep_for(100us);
          }
        }) {}
  ~MarkWatch() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    stopped_ = Clock::now();
    stop_ = true;
    thread_.join();
  }
  bool Seen() const { return seen_; }
  Clock::duration Elapsed() const { return stopped_ - start_; }
  // From the mark's first sight to its last.
  Clock::duration Stood() const { return stood_ - appeared_; }

 private:
  std::string data_;
  Clock::time_point start_, stopped_;
  std::atomic<bool> stop_{false}, seen_{false};
  Clock::duration appeared_{}, stood_{};
  std::thread thread_;
};

// The errors verify-store lists, as the raw JSON array; "" when it gave no result.
std::string VerificationErrors(const Node& node) {
  auto answer = node.Post("/verify-store");
  std::string body = answer.body;
  size_t start = body.rfind("{\"type\":\"result\"");
  if (answer.status != 200 || start == std::string::npos) return "";
  auto result = json::Parse(body.substr(start, body.find('\n', start) - start));
  if (!result || !result->Find("payload")) return "";
  return Field(*result->Find("payload"), "errors");
}

TEST(RestoreCrash, ARestoreKilledAnywhereIsUndoneAtTheNextStart) {
  const int64_t kills = EnvOr("KORVALA_RESTORE_KILLS", 100);
  const auto seed = static_cast<uint64_t>(EnvOr("KORVALA_RESTORE_SEED", static_cast<int64_t>(std::random_device{}())));
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(::testing::Message() << "KORVALA_RESTORE_SEED=" << seed);

  TempDir work;
  Finished generated =
      RunKorvala({"generate", "--domain-name", "library", "--domain-option",
                  "maxNumberOfBooks=400,maxNumberOfReaders=60,initialNumberOfBooks=200,initialNumberOfReaders=30",
                  "--start-time", "2024-01-01T00:00:00Z", "--end-time", "2024-01-08T00:00:00Z", "--seed", "7"});
  ASSERT_EQ(generated.status, 0) << generated.err;
  const std::string& backup = generated.out;

  // Restores that run to their end: what a finished one leaves, and how long one takes and its mark
  // stands. Both vary several times over from one restore to the next (its last sync waits for
  // whatever the machine wrote meanwhile), so the shortest seen so far times the kills, which then
  // fall within the restore but for the odd one.
  std::string restored;
  Clock::duration took = Clock::duration::max(), stood = Clock::duration::max();
  auto restoreWatched = [&](const Node& node, const std::string& data) {
    MarkWatch watch(data);
    HTTPAnswer answer = node.Post("/restore", backup, "application/x-ndjson");
    watch.Stop();
    EXPECT_TRUE(watch.Seen()) << "the restore left no mark while it ran";
    EXPECT_FALSE(Marked(data)) << "the mark outlived the restore";
    if (answer.status == 200 && watch.Seen()) {
      took = std::min(took, watch.Elapsed());
      stood = std::min(stood, watch.Stood());
    }
    return answer;
  };
  for (int i = 0; i < 3; ++i) {
    TempDir data;
    Node node(data.Path());
    auto answer = restoreWatched(node, data.Path());
    ASSERT_EQ(answer.status, 200) << answer.body;
    restored = node.Post("/backup").body;
    ASSERT_FALSE(restored.empty());
  }
  ASSERT_FALSE(HasFailure());
  auto micros = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };

  int64_t undone = 0, untouched = 0, finished = 0;
  for (int64_t kill = 0; kill < kills && !HasFailure(); ++kill) {
    SCOPED_TRACE(::testing::Message() << "kill " << kill);
    TempDir data;
    {
      Node node(data.Path());
      std::atomic<bool> answered{false};
      std::thread client([&] {
        node.Post("/restore", backup, "application/x-ndjson");
        answered = true;
      });
      if (kill % 5 == 4) {
        std::this_thread::sleep_for(std::chrono::microseconds(Uniform(rng, micros(took))));
      } else {
        while (!Marked(data.Path()) && !answered) std::this_thread::sleep_for(100us);
        std::this_thread::sleep_for(std::chrono::microseconds(Uniform(rng, micros(stood))));
      }
      node.server->Signal(SIGKILL);
      EXPECT_EQ(node.server->Wait(), 128 + SIGKILL);
      client.join();
    }
    Node node(data.Path());
    std::string audit = node.Post("/audit-history").body;
    EXPECT_EQ(VerificationErrors(node), "[]");
    EXPECT_FALSE(Marked(data.Path())) << "the mark outlived the start that undid its restore";
    if (node.Warned()) {
      ++undone;
      EXPECT_EQ(audit, "{\"type\":\"result\",\"payload\":{}}\n") << "the store is not pristine again";
    } else if (audit == "{\"type\":\"result\",\"payload\":{}}\n") {
      ++untouched;  // killed before the restore wrote anything
    } else {
      // Killed after the restore ended: it stays, whole.
      ++finished;
      EXPECT_EQ(node.Post("/backup").body, restored);
      continue;
    }
    auto again = restoreWatched(node, data.Path());
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(node.Post("/backup").body, restored);
  }
  std::cout << "kills: " << kills << ", restores undone: " << undone << ", killed before: " << untouched
            << ", killed after: " << finished << ", the shortest restore took " << took / 1ms
            << " ms, its mark stood " << stood / 1ms << " ms\n";
  // Most kills must have hit a restore under way, or the test showed nothing.
  EXPECT_GE(undone * 2, kills);
}

}  // namespace
}  // namespace korvala::e2e
