/*
 * Parses command lines against a tree of named commands whose typed flags are bound to variables
 * of the caller. Execute follows the leading words down the tree, lets the command it reaches
 * parse the rest, and then prints help or runs it; an error is printed with the usage and also
 * returned. Defining a flag stores its default in the variable at once and parsing overwrites it,
 * so the variables must outlive the parsing. Usage texts and the bash script are built from the
 * same tree, to which Execute first adds the help and completion commands.
 */
#include "cmd/server/commands/cli/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

#include <fmt/format.h>

namespace korvala::cmd::server::commands::cli {

namespace {

// write may take just a part of the text, so the loop goes on with the rest. A call interrupted by
// a signal is repeated; any other failure drops what is left without a report.
void WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Takes these spellings and no others: "yes", "tRUE" and the empty text are errors.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Unexpected(Error::New("not a boolean"));
}

// Reads a decimal number that must fill the whole text. "12x" stops at the x and is refused, and
// so is "0x10", which stops after the 0. A signed type takes "-5" but not "+5", because from_chars
// knows no plus sign.
template <class I>
Result<I> ParseInteger(std::string_view s) {
  I value{};
  if (s.empty()) return Unexpected(Error::New("invalid syntax"));
  if constexpr (std::is_unsigned_v<I>) {
    // from_chars refuses the sign, but "+1" and "-1" deserve the same answer.
    if (s.front() == '-' || s.front() == '+') return Unexpected(Error::New("invalid syntax"));
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Checked first to give a number that is too large its own message, such as 9223372036854775808
  // for an int64_t.
  if (ec == std::errc::result_out_of_range) return Unexpected(Error::New("value out of range"));
  if (ec != std::errc() || end != s.data() + s.size()) return Unexpected(Error::New("invalid syntax"));
  return value;
}

// Empty text gives no parts, but empty pieces around commas are kept: "a,,b" gives "a", "" and
// "b", and "a," gives "a" and "".
std::vector<std::string> SplitCommas(std::string_view value) {
  std::vector<std::string> parts;
  if (value.empty()) return parts;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    parts.emplace_back(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

std::string JoinList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out + "]";
}

// The word shown behind the flag in the usage. It is empty for a bool, which needs no value; the
// pointer is never followed, so it may be null.
std::string_view TypeName(const Command::Flag& flag) {
  struct Visitor {
    std::string_view operator()(std::string*) const { return "string"; }
    std::string_view operator()(bool*) const { return ""; }
    std::string_view operator()(int64_t*) const { return "int"; }
    std::string_view operator()(uint64_t*) const { return "uint"; }
    std::string_view operator()(std::vector<std::string>*) const { return "strings"; }
  };
  return std::visit(Visitor{}, flag.target);
}

bool IsBool(const Command::Flag& flag) { return std::holds_alternative<bool*>(flag.target); }

// Converts the value to the type behind the flag's target. On failure neither the target nor the
// changed mark is touched, so the default stays in force.
Error SetFlag(Command::Flag& flag, std::string_view value) {
  auto invalid = [&](const Error& why) {
    return Errorf("invalid argument {} for \"--{}\" flag: {}", Quote(value), flag.name, why.Message());
  };
  Error err;
  std::visit(
      [&](auto* target) {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          *target = std::string(value);
        } else if constexpr (std::is_same_v<T, bool>) {
          auto b = ParseBool(value);
          if (b) *target = *b;
          else err = invalid(b.error());
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          // The first use drops the default and later ones append. With the default "x", the
          // values "a,b" and then "c" leave a, b and c.
          if (!flag.changed) target->clear();
          for (auto& part : SplitCommas(value)) target->push_back(std::move(part));
        } else {
          auto n = ParseInteger<T>(value);
          if (n) *target = *n;
          else err = invalid(n.error());
        }
      },
      flag.target);
  // Set last, because the list branch above needs to know whether the flag was set before.
  if (!err) flag.changed = true;
  return err;
}

}  // namespace

// Both functions write straight to the file descriptors, past the buffers of stdio.
Output Output::Standard() {
  return Output{[](std::string_view s) { WriteFd(STDOUT_FILENO, s); },
                [](std::string_view s) { WriteFd(STDERR_FILENO, s); }};
}

Command::Command(std::string name, std::string shortDescription, std::string longDescription, RunFunc run)
    : name_(std::move(name)), short_(std::move(shortDescription)), long_(std::move(longDescription)),
      run_(std::move(run)) {}

// A command without a parent is its own root.
Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// Each flag has its own allocation, so the reference stays valid while flags_ grows. Names are not
// compared: of two equal ones FindFlag returns the one defined first.
Command::Flag& Command::AddFlag(Flag flag) {
  flags_.push_back(std::make_unique<Flag>(std::move(flag)));
  return *flags_.back();
}

void Command::StringFlag(std::string name, std::string* target, std::string defaultValue, std::string usage) {
  // Taken before the default is moved into the target, after which defaultValue can no longer be
  // relied on. An empty default shows nothing in the usage.
  std::string shown = defaultValue.empty() ? "" : Quote(defaultValue);
  *target = std::move(defaultValue);
  AddFlag(Flag{std::move(name), std::move(usage), target, std::move(shown)});
}

void Command::BoolFlag(std::string name, bool* target, bool defaultValue, std::string usage) {
  *target = defaultValue;
  AddFlag(Flag{std::move(name), std::move(usage), target, defaultValue ? "true" : ""});
}

// A default of 0 is left out of the usage, like false and the empty text.
void Command::IntFlag(std::string name, int64_t* target, int64_t defaultValue, std::string usage) {
  *target = defaultValue;
  AddFlag(Flag{std::move(name), std::move(usage), target, defaultValue ? std::to_string(defaultValue) : ""});
}

void Command::Uint64Flag(std::string name, uint64_t* target, uint64_t defaultValue, std::string usage) {
  *target = defaultValue;
  AddFlag(Flag{std::move(name), std::move(usage), target, defaultValue ? std::to_string(defaultValue) : ""});
}

void Command::StringListFlag(std::string name, std::vector<std::string>* target,
                             std::vector<std::string> defaultValue, std::string usage) {
  std::string shown = defaultValue.empty() ? "" : JoinList(defaultValue);
  *target = std::move(defaultValue);
  AddFlag(Flag{std::move(name), std::move(usage), target, std::move(shown)});
}

// In the order of definition and without "help", which is no entry of flags_.
std::vector<std::string> Command::FlagNames() const {
  std::vector<std::string> names;
  for (const auto& f : flags_) names.push_back(f->name);
  return names;
}

// True once the command line has set the flag, even to its default, so a caller can tell a chosen
// value from an untouched one. An unknown name gives false.
bool Command::Changed(std::string_view flag) const {
  const Flag* f = FindFlag(flag);
  return f && f->changed;
}

const Command::Flag* Command::FindFlag(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

// Reuses the const search. Casting the const away is allowed because this overload is called on an
// object that is not const.
Command::Flag* Command::FindFlag(std::string_view name) {
  return const_cast<Flag*>(std::as_const(*this).FindFlag(name));
}

// Takes ownership of the child and links it back, which Root and CommandPath depend on. The link
// is a plain pointer, so a command must stay at its address once it has children. The returned
// reference survives later additions.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Looks at the direct children only and wants the exact name; gives null when there is none.
const Command* Command::Find(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->name_ == name) return c.get();
  }
  return nullptr;
}

