// The development diagnostics under "/debug/": what a native process can tell about itself (its
// command line, its threads and their CPU use, the allocator's figures, where its threads wait).
// Every route sits behind the authorisation alone, never behind the shutdown gate, so a server
// that is shutting down can still be looked at. What this build cannot produce answers 501.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/wait_profile.hpp"
#include "http/router.hpp"

namespace korvala::cmd::server::commands::run {

// Development mode: the lock-contention and blocking profiles record from here on.
void SetDevelopmentMode(bool on);

Error RegisterProfilingRoutes(http::Router& router, const http::Middleware& authorization);

// The process's arguments with the values of --api-token and --ai-option replaced by "***".
std::vector<std::string> MaskedCommandLine(const std::vector<std::string>& args);

// The allocator the process runs on, asked through its own interface, and its totals in bytes.
inline constexpr std::string_view kTCMalloc = "tcmalloc";
inline constexpr std::string_view kGlibc = "glibc malloc";
inline constexpr std::string_view kSanitizer = "sanitizer";
struct AllocatorFigures {
  std::string_view allocator = kGlibc;
  uint64_t inUse = 0;     // allocated by the program and not yet freed
  uint64_t heap = 0;      // obtained from the system, in use or not
  uint64_t free = 0;      // held by the allocator for reuse
  uint64_t unmapped = 0;  // given back to the system, its address space kept
};
AllocatorFigures ReadAllocatorFigures();
std::string FormatAllocatorFigures(const AllocatorFigures& figures);

// The text of /debug/mutex (kLock) or /debug/block (kBlock); span says what the figures cover.
std::string FormatWaitProfile(WaitKind kind, const std::vector<WaitSite>& sites, std::string_view span);

// The profile duration asked for in "seconds": default 30, at least 1, at most 60.
int ProfileSeconds(std::string_view parameter);

}  // namespace korvala::cmd::server::commands::run
