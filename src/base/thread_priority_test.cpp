#include "base/thread_priority.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace korvala {
namespace {

int NiceOf(long tid) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }
long ThisThread() { return ::syscall(SYS_gettid); }

// The setting is process-wide: each test puts it back.
struct ReadNice {
  explicit ReadNice(int nice) : before(ReadThreadNice()) { SetReadThreadNice(nice); }
  ~ReadNice() { SetReadThreadNice(before); }
  int before;
};

// Lowering is one-way for an unprivileged process, so every case runs on a thread of its own.
int NiceAfterLowering(int startAt) {
  int seen = -100;
  std::thread([&] {
    if (startAt > 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(ThisThread()), startAt);
    LowerThisThreadForReads();
    seen = NiceOf(ThisThread());
  }).join();
  return seen;
}

TEST(ThreadPriority, LowersTheCallingThreadAloneAndNeverRaisesOne) {
  const int mine = NiceOf(ThisThread());
  ASSERT_EQ(mine, 0) << "the test expects to start at the default priority";
  struct Case {
    int setting;
    int startAt;
    int expected;
  } cases[] = {
      {10, 0, 10},  // lowered
      {10, 15, 15}, // lower already: stays
      {0, 0, 0},    // off
      {25, 0, 19},  // the setting is clamped to what Linux has
      {-5, 3, 3},   // a negative setting is off too, never a raise
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "setting " << c.setting << ", thread at " << c.startAt);
    ReadNice nice(c.setting);
    EXPECT_EQ(NiceAfterLowering(c.startAt), c.expected);
  }
  EXPECT_EQ(NiceOf(ThisThread()), mine) << "lowering a thread lowered the one that started it";
}

}  // namespace
}  // namespace korvala
