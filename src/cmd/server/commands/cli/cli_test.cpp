/*
 * Runs a small command tree through the command-line layer and checks what users see: parsed
 * values, exit errors, usage, help and the completion script. Every test builds its own tree,
 * passes arguments to the root and then looks at the bound fields, the positional arguments the
 * run function received and the captured output. Both output streams end up in strings, so exact
 * text can be compared.
 */
#include "cmd/server/commands/cli/cli.hpp"

#include <gtest/gtest.h>

namespace korvala::cmd::server::commands::cli {
namespace {

// Gathers everything written during a tree's lifetime; nothing clears it between runs, so a test
// that compares whole output uses a fresh tree.
struct Captured {
  std::string out, err;
};

// A small tree: root > serve (flags of every kind) and root > group > leaf.
struct Tree {
  // The start value differs from the flag's default of "", so a test can tell that declaring the
  // flag wrote the default at once.
  std::string text = "unset";
  bool on = false;
  bool onByDefault = true;
  int64_t number = 0;
  uint64_t big = 0;
  std::vector<std::string> list;
  std::vector<std::string> ran;  // the positional arguments of the last run
  // Read when serve runs, not when the tree is built, so a test may set it after construction.
  // Left as it is, it means success.
  Error failWith;
  Captured captured;
  std::unique_ptr<Command> root;

  // The lambdas capture this and the flags hold pointers to the fields, so a Tree must stay at the
  // address where it was built.
  Tree() {
    root = std::make_unique<Command>("tool", "Tool – short", "Tool – long.",
                                     [this](Command& c, std::span<const std::string>) {
                                       c.IO().out(c.UsageString() + "\n");
                                       return Error();
                                     });
    auto serve = std::make_unique<Command>("serve", "Serves", "Serves things.",
                                           [this](Command&, std::span<const std::string> args) {
                                             ran.assign(args.begin(), args.end());
                                             return failWith;
                                           });
    serve->StringFlag("text", &text, "", "sets the text");
    serve->BoolFlag("on", &on, false, "switches it on");
    serve->BoolFlag("on-by-default", &onByDefault, true, "stays on");
    serve->IntFlag("number", &number, 3000, "sets the number");
    serve->Uint64Flag("big", &big, 0, "sets a big number");
    serve->StringListFlag("item", &list, {}, "adds items");
    root->AddCommand(std::move(serve));
    // No run function is given here: calling group by itself shows its help.
    auto group = std::make_unique<Command>("group", "Groups", "Groups things.");
    group->AddCommand(std::make_unique<Command>("leaf", "A leaf", "A leaf.",
                                                [this](Command&, std::span<const std::string>) {
                                                  ran = {"leaf"};
                                                  return Error();
                                                }));
    root->AddCommand(std::move(group));
    // The output is stored on the root, and IO() looks it up there, so this one call also captures
    // what serve, group and leaf write.
    root->SetOutput({[this](std::string_view s) { captured.out += s; }, [this](std::string_view s) { captured.err += s; }});
  }

  Error Run(std::vector<std::string> args) { return root->Execute(args); }
};

// The two --item occurrences add up: "a,b" splits into a and b, then "c" follows. The "--" ends
// flag parsing and is itself dropped, so "--text=x" arrives as a positional argument and text
// keeps "a b".
TEST(Flags, ParseEveryKindInBothForms) {
  Tree t;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the run succeeded.
  ASSERT_FALSE(t.Run({"serve", "--text", "a b", "--on", "--on-by-default=false", "--number=-7", "--big",
                      "18446744073709551615", "--item=a,b", "--item", "c", "rest", "--", "--text=x"}));
  EXPECT_EQ(t.text, "a b");
  EXPECT_TRUE(t.on);
  EXPECT_FALSE(t.onByDefault);
  EXPECT_EQ(t.number, -7);
  // The largest 64-bit unsigned value, which would not fit a signed parse.
  EXPECT_EQ(t.big, 18446744073709551615u);
  EXPECT_EQ(t.list, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(t.ran, (std::vector<std::string>{"rest", "--text=x"}));
  EXPECT_TRUE(t.captured.err.empty());
}

TEST(Flags, DefaultsWhenNotGiven) {
  Tree t;
  ASSERT_FALSE(t.Run({"serve"}));
  EXPECT_EQ(t.text, "");
  EXPECT_EQ(t.number, 3000);
  EXPECT_TRUE(t.onByDefault);
  EXPECT_TRUE(t.list.empty());
  // The field holds 3000, yet the flag doesn't count as changed: a default is told apart from a
  // value that was typed.
  EXPECT_FALSE(t.root->Find("serve")->Changed("number"));
}

// Covers unknown flags and commands, missing values and bad values. "12x" is a syntax error, while
// twenty nines are valid digits beyond the int64 range and get their own message. For an unknown
// command the message names the path reached so far, as in "tool group".
TEST(Flags, RefusalsAreReportedWithTheCommandsUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{"serve", "--nope"}, "unknown flag: --nope"},
           {{"serve", "-t"}, "unknown shorthand flag: 't' in -t"},
           {{"serve", "--text"}, "flag needs an argument: --text"},
           {{"serve", "--number=12x"}, "invalid argument \"12x\" for \"--number\" flag: invalid syntax"},
           {{"serve", "--number=99999999999999999999"},
            "invalid argument \"99999999999999999999\" for \"--number\" flag: value out of range"},
           {{"serve", "--big=-1"}, "invalid argument \"-1\" for \"--big\" flag: invalid syntax"},
           {{"serve", "--on=maybe"}, "invalid argument \"maybe\" for \"--on\" flag: not a boolean"},
           {{"nope"}, "unknown command \"nope\" for \"tool\""},
           {{"group", "nope"}, "unknown command \"nope\" for \"tool group\""},
       }) {
    // A new tree for each case keeps output and arguments from an earlier case out of the checks
    // below.
    Tree t;
    Error err = t.Run(c.args);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_TRUE(t.captured.err.starts_with("Error: " + c.message + "\nUsage:\n")) << t.captured.err;
    EXPECT_TRUE(t.captured.err.ends_with("\n")) << t.captured.err;
    EXPECT_TRUE(t.captured.out.empty());
    // The refusal comes before the run function, so no arguments were recorded.
    EXPECT_TRUE(t.ran.empty());
  }
}

