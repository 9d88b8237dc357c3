// A build tool, not part of the program: writes the command tree of `korvala` (every command with
// its descriptions, usage and flag table) as JSON, so that the documentation site's command-line
// page is made from the commands' own flag declarations. The file is rewritten only when its
// content changed.
//
//   command_line_document <output.json>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "base/json.hpp"
#include "cmd/server/commands/root/root.hpp"
#include "cmd/server/tools/write_if_changed.hpp"

namespace {

using namespace korvala;
using cmd::server::commands::cli::Command;

int Fail(const std::string& message) {
  std::fprintf(stderr, "command_line_document: %s\n", message.c_str());
  return 1;
}

// The kinds in the order of the flag's target variant.
constexpr const char* kKinds[] = {"text", "boolean", "integer", "unsigned integer", "text list"};

// The tree is described as made at the moment at, and compared with the tree made at other: a
// default that differs between the two is taken from the clock when the program starts, and is
// described as such instead of by one run's value, so that the file stays the same from build to
// build.
void WriteCommand(json::Writer& w, const Command& at, const Command& other) {
  w.BeginObject()
      .Member("name", at.Name())
      .Member("path", at.CommandPath())
      .Member("short", at.Short())
      .Member("long", at.Long());
  w.Key("flags").BeginArray();
  for (size_t i = 0; i < at.Flags().size(); ++i) {
    const auto& f = *at.Flags()[i];
    const bool fromClock = other.Flags()[i]->defaultText != f.defaultText;
    w.BeginObject()
        .Member("name", f.name)
        .Member("kind", kKinds[f.target.index()])
        .Member("default", fromClock ? "" : f.defaultText)
        .Key("defaultFromClock")
        .Bool(fromClock)
        .Member("usage", f.usage)
        .EndObject();
  }
  w.EndArray();
  w.Key("commands").BeginArray();
  for (size_t i = 0; i < at.Commands().size(); ++i) WriteCommand(w, *at.Commands()[i], *other.Commands()[i]);
  w.EndArray().EndObject();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: command_line_document <output.json>");
  // The docs command is only described, never run: it gets no site to serve. Example times in
  // the help texts are those of a fixed moment in UTC.
  ::setenv("TZ", "UTC", 1);
  utils::httputils::EmbeddedFS noSite({});
  auto root = cmd::server::commands::root::NewCommand(noSite, old::event::Timestamp::FromUnix(1735732800));
  auto later = cmd::server::commands::root::NewCommand(noSite, old::event::Timestamp::FromUnix(1767268800, 1));
  root->AddBuiltins();
  later->AddBuiltins();
  std::string document;
  json::Writer w(document);
  WriteCommand(w, *root, *later);
  if (w.error()) return Fail(w.error().Message());
  document += "\n";
  if (!cmd::server::tools::WriteIfChanged(argv[1], document)) return Fail("cannot write " + std::string(argv[1]));
  return 0;
}
