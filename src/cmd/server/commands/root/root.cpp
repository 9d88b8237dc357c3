/*
 * Builds the root of the command tree. Subcommands supplies a list of factories, and NewCommand
 * calls them in list order and hands each result to the root. The root's own action prints the
 * usage and returns an empty error, so a bare call counts as success.
 */
#include "cmd/server/commands/root/root.hpp"

#include <functional>
#include <string>
#include <vector>

#include "cmd/server/commands/diagnostics/diagnostics.hpp"
#include "cmd/server/commands/docs/docs.hpp"
#include "cmd/server/commands/generate/generate.hpp"
#include "cmd/server/commands/run/run.hpp"
#include "cmd/server/commands/version/version.hpp"

namespace korvala::cmd::server::commands::root {

namespace {

// The subcommands in the order the root adds them; every command package joins here.
std::vector<std::function<std::unique_ptr<cli::Command>()>> Subcommands(const utils::httputils::EmbeddedFS& docsFiles,
                                                                        const old::event::Timestamp& now) {
  // Two lambdas hold the caller's arguments by reference, so they must run while these live;
  // NewCommand uses up the list before it returns.
  return {
      diagnostics::NewCommand,
      [&docsFiles] { return docs::NewCommand(docsFiles); },
      [&now] { return generate::NewCommand(now); },
      run::NewCommand,
      version::NewCommand,
  };
}

}  // namespace

std::unique_ptr<cli::Command> NewCommand(const utils::httputils::EmbeddedFS& docsFiles,
                                         const old::event::Timestamp& now) {
  // Carries no full stop; the longer text below adds it.
  std::string description = "Korvala \u2013 " + std::string(kTagline);
  auto root = std::make_unique<cli::Command>(
      "korvala", description, description + ".", [](cli::Command& command, std::span<const std::string>) {
        command.IO().out(command.UsageString() + "\n");
        return Error();
      });
  for (const auto& make : Subcommands(docsFiles, now)) root->AddCommand(make());
  return root;
}

}  // namespace korvala::cmd::server::commands::root