// The error comes from serve's own run function here, and the report has the same form: the
// message, then the usage of serve rather than of the root.
TEST(Execute, ARunFailureIsReportedLikeAParseFailure) {
  Tree t;
  t.failWith = Error::New("you must specify an API token");
  Error err = t.Run({"serve"});
  ASSERT_TRUE(err);
  std::string expected = "Error: you must specify an API token\n" + t.root->Find("serve")->UsageString() + "\n";
  EXPECT_EQ(t.captured.err, expected);
}

TEST(Usage, ListsCommandsSortedAndFlagsInDefinitionOrder) {
  Tree t;
  // With no arguments the root's own run function prints its usage. The completion and help
  // entries appear because Execute adds the built-ins to the root first.
  ASSERT_FALSE(t.Run({}));
  EXPECT_EQ(t.captured.out,
            "Usage:\n"
            "  tool [flags]\n"
            "  tool [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generates the autocompletion script for the specified shell\n"
            "  group       Groups\n"
            "  help        Help about any command\n"
            "  serve       Serves\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for tool\n"
            "\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
  // Only defaults that say something are shown: true and 3000 appear, while "", false, 0 and the
  // empty list do not. Boolean flags carry no type word.
  EXPECT_EQ(t.root->Find("serve")->UsageString(),
            "Usage:\n"
            "  tool serve [flags]\n"
            "\n"
            "Flags:\n"
            "      --text string     sets the text\n"
            "      --on              switches it on\n"
            "      --on-by-default   stays on (default true)\n"
            "      --number int      sets the number (default 3000)\n"
            "      --big uint        sets a big number\n"
            "      --item strings    adds items\n"
            "  -h, --help            help for serve");
}

// All four spellings must give identical text, including the one where another flag is parsed
// before -h.
TEST(Help, TheFlagAndTheCommandPrintTheLongDescriptionAndUsage) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"serve", "--help"}, {"serve", "-h"}, {"serve", "--text=x", "-h"}, {"help", "serve"}}) {
    Tree t;
    ASSERT_FALSE(t.Run(args));
    EXPECT_EQ(t.captured.out, "Serves things.\n\n" + t.root->Find("serve")->UsageString() + "\n");
    EXPECT_TRUE(t.ran.empty());  // help does not run the command
  }
  Tree nested;
  ASSERT_FALSE(nested.Run({"help", "group", "leaf"}));
  EXPECT_TRUE(nested.captured.out.starts_with("A leaf.\n\nUsage:\n  tool group leaf [flags]\n"));

  Tree group;  // a command without a run function shows its help
  ASSERT_FALSE(group.Run({"group"}));
  EXPECT_TRUE(group.captured.out.starts_with("Groups things.\n\nUsage:\n  tool group [command]\n"));

  Tree unknown;
  EXPECT_TRUE(unknown.Run({"help", "nope"}));

  // -h is the help flag's shorthand on every command, the root included; other shorthands stay unknown.
  for (auto args : std::vector<std::vector<std::string>>{{"-h"}, {"group", "-h"}, {"group", "leaf", "-h"}}) {
    Tree t;
    ASSERT_FALSE(t.Run(args)) << args.front();
    EXPECT_TRUE(t.captured.err.empty()) << t.captured.err;
    // The newline before "Usage:" tells help from plain usage: help puts the long description
    // first, whereas the root's run function would print text starting with "Usage:".
    EXPECT_NE(t.captured.out.find("\nUsage:\n"), std::string::npos) << t.captured.out;
    EXPECT_TRUE(t.ran.empty());
  }
  Tree dashed;  // after "--" it is an argument like any other
  ASSERT_FALSE(dashed.Run({"serve", "--", "-h"}));
  EXPECT_EQ(dashed.ran, (std::vector<std::string>{"-h"}));
}

// Checks fragments of the script instead of the whole. A command's words are its subcommands, then
// --help, then its own flags in definition order, so group offers "leaf --help".
TEST(Completion, ListsCommandsAndFlags) {
  Tree t;
  ASSERT_FALSE(t.Run({"completion", "bash"}));
  EXPECT_NE(t.captured.out.find("complete -F _tool tool"), std::string::npos);
  EXPECT_NE(t.captured.out.find("\" serve\") opts=\"--help --text --on --on-by-default --number --big --item\""),
            std::string::npos)
      << t.captured.out;
  EXPECT_NE(t.captured.out.find("\" group\") opts=\"leaf --help\""), std::string::npos) << t.captured.out;
}

}  // namespace
}  // namespace korvala::cmd::server::commands::cli
