/*
 * Checks the status parser on fixed texts, then the two live readings against what the running
 * system shows. The live tests compare with tolerances, because the process's memory moves for
 * reasons outside the test.
 */
#include "utils/memoryutils/memoryutils.hpp"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace korvala::utils::memoryutils {
namespace {

TEST(ParseProcessStatus, AddsResidentAndSwappedMemory) {
  // Holds large VmPeak and VmSize figures but no VmRSS, so a parser that picked the wrong field
  // would give a plainly different result.
  const std::string head = "Name:\tkorvala\nVmPeak:\t 9999999 kB\nVmSize:\t 8888888 kB\n";
  struct Case {
    const char* name;
    std::string status;
    int64_t want;  // -1: an error
  };
  // The capped case uses the largest unsigned 64-bit number, so adding 1 would already wrap to 0
  // in 64 bits. The case without a trailing newline also puts VmSwap first, showing that the order
  // of lines does not matter.
  const Case cases[] = {
      {"resident plus swapped, not the address space", head + "VmRSS:\t    2048 kB\nVmSwap:\t     512 kB\nThreads:\t4\n",
       (2048 + 512) * 1024},
      {"no swap accounting", head + "VmRSS:\t    100 kB\n", 100 * 1024},
      {"no trailing newline", "VmSwap:\t1 kB\nVmRSS:\t2 kB", 3 * 1024},
      {"a longer name is another field", "VmRSSX:\t5 kB\nVmRSS:\t1 kB\n", 1024},
      {"capped at the largest signed value", "VmRSS:\t18446744073709551615 kB\nVmSwap:\t1 kB\n",
       INT64_MAX},
      {"no VmRSS", head, -1},
      {"empty", "", -1},
      {"not a number", "VmRSS:\tlots kB\n", -1},
      {"another unit", "VmRSS:\t10 MB\n", -1},
      {"malformed swap", "VmRSS:\t10 kB\nVmSwap:\t-1 kB\n", -1},
  };
  for (const Case& c : cases) {
    auto got = ParseProcessStatus(c.status);
    if (c.want < 0) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(ProcessMemory, GrowsWithMemoryTheProcessTouches) {
  auto before = ProcessMemory();
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_GT(*before, 0);
  constexpr size_t kSize = 64 << 20;
  std::unique_ptr<char[]> block(new char[kSize]);
  // Allocation alone may only reserve addresses; writing every byte makes the 64 MiB resident.
  std::memset(block.get(), 1, kSize);
  auto after = ProcessMemory();
  ASSERT_TRUE(after);
  // Half the block, 32 MiB, is enough, which leaves room for pages released or swapped in between.
  EXPECT_GE(*after - *before, static_cast<int64_t>(kSize / 2));
  // Reads the block after the second measurement, so the writes to it are still needed.
  EXPECT_EQ(block[kSize - 1], 1);
}

TEST(TotalMemory, IsThePhysicalMemory) {
  uint64_t want = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  uint64_t got = TotalMemory();
  EXPECT_GT(got, 0u);
  // Both read the same kernel figure, in different units.
  EXPECT_LE(got > want ? got - want : want - got, static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
}

}  // namespace
}  // namespace korvala::utils::memoryutils
