// The version command and the two values the build sets.
#pragma once

#include <memory>
#include <string_view>

#include "cmd/server/commands/cli/cli.hpp"

namespace korvala::buildinfo {
// The 40 hexadecimal digits of the source revision the executable was built from.
std::string_view Revision();
}  // namespace korvala::buildinfo

namespace korvala::cmd::server::commands::version {

inline constexpr std::string_view kVersion = "v1.0.3";

std::unique_ptr<cli::Command> NewCommand();

}  // namespace korvala::cmd::server::commands::version
