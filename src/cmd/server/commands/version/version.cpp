/*
 * Builds the version command, whose callback prints the version and the source revision on two
 * lines, then a blank line, and reports success with an empty Error.
 */
#include "cmd/server/commands/version/version.hpp"

#include <string>

namespace korvala::cmd::server::commands::version {

std::unique_ptr<cli::Command> NewCommand() {
  return std::make_unique<cli::Command>(
      "version", "Prints the Korvala version", "Prints the Korvala version.",
      [](cli::Command& command, std::span<const std::string>) {
        command.IO().out("Korvala: " + std::string(kVersion) + "\nRevision: " + std::string(buildinfo::Revision()) +
                         "\n\n");
        return Error();
      });
}

}  // namespace korvala::cmd::server::commands::version