// Joins the names from the root down, such as "app completion bash" for a root named "app".
std::string Command::CommandPath() const {
  if (!parent_) return name_;
  return parent_->CommandPath() + " " + name_;
}

std::string Command::UsageString() const {
  std::string path = CommandPath();
  std::string out = "Usage:\n";
  // A command with neither a function nor children still gets this line, so the usage section is
  // never empty. One that has both gets both lines.
  if (run_ || children_.empty()) out += "  " + path + " [flags]\n";
  if (!children_.empty()) out += "  " + path + " [command]\n";

  if (!children_.empty()) {
    // Pointers are sorted instead of the children themselves, which keep the order in which they
    // were added.
    std::vector<const Command*> sorted;
    for (const auto& c : children_) sorted.push_back(c.get());
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name_ < b->name_; });
    size_t width = 0;
    for (auto* c : sorted) width = std::max(width, c->name_.size());
    out += "\nAvailable Commands:\n";
    for (auto* c : sorted) {
      // Pads to the longest name plus two blanks: next to "completion" with 10 letters, "help" is
      // followed by 10 - 4 + 2 = 8.
      out += "  " + c->name_ + std::string(width - c->name_.size() + 2, ' ') + c->short_ + "\n";
    }
  }

  // The help flag comes last, after the command's own flags in the order they were defined.
  // Only the help flag has a shorthand; the long names of the others line up with its.
  std::vector<std::pair<std::string, std::string>> lines;
  auto addLine = [&](const Flag& f) {
    std::string left = (f.name == "help" ? "-h, --" : "    --") + f.name;
    if (auto type = TypeName(f); !type.empty()) left += " " + std::string(type);
    std::string right = f.usage;
    if (!f.defaultText.empty()) right += " (default " + f.defaultText + ")";
    lines.emplace_back(std::move(left), std::move(right));
  };
  for (const auto& f : flags_) addLine(*f);
  // Help is handled by ParseFlags and not stored as a flag, so its line is made up here. The null
  // pointer just selects the bool type.
  addLine(Flag{"help", "help for " + name_, static_cast<bool*>(nullptr), ""});
  size_t width = 0;
  for (const auto& [left, right] : lines) width = std::max(width, left.size());
  out += "\nFlags:\n";
  for (const auto& [left, right] : lines) {
    out += "  " + left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }

  if (!children_.empty()) {
    out += "\nUse \"" + path + " [command] --help\" for more information about a command.\n";
  }
  out.pop_back();  // callers add the final newline
  return out;
}

