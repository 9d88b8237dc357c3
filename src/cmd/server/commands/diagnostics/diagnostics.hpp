// The diagnostics command: prints the client's version and system, then asks a running server for
// its diagnostics document and prints that.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cmd/server/commands/cli/cli.hpp"

namespace korvala::cmd::server::commands::diagnostics {

struct Answer {
  int status = 0;
  std::string body;
};

// GET url over HTTP or HTTPS with "Authorization: <authorization>", following up to ten redirects.
// The header goes only to the scheme, host and port of url itself, never to another origin that a
// redirect names.
Result<Answer> Get(const std::string& url, const std::string& authorization);

// The text without C0 and C1 control characters and DEL, so that what a server sends cannot move
// the cursor, recolour or retitle the user's terminal.
std::string StripControlCharacters(std::string_view text);

// A duration with unit letters: 1s, 1m30s, 500ms, 1h0m0s, 1.5µs.
std::string FormatDuration(std::chrono::nanoseconds d);

std::unique_ptr<cli::Command> NewCommand();

}  // namespace korvala::cmd::server::commands::diagnostics
