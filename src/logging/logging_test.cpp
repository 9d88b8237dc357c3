/*
 * Checks the exact text of a record, the wholeness of lines logged from four threads, and the
 * fatal path as seen from outside the process. The fixture swaps the sink for a vector; the fatal
 * test leaves it alone, because its record has to reach the child's real standard output.
 */
#include "logging/logging.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace korvala::logging {
namespace {

class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Emit calls this under the sink mutex, which is what serialises the appends; lines_ has no
    // lock of its own.
    SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The sink holds a pointer to this fixture, so it has to go before the fixture is destroyed.
  void TearDown() override { SetSink({}); }
  std::vector<std::string> lines_;
};

TEST_F(CapturedLog, LineFormat) {
  Info("starting HTTP API...", "port", 3000, "dataDirectory", "/tmp/x", "error", Error::New("boom"), "ok", true);
  Warn("careful");
  ASSERT_EQ(lines_.size(), 2u);
  const std::string& line = lines_[0];
  ASSERT_EQ(line.back(), '\n');
  // Keys in order: time, level, msg, then the attributes as given.
  auto time = json::Parse(line).value().Find("time")->AsString();
  // The time differs on every run, so it is read back from the line and only the rest is fixed
  // text.
  std::string want = R"({"time":")" + time +
                     R"(","level":"INFO","msg":"starting HTTP API...","port":3000,"dataDirectory":"/tmp/x","error":"boom","ok":true})" "\n";
  EXPECT_EQ(line, want);
  // time is RFC 3339: date, "T", clock, optional fraction without trailing zeros, zone.
  ASSERT_GE(time.size(), 20u);
  EXPECT_EQ(time[10], 'T');
  auto dot = time.find('.');
  if (dot != std::string::npos) {
    // The search starts at the point because the hyphens of the date would match too.
    size_t end = time.find_first_of("Z+-", dot);
    EXPECT_NE(time[end - 1], '0');
    // In ".25Z" the zone is three places after the point, which leaves two digits.
    EXPECT_LE(end - dot - 1, 9u);
  }
  EXPECT_NE(lines_[1].find(R"("level":"WARN","msg":"careful"})"), std::string::npos);
}

TEST_F(CapturedLog, ConcurrentLinesNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Error("record", "thread", t, "i", i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines_.size(), 800u);
  for (const auto& l : lines_) EXPECT_TRUE(json::Parse(l).has_value()) << l;
}

TEST(Logging, FatalWritesItsLineThenExitsWithOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    // Fatal does not return, so the child never runs the parent's checks below.
    Fatal("cannot go on", "error", "disk gone");
  }
  // While the parent holds its own write end open, read would never report end of file.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(out.find(R"("level":"ERROR","msg":"cannot go on","error":"disk gone"})" "\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvala::logging
