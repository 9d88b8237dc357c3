// A small command-line layer: a tree of commands with long flags only, a help flag (--help, -h) on
// every command, the built-in "help" and "completion" commands, and the failure report every command
// shares ("Error: " and the message, then the failing command's usage, on standard error).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace korvala::cmd::server::commands::cli {

// Where a command writes; standard output and standard error unless a test captures them.
struct Output {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  static Output Standard();
};

class Command;
using RunFunc = std::function<Error(Command& command, std::span<const std::string> args)>;

class Command {
 public:
  Command(std::string name, std::string shortDescription, std::string longDescription, RunFunc run = nullptr);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Flags. Each target is set to its default at once and filled while parsing. A boolean takes
  // "--x" or "--x=false"; every other kind takes "--x=v" or "--x v". A text list collects every
  // occurrence, each split on commas, in order; the default is replaced by the first occurrence.
  void StringFlag(std::string name, std::string* target, std::string defaultValue, std::string usage);
  void BoolFlag(std::string name, bool* target, bool defaultValue, std::string usage);
  void IntFlag(std::string name, int64_t* target, int64_t defaultValue, std::string usage);
  void Uint64Flag(std::string name, uint64_t* target, uint64_t defaultValue, std::string usage);
  void StringListFlag(std::string name, std::vector<std::string>* target, std::vector<std::string> defaultValue,
                      std::string usage);

  // The command's own flags in the order they were defined, without the help flag.
  std::vector<std::string> FlagNames() const;

  // Whether the flag was given on the command line.
  bool Changed(std::string_view flag) const;

  Command& AddCommand(std::unique_ptr<Command> child);

  const std::string& Name() const { return name_; }
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  // "korvala run": the names from the root down to this command.
  std::string CommandPath() const;
  const Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  const Command* Find(std::string_view name) const;

  // The usage text: how to call the command, its subcommands and its flags. No trailing newline.
  std::string UsageString() const;
  // The help text: the long description (or the short one), an empty line, then the usage.
  std::string HelpString() const;

  Output& IO() { return Root().io_; }
  void SetOutput(Output output) { Root().io_ = std::move(output); }

  // Runs the command that args (the arguments after the program's name) name below this one.
  // Failures are reported on the error output before they are returned.
  Error Execute(std::span<const std::string> args);
  // Adds the built-in "help" and "completion" below a command with subcommands; Execute does it on
  // the root by itself, a reader of the whole tree calls it first.
  void AddBuiltins();

  struct Flag;
  // The flags in the order they were declared, the help flag not among them.
  const std::vector<std::unique_ptr<Flag>>& Flags() const { return flags_; }

 private:
  Command& Root();
  const Command& Root() const;
  Flag& AddFlag(Flag flag);
  const Flag* FindFlag(std::string_view name) const;
  Flag* FindFlag(std::string_view name);
  // Parses args into this command's flags; the rest are positional arguments.
  Result<std::vector<std::string>> ParseFlags(std::span<const std::string> args);
  Error RunHelpCommand(std::span<const std::string> args);

  std::string name_, short_, long_;
  RunFunc run_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  bool help_ = false;
  bool builtinsAdded_ = false;
  Output io_ = Output::Standard();
};

struct Command::Flag {
  std::string name;
  std::string usage;
  std::variant<std::string*, bool*, int64_t*, uint64_t*, std::vector<std::string>*> target;
  std::string defaultText;  // as the usage shows it; "" shows no default
  bool changed = false;
};

// A bash completion script for the command tree below root.
std::string BashCompletion(const Command& root);

}  // namespace korvala::cmd::server::commands::cli
