// The command line of the real binary: usage, version, and how refusals reach the user.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace korvala::e2e {
namespace {

// Parses each line of the output as one JSON record. A line that does not parse fails the test and
// is left out, so the count seen by the caller drops too; empty output gives no records.
std::vector<json::Value> LogLines(const std::string& out) {
  std::vector<json::Value> records;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    // Without a final newline nl is npos, and substr cuts the oversized length down to the rest of
    // the text.
    auto v = json::Parse(out.substr(start, nl - start));
    EXPECT_TRUE(v) << "not a log record: " << out.substr(start, nl - start);
    if (v) records.push_back(*v);
    // This must come before the next step: npos + 1 wraps to 0 and would start the loop over
    // without end.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return records;
}

// A refusal: "Error: " and the message, then the usage, on standard error; one ERROR record.
void ExpectRefusal(const Finished& f, const std::string& message, const std::string& usageOf) {
  EXPECT_EQ(f.status, 1);
  // The space after usageOf makes the command name end there, so a longer name that merely begins
  // with it does not pass.
  EXPECT_TRUE(f.err.starts_with("Error: " + message + "\nUsage:\n  " + usageOf + " ")) << f.err;
  auto records = LogLines(f.out);
  // Guards the index below. A failed ASSERT leaves only this helper, so the calling test goes on
  // with its next refusal.
  ASSERT_EQ(records.size(), 1u) << f.out;
  EXPECT_EQ(Field(records[0], "level"), "ERROR");
  EXPECT_EQ(Field(records[0], "msg"), "failed to execute command");
  EXPECT_EQ(Field(records[0], "error"), message);
  EXPECT_FALSE(Field(records[0], "time").empty());
}

TEST(CommandLine, WithoutArgumentsPrintsTheUsage) {
  auto f = RunKorvala({});
  EXPECT_EQ(f.status, 0);
  EXPECT_TRUE(f.out.starts_with("Usage:\n  korvala [flags]\n  korvala [command]\n")) << f.out;
  // The blanks around each name tie the match to an entry of the command list rather than to a
  // word in running text.
  for (const char* command : {"  run ", "  version ", "  help ", "  completion "}) {
    EXPECT_NE(f.out.find(command), std::string::npos) << command;
  }
  EXPECT_TRUE(f.out.ends_with("for more information about a command.\n")) << f.out;
  EXPECT_TRUE(f.err.empty());
}

TEST(CommandLine, Version) {
  // Extra words after version are ignored: both calls must give the same kind of output and status
  // 0.
  for (auto args : std::vector<std::vector<std::string>>{{"version"}, {"version", "extra", "words"}}) {
    auto f = RunKorvala(args);
    EXPECT_EQ(f.status, 0);
    // The fixed text is 28 characters and the revision adds 40, so the output must be exactly 68
    // long.
    ASSERT_EQ(f.out.size(), std::string("Korvala: v1.0.3\nRevision: \n\n").size() + 40) << f.out;
    EXPECT_TRUE(f.out.starts_with("Korvala: v1.0.3\nRevision: ")) << f.out;
    EXPECT_TRUE(f.out.ends_with("\n\n"));
    // The 10 skips the label "Revision: " itself, leaving the 40 characters that must all be
    // lowercase hex digits.
    std::string revision = f.out.substr(f.out.find("Revision: ") + 10, 40);
    EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos) << revision;
    EXPECT_TRUE(f.err.empty());
  }
}

TEST(CommandLine, HelpGoesToStandardOutput) {
  auto f = RunKorvala({"run", "--help"});
  EXPECT_EQ(f.status, 0);
  EXPECT_TRUE(f.out.starts_with("Runs an Korvala server.\n\nUsage:\n  korvala run [flags]\n")) << f.out;
  EXPECT_NE(f.out.find("--http-port int"), std::string::npos);
  EXPECT_NE(f.out.find("sets the HTTPS API port to listen on (default 4000)"), std::string::npos);
  // Compared whole, unlike the help for run above, so one added or reordered line in this text
  // fails the test.
  EXPECT_EQ(RunKorvala({"help", "version"}).out, "Prints the Korvala version.\n\nUsage:\n  korvala version [flags]\n\n"
                                                  "Flags:\n  -h, --help   help for version\n");
}

// -h works wherever --help does: the same text on standard output, status 0, nothing run.
TEST(CommandLine, TheShorthandHelpFlagWorksOnEveryCommand) {
  // The empty entry is the program itself without a command; the last one checks a command nested
  // in another.
  for (std::vector<std::string> command : std::vector<std::vector<std::string>>{
           {}, {"run"}, {"version"}, {"diagnostics"}, {"docs"}, {"generate"}, {"help"}, {"completion"},
           {"completion", "bash"}}) {
    auto withLong = command, withShort = command;
    withLong.push_back("--help");
    withShort.push_back("-h");
    auto expected = RunKorvala(withLong);
    auto f = RunKorvala(withShort);
    // Takes the last word, so completion bash is reported as bash. The name also picks out
    // generate below.
    std::string name = command.empty() ? "korvala" : command.back();
    EXPECT_EQ(f.status, 0) << name << ": " << f.err;
    EXPECT_TRUE(f.err.empty()) << name << ": " << f.err;
    // generate's defaults come from the clock, which moves between the two runs.
    auto timeless = [&](std::string text) {
      // Digits are dropped from both texts, so the wording around them is still compared. The
      // other commands must match character for character.
      if (name == "generate") std::erase_if(text, [](char c) { return c >= '0' && c <= '9'; });
      return text;
    };
    EXPECT_EQ(timeless(f.out), timeless(expected.out)) << name;
    // Equal texts alone would also pass if both runs printed nothing, so the usage and the flag's
    // own line are looked for as well.
    EXPECT_NE(f.out.find("\nUsage:\n"), std::string::npos) << name << ": " << f.out;
    EXPECT_NE(f.out.find("  -h, --help "), std::string::npos) << name << ": " << f.out;
  }
}

