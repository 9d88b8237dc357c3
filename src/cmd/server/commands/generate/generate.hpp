// The "generate" command: writes the schemas and a seeded stream of sample events of a domain to
// standard output, as the lines of a body the restore endpoint takes as it stands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/server/commands/cli/cli.hpp"
#include "old/event/timestamp.hpp"

namespace korvala::cmd::server::commands::generate {

struct Flags {
  std::string domainName;
  std::vector<std::string> domainOptions;
  std::string startTime;
  std::string endTime;
  uint64_t seed = 0;
};

// The command whose default seed and example times are taken from now (the program's start).
std::unique_ptr<cli::Command> NewCommand(const old::event::Timestamp& now);
std::unique_ptr<cli::Command> NewCommand();

// The run with its flags, writing the lines through write (which returns the first write error).
Error Run(const Flags& flags, const std::function<Error(std::string_view)>& write);

}  // namespace korvala::cmd::server::commands::generate
