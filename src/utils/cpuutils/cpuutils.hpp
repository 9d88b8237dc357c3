// What the operating system tells about the process's CPUs: the CPU time it has used and how many
// logical CPUs it may run on.
#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace korvala::utils::cpuutils {

// The CPU time of the whole process (every thread, user and kernel time), in nanoseconds.
Result<int64_t> ProcessTime();

// The logical CPUs the process's affinity allows (a container or taskset may allow fewer than the
// machine has); the online CPUs when the affinity cannot be read; never less than 1.
int64_t CPUCount();

}  // namespace korvala::utils::cpuutils
