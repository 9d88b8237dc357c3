// What the operating system tells about memory: the machine's physical memory and the memory the
// process holds.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace korvala::utils::memoryutils {

// The machine's total physical memory in bytes; 0 when it cannot be read.
uint64_t TotalMemory();

// The memory the process has obtained from the operating system, in bytes: its resident pages plus
// its pages swapped out (VmRSS + VmSwap of /proc/self/status). Not VmSize, which counts address
// space that is only reserved. Capped at the largest signed 64-bit value.
Result<int64_t> ProcessMemory();

// The same figure from the text of a /proc/<pid>/status file. VmRSS must be there; a kernel
// without swap accounting has no VmSwap, which then counts as 0.
Result<int64_t> ParseProcessStatus(std::string_view status);

}  // namespace korvala::utils::memoryutils
