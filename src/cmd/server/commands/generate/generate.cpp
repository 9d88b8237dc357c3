/*
 * Generates a domain's sample events between two times and writes them as lines. NewCommand binds
 * the flags to a shared Flags, and its callback hands them to Run with standard output as the
 * sink. Run checks the flags, builds the domain and the source, and lets the generator feed it
 * items, which are turned into lines in one buffer. The buffer goes out whenever it has grown
 * large enough and once more at the end.
 */
#include "cmd/server/commands/generate/generate.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/server/commands/generate/domainoptions/domainoptions.hpp"
#include "eventsgenerator/generate.hpp"
#include "old/event/timestamp.hpp"

namespace korvala::cmd::server::commands::generate {

namespace {

namespace gen = eventsgenerator;

// A threshold of 1 MiB, not a limit: the buffer is written once a line has brought it to this size
// or beyond.
constexpr size_t kBufferSize = 1 << 20;

// The local zone's offset at t, for the examples in the help texts.
int32_t LocalOffsetMinutes(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  // tm_gmtoff counts seconds east of UTC, so 7200 becomes 120 minutes. If the time cannot be
  // converted, the 0 above stands for UTC.
  return static_cast<int32_t>(local.tm_gmtoff / 60);
}

std::string Example(const old::event::Timestamp& t) {
  // The same instant with another offset. The offset is looked up for t itself, so an example in
  // summer and one in winter may differ.
  return old::event::Timestamp::FromUnix(t.UnixSeconds(), t.Nanoseconds(), LocalOffsetMinutes(t.UnixSeconds()))
      .String();
}

Result<std::unique_ptr<gen::Domain>> GetDomain(const std::string& name, const gen::Time& start, uint64_t seed,
                                               const std::vector<std::string>& options) {
  // The name comes first, so an unknown domain is reported even if its options are wrong too.
  if (name != "library") return Unexpected(Errorf("unknown domain: {}", name));
  auto parsed = domainoptions::ParseLibraryOptions(options);
  if (!parsed) return Unexpected(parsed.error());
  return std::unique_ptr<gen::Domain>(gen::domain::library::NewDomain(seed, start, *parsed));
}

// Writes everything to standard output; a short write is continued, an interrupted one retried.
Error WriteStdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      // Nothing was written in this case, so the loop tries the same bytes again.
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", "/dev/stdout");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

Error Run(const Flags& flags, const std::function<Error(std::string_view)>& write) {
  if (flags.domainName.empty()) return Error::New("you must provide a domain name");
  if (flags.startTime.empty()) return Error::New("you must provide a start time");
  if (flags.endTime.empty()) return Error::New("you must provide an end time");
  auto start = old::event::ParseTimestamp(flags.startTime);
  if (!start) return start.error();
  auto end = old::event::ParseTimestamp(flags.endTime);
  if (!end) return end.error();
  // Equal times pass, since Before is strict; only an end earlier than the start is refused.
  if (end->Before(*start)) return Error::New("start time must be before end time");

  auto domain = GetDomain(flags.domainName, *start, flags.seed, flags.domainOptions);
  if (!domain) return domain.error();
  auto source = core::event::NewSource(gen::GenerateSource(flags.domainName, *start));
  if (!source) return source.error();

  // One buffer for the whole output: lines go out in large writes, and memory stays bounded by
  // the buffer and one day's events however long the run is.
  std::string buffer;
  // The size is tested after a line is appended, so the buffer overshoots the threshold by part of
  // a line. The extra 64 KiB take that up without a new allocation, unless a line is longer still.
  buffer.reserve(kBufferSize + 64 * 1024);
  gen::CompatOutputLineWriter lines;
  Error failed = gen::GenerateDomainEvents(**domain, *start, *end, *source, [&](const core::BackupItem& item) {
    if (Error err = lines.AppendOutputLine(item, buffer)) return err;
    if (buffer.size() < kBufferSize) return Error();
    Error err = write(buffer);
    // Cleared even when the write failed, so that the flush after the loop does not send the same
    // bytes again. The capacity stays for the next round.
    buffer.clear();
    return err;
  });
  // The lines made before a failure are written all the same; a write failure of its own wins.
  Error flushed = buffer.empty() ? Error() : write(buffer);
  // An error from the generation, which includes a write that failed within it, comes before one
  // from the last flush.
  if (failed) return failed;
  return flushed;
}

std::unique_ptr<cli::Command> NewCommand() { return NewCommand(old::event::Timestamp::Now()); }

std::unique_ptr<cli::Command> NewCommand(const old::event::Timestamp& now) {
  // Shared with the callback: the flags below write into it through plain pointers, and the
  // callback keeps it alive until the run.
  auto flags = std::make_shared<Flags>();
  // A fixed 365 days, so across a 29 February the calendar date moves by one. The offset 0 does
  // not show, as Example replaces it.
  const old::event::Timestamp yearAgo =
      old::event::Timestamp::FromUnix(now.UnixSeconds() - 365 * 86400, now.Nanoseconds(), 0);
  // Nanoseconds since the epoch: 1700000000 s and 5 ns give 1700000000000000005. Runs started at
  // different moments thus get different events unless --seed is given.
  const uint64_t defaultSeed = static_cast<uint64_t>(now.UnixSeconds()) * 1'000'000'000u +
                               static_cast<uint64_t>(now.Nanoseconds());

  auto command = std::make_unique<cli::Command>(
      "generate", "Generates semi-realistic events for a given domain",
      "Generates semi-realistic events for a given domain.",
      [flags](cli::Command&, std::span<const std::string>) -> Error {
        // A reader that went away must end the run with an error, not with the signal.
        ::signal(SIGPIPE, SIG_IGN);
        return Run(*flags, WriteStdout);
      });
  command->StringFlag("domain-name", &flags->domainName, "", "sets the domain name for which to generate events");
  command->StringListFlag("domain-option", &flags->domainOptions, {},
                          "sets one key-value pair of the options for the domain using the format key=value");
  command->StringFlag("start-time", &flags->startTime, "",
                      "sets the start time for the events generation using the RFC3339 layout, e.g. " +
                          Example(yearAgo));
  command->StringFlag("end-time", &flags->endTime, "",
                      "sets the end time for the events generation using the RFC3339 layout, e.g. " + Example(now));
  command->Uint64Flag("seed", &flags->seed, defaultSeed, "sets the seed for generating events in a deterministic way");
  return command;
}

}  // namespace korvala::cmd::server::commands::generate