std::string Command::HelpString() const {
  const std::string& text = long_.empty() ? short_ : long_;
  return text + "\n\n" + UsageString();
}

// Works from left to right and sets the targets as it goes, so flags before an error stay set.
// Flags and positional arguments may be mixed.
Result<std::vector<std::string>> Command::ParseFlags(std::span<const std::string> args) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Whatever follows "--" is positional, even if it starts with a dash.
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg.starts_with("--")) {
      std::string_view body = std::string_view(arg).substr(2);
      // Splits at the first equals sign, so "--name=a=b" has the value "a=b". Without one, npos
      // makes substr take the whole rest as the name; "--=x" leaves the name empty and is refused.
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      if (name.empty()) return Unexpected(Errorf("bad flag syntax: {}", arg));
      if (name == "help") {
        if (eq == std::string_view::npos) {
          help_ = true;
          continue;
        }
        // The last mention counts: "--help=false" cancels an earlier "--help".
        auto b = ParseBool(body.substr(eq + 1));
        if (!b) return Unexpected(Errorf("invalid argument {} for \"--help\" flag: {}", Quote(body.substr(eq + 1)), b.error()));
        help_ = *b;
        continue;
      }
      Flag* flag = FindFlag(name);
      if (!flag) return Unexpected(Errorf("unknown flag: --{}", name));
      std::string_view value;
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (IsBool(*flag)) {
        // A bool takes a value only after an equals sign. In "--flag false" the flag becomes true
        // and "false" is a positional argument.
        value = "true";
      } else if (i + 1 < args.size()) {
        // Takes the next argument whatever it looks like, even with a leading dash, and moves i
        // past it so that it is not read again.
        value = args[++i];
      } else {
        return Unexpected(Errorf("flag needs an argument: --{}", name));
      }
      if (Error err = SetFlag(*flag, value)) return Unexpected(err);
      continue;
    }
    if (arg == "-h") {
      help_ = true;
      continue;
    }
    // A lone "-" fails the size test and passes as a positional argument, whereas "-5" is refused
    // as a shorthand.
    if (arg.size() > 1 && arg[0] == '-') {
      return Unexpected(Errorf("unknown shorthand flag: '{}' in {}", arg[1], arg));
    }
    positional.push_back(arg);
  }
  return positional;
}

namespace {

void Report(Command& command, const Error& err) {
  command.IO().err("Error: " + err.Message() + "\n");
  command.IO().err(command.UsageString() + "\n");
}

}  // namespace

// Runs at most once, and does nothing for a root without commands, where "help" is thus an
// ordinary argument. The added functions capture this, so the root must stay at its address.
void Command::AddBuiltins() {
  if (builtinsAdded_ || children_.empty()) return;
  builtinsAdded_ = true;
  std::string rootName = name_;
  AddCommand(std::make_unique<Command>(
      "help", "Help about any command",
      "Help provides help for any command in the application.\nSimply type " + rootName +
          " help [path to command] for full details.",
      [this](Command&, std::span<const std::string> names) { return RunHelpCommand(names); }));
  auto completion = std::make_unique<Command>(
      "completion", "Generates the autocompletion script for the specified shell",
      "Generates the autocompletion script for " + rootName + " for the specified shell.");
  completion->AddCommand(std::make_unique<Command>(
      "bash", "Generates the autocompletion script for bash",
      "Generates the autocompletion script for the bash shell.\n\nTo load completions in your current shell "
      "session:\n\n\tsource <(" +
          rootName + " completion bash)",
      [this](Command& c, std::span<const std::string>) {
        // Built when the command runs, so the script covers the whole tree, these built-in
        // commands included.
        c.IO().out(BashCompletion(*this));
        return Error();
      }));
  AddCommand(std::move(completion));
}

