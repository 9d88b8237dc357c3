#include "utils/cpuutils/cpuutils.hpp"

#include <sched.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace korvala::utils::cpuutils {
namespace {

int64_t ThisThreadTime() {
  struct timespec ts {};
  EXPECT_EQ(::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts), 0);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

TEST(ProcessTime, CountsTheCPUTimeOfEveryThread) {
  int64_t threadBefore = ThisThreadTime();
  auto before = ProcessTime();
  ASSERT_TRUE(before) << before.error().Message();
  // Two threads spin until the process has used 20 ms more CPU time than at the start.
  auto spin = [&] {
    for (;;) {
      auto now = ProcessTime();
      if (!now || *now - *before >= 20'000'000) return;
    }
  };
  std::thread a(spin), b(spin);
  a.join();
  b.join();
  auto after = ProcessTime();
  ASSERT_TRUE(after);
  EXPECT_GE(*after - *before, 20'000'000);
  // This thread only waited: a clock of the calling thread would have seen almost nothing.
  EXPECT_LT(ThisThreadTime() - threadBefore, (*after - *before) / 2);
}

TEST(CPUCount, FollowsTheAffinityNotTheMachine) {
  int64_t all = CPUCount();
  EXPECT_GE(all, 1);
  EXPECT_LE(all, ::sysconf(_SC_NPROCESSORS_CONF));
  // The affinity belongs to the calling thread: pin a thread of our own to one CPU.
  int64_t pinned = 0;
  std::thread([&] {
    cpu_set_t current;
    CPU_ZERO(&current);
    ASSERT_EQ(::sched_getaffinity(0, sizeof current, &current), 0);
    int first = 0;
    while (!CPU_ISSET(first, &current)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    pinned = CPUCount();
  }).join();
  EXPECT_EQ(pinned, 1);
}

}  // namespace
}  // namespace korvala::utils::cpuutils
