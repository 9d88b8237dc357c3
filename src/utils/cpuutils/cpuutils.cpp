#include "utils/cpuutils/cpuutils.hpp"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace korvala::utils::cpuutils {

Result<int64_t> ProcessTime() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) {
    return Unexpected(Error::FromErrno(errno, "clock_gettime", ""));
  }
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t CPUCount() {
  // The kernel refuses a mask smaller than its own, so grow it until it fits.
  for (int cpus = 1024; cpus <= 1 << 20; cpus *= 2) {
    // CPU_FREE is a macro, so the deleter wraps it.
    auto free = [](cpu_set_t* s) { CPU_FREE(s); };
    std::unique_ptr<cpu_set_t, decltype(free)> set(CPU_ALLOC(cpus), free);
    if (!set) break;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      int count = CPU_COUNT_S(size, set.get());
      if (count > 0) return count;
      break;
    }
    if (errno != EINVAL) break;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

}  // namespace korvala::utils::cpuutils
