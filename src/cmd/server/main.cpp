// The korvala executable: runs the root command with the process's arguments.
#include <string>
#include <vector>

#include "cmd/server/commands/docs/docs.hpp"
#include "cmd/server/commands/root/root.hpp"
#include "logging/logging.hpp"

int main(int argc, char** argv) {
  using namespace korvala;
  auto root = cmd::server::commands::root::NewCommand(cmd::server::commands::docs::DocsFiles());
  std::vector<std::string> args(argv + 1, argv + argc);
  if (Error err = root->Execute(args)) logging::Fatal("failed to execute command", "error", err);
  return 0;
}
