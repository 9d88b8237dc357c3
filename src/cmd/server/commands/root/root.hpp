// The root command "korvala": it prints its usage and carries the subcommands.
#pragma once

#include <memory>

#include "cmd/server/commands/cli/cli.hpp"

namespace korvala::cmd::server::commands::root {

inline constexpr const char* kTagline = "the event store that remembers everything";

// The root command with its subcommands, in the order they are added.
std::unique_ptr<cli::Command> NewCommand();

}  // namespace korvala::cmd::server::commands::root
