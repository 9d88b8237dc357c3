// The root command "korvala": it prints its usage and carries the subcommands.
#pragma once

#include <memory>
#include <string_view>

#include "cmd/server/commands/cli/cli.hpp"
#include "cmd/server/openapi/document.hpp"

namespace korvala::cmd::server::commands::root {

// One tagline for the command line and the OpenAPI document.
inline constexpr std::string_view kTagline = openapi::kTagline;

// The root command with its subcommands, in the order they are added.
std::unique_ptr<cli::Command> NewCommand();

}  // namespace korvala::cmd::server::commands::root
