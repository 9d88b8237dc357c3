#include "base/thread_priority.hpp"

#include <errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace korvala {

namespace {
// Beside eight writers of single events and four whole-store readers (bench/snapshot_mixed_bench)
// 10 cut the writers' time in the run queue by about a third; 19 gained the writers little more and
// starved the readers.
std::atomic<int> readThreadNice{10};
}  // namespace

void SetReadThreadNice(int nice) { readThreadNice.store(std::clamp(nice, 0, 19), std::memory_order_relaxed); }

int ReadThreadNice() { return readThreadNice.load(std::memory_order_relaxed); }

void LowerThisThreadForReads() {
  const int wanted = ReadThreadNice();
  if (wanted == 0) return;
  // On Linux PRIO_PROCESS with a thread's ID sets that thread alone.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0 || now >= wanted) return;
  (void)::setpriority(PRIO_PROCESS, tid, wanted);
}

}  // namespace korvala