TEST(CommandLine, RefusalsReportTheErrorAndTheUsage) {
  // The usage shown belongs to the command that was reached: an unknown command falls back to the
  // program's own, while a bad flag after run shows that of run.
  ExpectRefusal(RunKorvala({"nope"}), "unknown command \"nope\" for \"korvala\"", "korvala");
  ExpectRefusal(RunKorvala({"run", "--nope"}), "unknown flag: --nope", "korvala run");
  ExpectRefusal(RunKorvala({"run", "--http-port=abc"}),
                "invalid argument \"abc\" for \"--http-port\" flag: invalid syntax", "korvala run");
  ExpectRefusal(RunKorvala({"run", "--api-token"}), "flag needs an argument: --api-token", "korvala run");
}

// Several cases break more than one rule at once, and the single message expected shows which
// check comes first. The equal ports, for example, are reported although no certificate is given
// either, so moving a check can change the answer here.
TEST(RunCommand, ChecksItsFlagsInOrder) {
  const std::vector<std::string> token{"--api-token=t"};
  // Puts run and a token in front of the flags, so that a case gets past the token check and
  // reaches the rule it is about.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args{"run"};
    args.insert(args.end(), token.begin(), token.end());
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{"run"}, "you must specify an API token"},
           {{"run", "--data-directory-temporary", "--data-directory=/x"}, "you must specify an API token"},
           {with({"--https-enabled=false"}), "you must enable at least one of the HTTP or HTTPS API endpoints"},
           {with({"--http-enabled", "--http-port=5000", "--https-port=5000"}),
            "you must use different ports for the HTTP and HTTPS API endpoints"},
           // HTTPS is on by default, so a token and a temporary directory are not enough.
           {with({"--data-directory-temporary"}), "you must specify an HTTPS certificate file"},
           {with({"--data-directory-temporary", "--https-enabled=false"}),
            "you must enable at least one of the HTTP or HTTPS API endpoints"},
           {with({"--https-certificate-file=c.pem"}), "you must specify an HTTPS private key file"},
           {with({"--http-enabled", "--https-enabled=false"}),
            "you must specify a data directory or use a temporary data directory"},
           {with({"--http-enabled", "--https-enabled=false", "--data-directory=/x", "--data-directory-temporary"}),
            "you must not specify a data directory and use a temporary data directory"},
           {with({"--http-enabled", "--https-enabled=false", "--data-directory-temporary", "--ai-model=gpt-2"}),
            "unsupported AI model: gpt-2"},
       }) {
    ExpectRefusal(RunKorvala(c.args), c.message, "korvala run");
  }
}

TEST(RunCommand, AIOptionsNeedTheTokenAndAreNeverEchoed) {
  // The option has no equals sign, so it is not a key=value text. Its whole content may be the
  // secret, and the message must not quote it.
  auto f = RunKorvala({"run", "--api-token=t", "--http-enabled", "--https-enabled=false", "--data-directory-temporary",
                       "--ai-model=openai-gpt-4o", "--ai-option=sk-very-secret"});
  EXPECT_EQ(f.status, 1);
  EXPECT_NE(f.err.find("Error: failed to parse options: "), std::string::npos) << f.err;
  EXPECT_NE(f.err.find("\n\nOpenAI options require the following fields\n"
                       "token: The token to access the OpenAI chat completions API\n"),
            std::string::npos)
      << f.err;
  // Both streams are searched because a refusal is written twice, as text on standard error and as
  // a log record on standard output.
  EXPECT_EQ(f.err.find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(f.out.find("sk-very-secret"), std::string::npos);
}

TEST(RunCommand, AMissingDataDirectoryFailsTheStart) {
  TempDir dir;
  // The path lies inside a fresh temporary directory and is not created by this test. The flags
  // themselves are complete, so the failure comes from opening the store and not from the flag
  // checks.
  auto f = RunKorvala({"run", "--api-token=t", "--http-enabled", "--https-enabled=false",
                       "--data-directory=" + dir.File("missing")});
  EXPECT_EQ(f.status, 1);
  EXPECT_NE(f.err.find("Error: failed to initialize the store: "), std::string::npos) << f.err;
  auto records = LogLines(f.out);
  // ExpectRefusal does not fit here, as it wants exactly one record: this start gets far enough to
  // log its data directory before it fails.
  ASSERT_EQ(records.size(), 2u) << f.out;
  EXPECT_EQ(Field(records[0], "msg"), "initializing data directory...");
  EXPECT_EQ(Field(records[0], "dataDirectory"), dir.File("missing"));
}

}  // namespace
}  // namespace korvala::e2e
