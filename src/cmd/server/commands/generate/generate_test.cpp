/*
 * Tests the generate command at three levels: the parsing of the domain options, the run with a
 * write function in place of standard output, and the command's flags and help. Library supplies a
 * complete set of flags with a fixed seed, so the run tests differ only in their time span and in
 * how the writer behaves.
 */
#include "cmd/server/commands/generate/generate.hpp"

#include <gtest/gtest.h>

#include "cmd/server/commands/generate/domainoptions/domainoptions.hpp"

namespace korvala::cmd::server::commands::generate {
namespace {

// Starts with the line break and the blank line that follow the cause. The message is compared in
// full, so a change to the help text has to be made here too.
const std::string kHelp =
    "\n\nLibrary DomainOptions require the following fields:\n"
    "maxNumberOfBooks: The maximum number of books to generate in the library\n"
    "maxNumberOfReaders: The maximum number of readers to generate in the library\n"
    "initialNumberOfBooks: The initial number of books in the library\n"
    "initialNumberOfReaders: The initial number of readers in the library";

TEST(LibraryOptions, Parsing) {
  struct Case {
    std::vector<std::string> options;
    std::string cause;  // "" for success
    eventsgenerator::domain::library::DomainOptions want;
  };
  // In failing cases the expected options stay unused. A bad pair is reported ahead of missing
  // fields: "maxNumberOfBooks=ten" alone gives a type mismatch, although three fields are absent.
  // A blank after the equals sign breaks the format and does not count as a wrong type.
  const std::vector<Case> cases = {
      {{"maxNumberOfBooks=10", "maxNumberOfReaders=5", "initialNumberOfBooks=2", "initialNumberOfReaders=1"},
       "",
       {10, 5, 2, 1}},
      // Any integer; field names match without regard to case; a later pair wins.
      {{"maxNumberOfBooks=0", "MAXNUMBEROFREADERS=-4", "initialNumberOfBooks=+3", "initialNumberOfReaders=1",
        "initialNumberOfReaders=7"},
       "",
       {0, -4, 3, 7}},
      {{}, "field \"maxNumberOfBooks\" is required", {}},
      {{"maxNumberOfBooks=1", "initialNumberOfReaders=1", "initialNumberOfBooks=1"},
       "field \"maxNumberOfReaders\" is required",
       {}},
      {{"maxNumberOfBooks=1", "maxNumberOfReaders=1", "initialNumberOfBooks=1"},
       "field \"initialNumberOfReaders\" is required",
       {}},
      {{"maxNumberOfBooks=ten"}, "field \"maxNumberOfBooks\" type mismatch", {}},
      {{"maxNumberOfBooks=1.5"}, "field \"maxNumberOfBooks\" type mismatch", {}},
      {{"shelves=3"}, "field \"shelves\" not found", {}},
      {{"maxNumberOfBooks"}, "invalid option format: \"maxNumberOfBooks\"", {}},
      {{"maxNumberOfBooks= 1"}, "invalid option format: \"maxNumberOfBooks= 1\"", {}},
  };
  for (const Case& c : cases) {
    auto got = domainoptions::ParseLibraryOptions(c.options);
    if (c.cause.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->MaxNumberOfBooks, c.want.MaxNumberOfBooks);
      EXPECT_EQ(got->MaxNumberOfReaders, c.want.MaxNumberOfReaders);
      EXPECT_EQ(got->InitialNumberOfBooks, c.want.InitialNumberOfBooks);
      EXPECT_EQ(got->InitialNumberOfReaders, c.want.InitialNumberOfReaders);
    } else {
      ASSERT_FALSE(got) << c.cause;
      // The whole message is checked, including the help, which follows whatever the cause was.
      EXPECT_EQ(got.error().Message(), "failed to parse options: " + c.cause + kHelp);
    }
  }
}

Flags Library(std::string start, std::string end) {
  // Filled by position in the order of the members of Flags; the last value is the seed.
  return Flags{"library",
               {"maxNumberOfBooks=20", "maxNumberOfReaders=10", "initialNumberOfBooks=5", "initialNumberOfReaders=3"},
               std::move(start),
               std::move(end),
               77};
}

TEST(GenerateRun, WritesInLargeChunksAndReturnsTheFirstWriteError) {
  std::string all;
  int writes = 0;
  Error err = generate::Run(Library("2024-01-01T00:00:00Z", "2024-04-01T00:00:00Z"), [&](std::string_view bytes) {
    ++writes;
    all.append(bytes);
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(all.ends_with("\n"));
  // Three months of events must go out in at most three writes, which fails if lines are written
  // one by one.
  EXPECT_LT(writes, 4) << "output of " << all.size() << " bytes";

  // A failing write ends the run with its error.
  int calls = 0;
  err = generate::Run(Library("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"), [&](std::string_view) {
    ++calls;
    return Error::New("write /dev/stdout: no space left on device");
  });
  EXPECT_EQ(err.Message(), "write /dev/stdout: no space left on device");
  // One call shows that nothing is sent after the failure. When a full buffer fails in the middle
  // of the run, Run has emptied it, so the flush at the end has nothing left to write.
  EXPECT_EQ(calls, 1);
  // Even the last, partly filled buffer is checked.
  err = generate::Run(Library("2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"),
            [&](std::string_view) { return Error::New("write /dev/stdout: broken pipe"); });
  // The span is a single day, which is meant to leave the buffer below its threshold, so the error
  // comes from the final flush and must still be returned.
  EXPECT_EQ(err.Message(), "write /dev/stdout: broken pipe");
}

TEST(GenerateCommand, FlagsAndHelp) {
  auto command = NewCommand();
  EXPECT_EQ(command->Name(), "generate");
  EXPECT_EQ(command->Short(), "Generates semi-realistic events for a given domain");
  std::string usage = command->UsageString();
  // The column spacing is part of the expected text. The start-time entry stops after "e.g. " and
  // the seed entry before its default, because both values depend on the clock.
  for (const char* want : {"--domain-name string      sets the domain name for which to generate events",
                           "--domain-option strings   sets one key-value pair of the options for the domain using "
                           "the format key=value",
                           "--start-time string       sets the start time for the events generation using the "
                           "RFC3339 layout, e.g. ",
                           "--seed uint               sets the seed for generating events in a deterministic way"}) {
    EXPECT_NE(usage.find(want), std::string::npos) << want << "\n" << usage;
  }
}

}  // namespace
}  // namespace korvala::cmd::server::commands::generate
