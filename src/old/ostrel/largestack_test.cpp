#include "old/ostrel/largestack.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvala::old::ostrel {
namespace {

// Recursion that the compiler cannot flatten, about 4 KiB per level.
[[gnu::noinline]] int Deep(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (depth == 0) return 0;
  return Deep(depth - 1) + pad[0] - static_cast<char>(depth) + 1;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Many callers at once, each with results and failures of its own: a job handed to the wrong
// thread, a result or exception given to the wrong caller, or a lost wake-up shows here.
TEST(LargeStackPool, ConcurrentCallersGetTheirOwnResultsAndExceptions) {
  constexpr int kThreads = 12;
  constexpr int kCalls = 150;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kCalls; ++i) {
        const int expected = t * 1000 + i;
        if (i % 7 == 3) {
          try {
            RunWithLargeStack([&]() -> int { throw std::runtime_error(std::to_string(expected)); });
            ++wrong[t];
          } catch (const std::runtime_error& e) {
            if (e.what() != std::to_string(expected)) ++wrong[t];
          }
          continue;
        }
        int got = RunWithLargeStack([&] { return OnLargeStack() ? expected + Deep(i % 50) - i % 50 : -1; });
        if (got != expected) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "caller " << t;
  EXPECT_FALSE(OnLargeStack());
}

// A thread that waits for the next call must not keep the pages a deep call touched, and its
// stack must still be whole for the next deep call.
TEST(LargeStackPool, DeepCallsLeaveNoResidentStackBehind) {
  RunWithLargeStack([] { return Deep(1); });  // a waiting thread exists from here on
  const long before = ResidentKiB();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(RunWithLargeStack([] { return Deep(16 * 1024); }), 16 * 1024);  // about 64 MiB
    EXPECT_LT(ResidentKiB() - before, 24 * 1024) << "round " << round;
  }
}

// A child of fork has none of the parent's waiting threads; handing it work must not hang.
TEST(LargeStackPool, WorksInAChildOfFork) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer refuses new threads in a child of a multi-threaded fork";
#endif
  RunWithLargeStack([] { return Deep(1); });
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);  // a hang becomes a failure
    int got = RunWithLargeStack([] { return OnLargeStack() ? Deep(1000) + 7 : -1; });
    _exit(got == 1007 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's pool still works.
  EXPECT_EQ(RunWithLargeStack([] { return 5; }), 5);
}

}  // namespace
}  // namespace korvala::old::ostrel
