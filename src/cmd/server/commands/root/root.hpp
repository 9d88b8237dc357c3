// The root command "korvala": it prints its usage and carries the subcommands.
#pragma once

#include <memory>
#include <string_view>

#include "cmd/server/commands/cli/cli.hpp"
#include "cmd/server/openapi/document.hpp"
#include "old/event/timestamp.hpp"
#include "utils/httputils/embedded_fs.hpp"

namespace korvala::cmd::server::commands::root {

// One tagline for the command line and the OpenAPI document.
inline constexpr std::string_view kTagline = openapi::kTagline;

// The root command with its subcommands, in the order they are added; the docs command serves
// docsFiles (the program passes the site laid into it), which must outlive the tree. Defaults
// taken from the clock (the generate command's) are taken from now.
std::unique_ptr<cli::Command> NewCommand(const utils::httputils::EmbeddedFS& docsFiles,
                                         const old::event::Timestamp& now = old::event::Timestamp::Now());

}  // namespace korvala::cmd::server::commands::root
