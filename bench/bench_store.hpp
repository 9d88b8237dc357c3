// What the store benchmarks share: a directory for a store built once per run, and the process's
// CPU time, which counts every thread of a read.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <optional>
#include <string>

namespace korvala::bench {

// A new directory below KORVALA_BENCH_DIR (default /dev/shm: reads are served from memory either
// way) named <prefix>-XXXXXX; nullopt when none can be made.
inline std::optional<std::string> MakeStoreDirectory(const std::string& prefix) {
  const char* base = std::getenv("KORVALA_BENCH_DIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/dev/shm") + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return pattern;
}

// The store named by KORVALA_BENCH_STORE (kept for the next run, filled only up to what a run
// needs), or else a new directory as above; nullopt when none can be made.
struct StoreDirectory {
  std::string path;
  bool keep = false;
};
inline std::optional<StoreDirectory> KeptOrNewStoreDirectory(const std::string& prefix) {
  const char* kept = std::getenv("KORVALA_BENCH_STORE");
  if (kept != nullptr && *kept != '\0') {
    std::error_code ignored;
    std::filesystem::create_directories(kept, ignored);
    return StoreDirectory{kept, true};
  }
  auto made = MakeStoreDirectory(prefix);
  if (!made) return std::nullopt;
  return StoreDirectory{*made, false};
}

inline double ProcessCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace korvala::bench
