// The development diagnostics under "/debug/": what a native process can tell about itself (its
// command line, its threads and their CPU use, the allocator's figures). Every route sits behind
// the authorisation alone, never behind the shutdown gate, so a server that is shutting down can
// still be looked at. What this build cannot produce answers 501.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "http/router.hpp"

namespace korvala::cmd::server::commands::run {

// Development mode: recorded for the index page; the blocking and lock-contention profiles stay
// unavailable either way, since no native profiler samples them.
void SetDevelopmentMode(bool on);

Error RegisterProfilingRoutes(http::Router& router, const http::Middleware& authorization);

// The process's arguments with the values of --api-token and --ai-option replaced by "***".
std::vector<std::string> MaskedCommandLine(const std::vector<std::string>& args);

// The profile duration asked for in "seconds": default 30, at least 1, at most 60.
int ProfileSeconds(std::string_view parameter);

}  // namespace korvala::cmd::server::commands::run
