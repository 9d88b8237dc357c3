/*
 * Checks how the run command treats its input before a server starts: the flag rules, the memory
 * budget, the AI adapter options and the data directory, plus two profiling helpers that mask the
 * command line and cap durations. Most tests walk a table of inputs and name the failing row in
 * the message. Error texts are compared word for word in the flag table, so rewording one there
 * means changing the test too. The directory test touches the real file system and removes what it
 * creates.
 */
#include "cmd/server/commands/run/run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "aiadapter/openai/openai.hpp"
#include "cmd/server/commands/run/profiling.hpp"

namespace korvala::cmd::server::commands::run {
namespace {

// Baseline that passes every check, so a failing row can be blamed on its own change. HTTPS is on
// by default, hence the certificate and key; the temporary directory replaces a path.
Flags Valid() {
  Flags f;
  f.apiToken = "t";
  f.dataDirectoryTemporary = true;
  f.httpsCertificateFile = "cert.pem";
  f.httpsPrivateKeyFile = "key.pem";
  return f;
}

// Some rows break two rules at once to fix the order: with no token and HTTPS off, the token
// message must win over the one about enabling an endpoint.
TEST(CheckFlags, TheFirstFailingCheckInOrderWins) {
  struct Case {
    const char* name;
    std::function<void(Flags&)> change;
    const char* message;  // "" for none
  };
  for (const auto& c : std::vector<Case>{
           {"valid", [](Flags&) {}, ""},
           {"no token, before everything else", [](Flags& f) { f.apiToken.clear(); f.httpsEnabled = false; },
            "you must specify an API token"},
           {"nothing enabled", [](Flags& f) { f.httpsEnabled = false; },
            "you must enable at least one of the HTTP or HTTPS API endpoints"},
           {"same ports, before the certificate",
            [](Flags& f) { f.httpEnabled = true; f.httpPort = f.httpsPort = 5000; f.httpsCertificateFile.clear(); },
            "you must use different ports for the HTTP and HTTPS API endpoints"},
           {"same ports with HTTPS off are not compared",
            [](Flags& f) { f.httpEnabled = true; f.httpsEnabled = false; f.httpPort = f.httpsPort; }, ""},
           {"HTTPS is on by default and needs a certificate", [](Flags& f) { f.httpsCertificateFile.clear(); },
            "you must specify an HTTPS certificate file"},
           {"and a key", [](Flags& f) { f.httpsPrivateKeyFile.clear(); }, "you must specify an HTTPS private key file"},
           {"no data directory", [](Flags& f) { f.dataDirectoryTemporary = false; },
            "you must specify a data directory or use a temporary data directory"},
           {"both data directories", [](Flags& f) { f.dataDirectory = "/tmp/x"; },
            "you must not specify a data directory and use a temporary data directory"},
           {"HTTP alone needs no certificate",
            [](Flags& f) { f.httpsEnabled = false; f.httpEnabled = true; f.httpsCertificateFile.clear(); }, ""},
           {"a query memory budget that is no size, last",
            [](Flags& f) { f.queryMemoryBudget = "lots"; },
            "invalid query memory budget \"lots\": want a positive number of bytes, KiB, MiB or GiB, such as 512MiB"},
       }) {
    // A fresh copy for each row keeps changes from adding up.
    Flags f = Valid();
    c.change(f);
    Error err = CheckFlags(f);
    // A row that passes expects "", since an Error without a failure has an empty message.
    EXPECT_EQ(err.Message(), c.message) << c.name;
  }
}

// The upper limit is what fits in int64_t. 8589934591 is 2^33 - 1, and shifted by 30 it gives 2^63
// - 2^30, which fits; 8589934592GiB would be 2^63, one too many. The 20-digit row is too large
// even before a unit applies. Units are case-sensitive and allow no space or fraction.
TEST(ParseMemoryBudget, BytesOrBinaryUnits) {
  struct Case {
    const char* text;
    int64_t bytes;  // 0: refused
  } cases[] = {
      {"512MiB", int64_t{512} << 20}, {"1GiB", int64_t{1} << 30}, {"64KiB", 64 << 10}, {"1000", 1000},
      {"8589934591GiB", int64_t{8589934591} << 30},
      {"", 0}, {"0", 0}, {"0MiB", 0}, {"-1", 0}, {"MiB", 0}, {"512 MiB", 0}, {"512mib", 0}, {"1.5GiB", 0},
      {"512MB", 0}, {"8589934592GiB", 0}, {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    auto got = ParseMemoryBudget(c.text);
    // Zero can mark a refusal because no accepted size is zero.
    if (c.bytes == 0) {
      EXPECT_FALSE(got) << c.text;
    } else {
      // ASSERT leaves the test here on failure, so the dereference below never meets an error.
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.bytes) << c.text;
    }
  }
}

TEST(ParseAIAdapter, OnlyTheOneModelWithItsToken) {
  auto ok = parseAIAdapter("openai-gpt-4o", {"token=abc"});
  ASSERT_TRUE(ok) << ok.error().Message();
  // The accessors for model and address belong to the OpenAI class, so the base pointer is cast
  // down; a null result would mean another adapter type.
  auto* openAI = dynamic_cast<aiadapter::openai::Adapter*>(ok->get());
  ASSERT_NE(openAI, nullptr);
  EXPECT_EQ(openAI->GPTModel(), "gpt-4o");
  EXPECT_EQ(openAI->URL(), "https://api.openai.com/v1/chat/completions");

  // The address is an optional setting; the last pair wins, as for every option.
  auto local = parseAIAdapter("openai-gpt-4o", {"endpoint=http://127.0.0.1:1/x", "token=abc",
                                                "Endpoint=http://127.0.0.1:8080/v1/chat/completions"});
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(dynamic_cast<aiadapter::openai::Adapter*>(local->get())->URL(),
            "http://127.0.0.1:8080/v1/chat/completions");

  // An unknown model is refused with this text alone, without the options help below.
  auto other = parseAIAdapter("openai-gpt-3", {"token=abc"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "unsupported AI model: openai-gpt-3");

  const std::string help =
      "\n\nOpenAI options require the following fields\ntoken: The token to access the OpenAI chat completions API";
  // In order: no options, an unknown name without a token, a bare text without "=", an endpoint
  // without a token, http to a host that is not loopback, and an address with a leading space.
  for (const auto& options : std::vector<std::vector<std::string>>{
           {}, {"model=x"}, {"sk-secret-value"}, {"endpoint=https://a.example/v1/chat/completions"},
           {"token=sk-secret-value", "endpoint=http://a.example/v1/chat/completions"},
           {"token=sk-secret-value", "endpoint= https://a.example/v1/chat/completions"}}) {
    auto failed = parseAIAdapter("openai-gpt-4o", options);
    ASSERT_FALSE(failed);
    const std::string& text = failed.error().Message();
    EXPECT_TRUE(text.starts_with("failed to parse options: ")) << text;
    EXPECT_TRUE(text.ends_with(help)) << text;
    // The bare text row matters most here: a token passed without its name must not be echoed
    // back.
    EXPECT_EQ(text.find("sk-secret"), std::string::npos) << "an option's value reached the message";
  }
}

TEST(GetDataDirectory, GivenOrTemporaryAndOwnerOnly) {
  utils::filesystemutils::TemporaryDirectory cleanup;
  auto given = getDataDirectory("/some/where", false, &cleanup);
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, "/some/where");
  // No removal function is handed out for a given path, so the user's own directory is not
  // deleted.
  EXPECT_FALSE(cleanup.cleanup);

  auto first = getDataDirectory("", true, &cleanup);
  ASSERT_TRUE(first);
  utils::filesystemutils::TemporaryDirectory second;
  auto other = getDataDirectory("", true, &second);
  ASSERT_TRUE(other);
  EXPECT_NE(*first, *other);
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0700 is full access for the
  // owner and none for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The cleanup returns an Error, so false means the removal worked; the stat below then has to
  // fail.
  EXPECT_FALSE(cleanup.cleanup());
  EXPECT_FALSE(second.cleanup());
  EXPECT_NE(::stat(first->c_str(), &st), 0);

  EXPECT_FALSE(getDataDirectory("", false, &cleanup));
}

// Both spellings are covered, "--flag=value" and the value as the next argument. The whole value
// of --ai-option goes, its "token=" included, while --api-tokens stays readable because the flag
// name must match in full, not just as a prefix.
TEST(Profiling, TheCommandLineHidesSecrets) {
  EXPECT_EQ(MaskedCommandLine({"korvala", "run", "--api-token=s1", "--ai-option", "token=s2", "--api-token", "s3",
                               "--ai-option=token=s4", "--api-tokens=shown", "--http-port=1"}),
            (std::vector<std::string>{"korvala", "run", "--api-token=***", "--ai-option", "***", "--api-token",
                                      "***", "--ai-option=***", "--api-tokens=shown", "--http-port=1"}));
}

// Numbers are clamped to 1 through 60, so "-3" gives 1 and "61" gives 60. Empty or non-numeric
// text falls back to 30.
TEST(Profiling, DurationsAreCapped) {
  struct Case {
    const char* given;
    int seconds;
  };
  for (auto [given, seconds] :
       std::vector<Case>{{"", 30}, {"5", 5}, {"60", 60}, {"61", 60}, {"100000000000", 60}, {"0", 1}, {"-3", 1},
                         {"x", 30}}) {
    EXPECT_EQ(ProfileSeconds(given), seconds) << given;
  }
}

}  // namespace
}  // namespace korvala::cmd::server::commands::run