// Follows the names from the root down; with none it shows the help of the root. An unknown name
// is returned as an error, which Execute prints.
Error Command::RunHelpCommand(std::span<const std::string> names) {
  const Command* target = &Root();
  for (const auto& name : names) {
    const Command* next = target->Find(name);
    if (!next) return Errorf("unknown help topic {}", Quote(name));
    target = next;
  }
  IO().out(target->HelpString() + "\n");
  return Error();
}

Error Command::Execute(std::span<const std::string> args) {
  // Has to come before the walk, or "help" and "completion" would be unknown commands.
  Root().AddBuiltins();
  Command* command = this;
  size_t i = 0;
  // The walk ends at the first argument with a dash or at a command without children. In
  // "completion bash --help" it reaches bash, which then parses the flag; a word behind a flag no
  // longer selects a command.
  while (!command->children_.empty() && i < args.size() && !args[i].starts_with("-")) {
    Command* child = nullptr;
    for (auto& c : command->children_) {
      if (c->name_ == args[i]) child = c.get();
    }
    if (!child) {
      Error err = Errorf("unknown command {} for {}", Quote(args[i]), Quote(command->CommandPath()));
      Report(*command, err);
      return err;
    }
    command = child;
    ++i;
  }
  auto positional = command->ParseFlags(args.subspan(i));
  if (!positional) {
    Report(*command, positional.error());
    return positional.error();
  }
  // Help goes before running, but it needs a command line that parsed: an unknown flag next to
  // "--help" is still an error.
  if (command->help_) {
    command->IO().out(command->HelpString() + "\n");
    return Error();
  }
  // A command that merely groups others prints its help, and this counts as success.
  if (!command->run_) {
    command->IO().out(command->HelpString() + "\n");
    return Error();
  }
  Error err = command->run_(*command, *positional);
  if (err) Report(*command, err);
  return err;
}

// Collects the possible next words for each command path and writes them as one case statement of
// a shell function, which finds the path from the words typed so far.
std::string BashCompletion(const Command& root) {
  std::map<std::string, std::string> words;  // path below the root → the words that may follow
  // Below the root each path starts with a blank, as in " completion bash", because the shell loop
  // builds its path in the same way. The entry for " completion" becomes "bash --help".
  std::function<void(const Command&, const std::string&)> walk = [&](const Command& c, const std::string& path) {
    std::string list;
    for (const auto& child : c.Commands()) list += child->Name() + " ";
    list += "--help";
    words[path] = list;
    for (const auto& child : c.Commands()) walk(*child, path + " " + child->Name());
  };
  walk(root, "");
  // Needs a walk of its own after the first, which assigns each entry and would wipe out flags
  // added earlier.
  std::function<void(const Command&, const std::string&)> flags = [&](const Command& c, const std::string& path) {
    for (const std::string& name : c.FlagNames()) words[path] += " --" + name;
    for (const auto& child : c.Commands()) flags(*child, path + " " + child->Name());
  };
  flags(root, "");

  const std::string& name = root.Name();
  std::string out = "# bash completion for " + name + "\n_" + name + "() {\n";
  out += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" w\n";
  // The slice starts behind the program's name and has COMP_CWORD-1 words, so the word being typed
  // is not part of the path.
  out += "  for w in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n";
  out += "    case \"$w\" in -*) ;; *) path=\"$path $w\" ;; esac\n  done\n";
  out += "  local opts=\"\"\n  case \"$path\" in\n";
  // A path without an entry matches no branch and leaves opts empty, so nothing is suggested.
  for (const auto& [path, list] : words) out += "    \"" + path + "\") opts=\"" + list + "\" ;;\n";
  out += "  esac\n  COMPREPLY=( $(compgen -W \"$opts\" -- \"$cur\") )\n}\n";
  out += "complete -F _" + name + " " + name + "\n";
  return out;
}

}  // namespace korvala::cmd::server::commands::cli
