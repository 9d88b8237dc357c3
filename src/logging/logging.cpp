/*
 * Builds the opening of each JSON record and hands finished lines to one shared sink. Begin leaves
 * the object open so that the caller can append attributes and close it; only then may Emit add
 * the newline and deliver the line. One mutex guards both the sink and its replacement.
 */
#include "logging/logging.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace korvala::logging {

namespace {
// A function-local static is built on first use, so logging works even from another file's static
// initialisers.
std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}
Sink& CurrentSink() {
  static Sink sink;
  return sink;
}

void WriteStdout(std::string_view line) {
  // Straight to the descriptor: nothing is left in a stdio buffer when the process ends.
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the line, as there is nowhere left to report it.
      return;
    }
    // write may take only part of the line; the loop sends the remainder.
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}
}  // namespace

void SetSink(Sink sink) {
  std::lock_guard lock(SinkMutex());
  CurrentSink() = std::move(sink);
}

std::string NowRFC3339() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  if (ts.tv_nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", ts.tv_nsec);
    // 250000000 ns gives ".250000000", then ".25". A nonzero count has a nonzero digit, so the
    // trimming stops before the point.
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = local.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first so that both divisions work on a positive number: -12600 gives
    // "-03:30".
    if (off < 0) off = -off;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += zone;
  }
  return out;
}

namespace detail {

bool Enabled(Level level) { return level >= Level::Info; }

void Begin(json::Writer& w, Level level, std::string_view msg) {
  w.BeginObject();
  w.Member("time", NowRFC3339());
  w.Member("level", LevelName(level));
  w.Member("msg", msg);
}

void Emit(std::string& line) {
  line += '\n';
  std::lock_guard lock(SinkMutex());
  // The sink runs with the mutex held, so it must not log or call SetSink itself.
  if (CurrentSink()) {
    CurrentSink()(line);
  } else {
    WriteStdout(line);
  }
}

}  // namespace detail

void ExitAfterFatal() {
  std::fflush(stdout);  // anything written through stdio before the record
  std::_Exit(1);
}

}  // namespace korvala::logging
