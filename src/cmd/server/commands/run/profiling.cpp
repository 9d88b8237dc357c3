/*
 * Answers the diagnostic pages below /debug/ from what the process can read about itself: /proc,
 * the allocator and the recorded waits. RegisterProfilingRoutes wraps each handler in the
 * authorisation and gives it to the router; the handlers gather their data when asked and, on
 * success, send it through WriteText. The heap pages share ReadAllocatorFigures, which tells the
 * allocators apart by the weak symbols that resolved. Profiles over a time span take one sample,
 * wait, take a second and report the difference, so the handler is occupied for that long.
 */
#include "cmd/server/commands/run/profiling.hpp"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "base/wait_profile.hpp"
#include "utils/httputils/middleware.hpp"
#include "utils/httputils/response.hpp"

// The allocators this program may run on, found by their own entry points: tcmalloc's when it is
// linked, a sanitizer's in the sanitizer builds. Neither is there in a plain build on glibc.
extern "C" {
// A weak symbol that nothing defines has a null address instead of breaking the link. Each group
// must therefore be compared with nullptr before a call.
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
void MallocExtension_GetStats(char* buffer, int length) __attribute__((weak));
size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
size_t __sanitizer_get_heap_size() __attribute__((weak));
size_t __sanitizer_get_free_bytes() __attribute__((weak));
size_t __sanitizer_get_unmapped_bytes() __attribute__((weak));
}

namespace korvala::cmd::server::commands::run {

namespace {

// Atomic, since a handler may read it on another thread than the one that sets it. Only the index
// page reads it; the wait profiles ask WaitProfilesOn().
std::atomic<bool> developmentMode{false};

constexpr int kMaxProfileSeconds = 60;

// The headers have to be in place before WriteHeader sends them. With "nosniff" a browser does not
// reinterpret the text, which can hold thread names and arguments, as another type. A failed write
// is ignored: the status is already out and no other answer is possible.
void WriteText(http::ResponseWriter& w, std::string_view text, std::string_view type = "text/plain; charset=utf-8") {
  w.Header().Set("Content-Type", type);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(text);
}

void NotAvailable(http::ResponseWriter& w, std::string_view what) {
  utils::httputils::WriteHTTPError(w, 501, std::string(what) + " is not available in this build");
}

// Reads until the end of the stream instead of asking for the size first, since files in /proc
// report a size of 0. A file that cannot be opened gives an empty string, which SampleThreads
// relies on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The kernel separates the arguments with NUL bytes: "run\0--with-ui\0" gives "run" and
// "--with-ui". An empty argument shows as two NULs in a row and is kept as an empty string.
std::vector<std::string> ProcessArguments() {
  std::string raw = ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t nul = raw.find('\0', start);
    // The last argument may lack its NUL; it then reaches to the end of the data.
    if (nul == std::string::npos) nul = raw.size();
    args.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

// One thread as its stat line showed it at the moment of reading.
struct ThreadSample {
  std::string name;
  char state = '?';
  uint64_t ticks = 0;  // user + system, in clock ticks
};

// Every thread of the process by id, from /proc/self/task/<tid>/stat.
std::map<long, ThreadSample> SampleThreads() {
  std::map<long, ThreadSample> threads;
  DIR* dir = ::opendir("/proc/self/task");
  // Without the directory the result is empty, so the pages show no threads instead of failing.
  if (dir == nullptr) return threads;
  while (dirent* entry = ::readdir(dir)) {
    long tid = 0;
    std::string_view name = entry->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
    // The whole name must be a number, which leaves out the entries "." and "..".
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    // A thread can end between the directory listing and this read. The text is then empty, holds
    // no parentheses, and the thread is skipped below.
    std::string stat = ReadFile("/proc/self/task/" + std::string(name) + "/stat");
    // The name stands in parentheses and may hold blanks and parentheses itself.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ThreadSample s;
    s.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // fields[0] is the state (field 3 of the line); utime and stime are fields 14 and 15.
    if (fields.size() < 13) continue;
    s.state = fields[0].empty() ? '?' : fields[0][0];
    // Field n of the line is fields[n - 3], as the thread's id and name are already cut off: 14
    // becomes index 11 and 15 becomes index 12. That is why at least 13 entries are required
    // above.
    s.ticks = std::strtoull(fields[11].c_str(), nullptr, 10) + std::strtoull(fields[12].c_str(), nullptr, 10);
    threads.emplace(tid, std::move(s));
  }
  ::closedir(dir);
  return threads;
}

void Index(http::ResponseWriter& w, http::Request& r) {
  // Any other path that ends up at this handler is answered as not found, so a mistyped page name
  // does not show the index.
  if (r.path != "/debug/") {
    http::NotFound(w, r);
    return;
  }
  std::string text = fmt::format(
      "profiles of this process (development mode {}):\n\n"
      "/debug/cmdline       the command line, secrets masked\n"
      "/debug/profile       CPU time used per thread over ?seconds=N (default 30, at most 60)\n"
      "/debug/tasks         the threads with their state and CPU time so far\n"
      "/debug/threadcreate  the number of threads\n"
      "/debug/heap          the allocator's own report of its heap ({})\n"
      "/debug/allocs        the allocator's totals: bytes in use, obtained, free and given back\n"
      "/debug/mutex         lock contention: waits to take a lock, per lock and site (development mode)\n"
      "/debug/block         blocking: waits on channels, conditions and I/O, per site (development mode)\n"
      "/debug/symbol        not available in this build\n"
      "/debug/trace         not available in this build\n",
      developmentMode.load() ? "on" : "off", ReadAllocatorFigures().allocator);
  WriteText(w, text);
}

void CommandLine(http::ResponseWriter& w, http::Request&) {
  std::string text;
  for (const auto& arg : MaskedCommandLine(ProcessArguments())) text += arg + "\n";
  WriteText(w, text);
}

// Takes the threads' tick counts before and after the wait and lists the differences, busiest
// thread first. The rows come from the second sample, so a thread that ended during the wait is
// missing.
void CPUProfile(http::ResponseWriter& w, http::Request& r) {
  int seconds = ProfileSeconds(r.Query("seconds"));
  auto before = SampleThreads();
  auto started = std::chrono::steady_clock::now();
  if (r.ctx.WaitUntil(started + std::chrono::seconds(seconds))) return;  // the client went away
  auto after = SampleThreads();
  // The kernel counts CPU time in ticks and sysconf gives the ticks per second; at 100 per second,
  // 30 ticks are 0.30 s.
  double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  struct Row {
    long tid;
    std::string name;
    double cpu;
  };
  std::vector<Row> rows;
  for (const auto& [tid, s] : after) {
    auto it = before.find(tid);
    // A thread missing from the first sample started during the wait, so all its ticks count.
    // Otherwise 120 before and 150 after give 30. The min guards the unsigned subtraction: if an
    // id was reused by a younger thread, 500 before and 20 after give 0 instead of wrapping to a
    // huge number.
    uint64_t used = it == before.end() ? s.ticks : s.ticks - std::min(s.ticks, it->second.ticks);
    rows.push_back({tid, s.name, static_cast<double>(used) * tick});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.cpu > b.cpu; });
  std::string text = fmt::format("cpu time per thread over {} s\n\n", seconds);
  for (const auto& row : rows) text += fmt::format("{:>8.2f} s  {:>8}  {}\n", row.cpu, row.tid, row.name);
  WriteText(w, text);
}

// Shows the CPU time since each thread began, from a single sample and ordered by thread id, as
// the map is.
void Tasks(http::ResponseWriter& w, http::Request&) {
  auto threads = SampleThreads();
  double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::string text = fmt::format("threads: {}\n\n", threads.size());
  for (const auto& [tid, s] : threads) {
    text += fmt::format("{:>8}  {}  {:>10.2f} s  {}\n", tid, s.state, static_cast<double>(s.ticks) * tick, s.name);
  }
  WriteText(w, text);
}

void ThreadCreate(http::ResponseWriter& w, http::Request&) {
  WriteText(w, fmt::format("threadcreate profile: total {}\n", SampleThreads().size()));
}

// glibc's own account, as XML.
std::string GlibcHeapReport() {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&buffer, &size);
  if (out == nullptr) return "";
  ::malloc_info(0, out);
  // The stream sets buffer and size reliably only once it is flushed or closed, so the close must
  // come before they are read. The buffer then belongs to the caller and has to be freed.
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// Sends the allocator's own report where it has one. The three allocators differ in format: text
// from tcmalloc, XML from glibc, and just the totals under a sanitizer.
void Heap(http::ResponseWriter& w, http::Request&) {
  AllocatorFigures figures = ReadAllocatorFigures();
  if (figures.allocator == kTCMalloc) {
    std::string report(1 << 16, '\0');
    MallocExtension_GetStats(report.data(), static_cast<int>(report.size()));
    // The buffer is 65536 bytes of zeros at first; cutting it at the first zero byte keeps the
    // unused rest out of the answer.
    report.resize(std::strlen(report.c_str()));
    WriteText(w, report);
    return;
  }
  if (figures.allocator == kGlibc) {
    std::string report = GlibcHeapReport();
    if (report.empty()) {
      utils::httputils::WriteHTTPError(w, 500, "failed to read the allocator's state");
      return;
    }
    WriteText(w, report, "text/xml; charset=utf-8");
    return;
  }
  // A sanitizer keeps no report of its own beyond its totals.
  WriteText(w, FormatAllocatorFigures(figures));
}

void Allocs(http::ResponseWriter& w, http::Request&) { WriteText(w, FormatAllocatorFigures(ReadAllocatorFigures())); }

// /debug/mutex and /debug/block: the sites of one kind since the start, or over ?seconds=N.
http::Handler WaitProfileHandler(WaitKind kind) {
  return [kind](http::ResponseWriter& w, http::Request& r) {
    const char* title = kind == WaitKind::kLock ? "lock contention" : "blocking";
    // This is a normal 200 answer that names the flag to set, so an empty profile is not mistaken
    // for a process without waits.
    if (!WaitProfilesOn()) {
      WriteText(w, fmt::format("{} profile: nothing is recorded, since development mode is off "
                               "(start the server with --development-mode)\n",
                               title));
      return;
    }
    // Without "seconds" this snapshot is the answer. With it, the snapshot is the baseline that is
    // subtracted from a second one.
    std::vector<WaitSite> sites = WaitProfile(kind);
    std::string span = "since the start";
    if (!r.Query("seconds").empty()) {
      int seconds = ProfileSeconds(r.Query("seconds"));
      // A true result means that the request's context ended first; nobody is left to answer.
      if (r.ctx.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(seconds))) return;
      sites = WaitProfileSince(sites, WaitProfile(kind));
      span = fmt::format("over {} s", seconds);
    }
    WriteText(w, FormatWaitProfile(kind, sites, span));
  };
}

}  // namespace

// Keeps the flag shown on the index page in step with the recording of waits, so both should be
// changed only through here.
void SetDevelopmentMode(bool on) {
  developmentMode.store(on);
  SetWaitProfiles(on);
}

// Tries the sanitizer, then tcmalloc, and falls back to glibc when neither symbol resolved. The
// order decides which one is reported if more than one is present.
AllocatorFigures ReadAllocatorFigures() {
  AllocatorFigures f;
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    f.allocator = kSanitizer;
    f.inUse = __sanitizer_get_current_allocated_bytes();
    f.heap = __sanitizer_get_heap_size();
    f.free = __sanitizer_get_free_bytes();
    f.unmapped = __sanitizer_get_unmapped_bytes();
    return f;
  }
  if (MallocExtension_GetNumericProperty != nullptr) {
    f.allocator = kTCMalloc;
    // A property the allocator does not know counts as 0, so a missing cache figure adds nothing
    // to the sum below.
    auto property = [](const char* name) {
      size_t v = 0;
      return MallocExtension_GetNumericProperty(name, &v) ? static_cast<uint64_t>(v) : 0;
    };
    f.inUse = property("generic.current_allocated_bytes");
    f.heap = property("generic.heap_size");
    f.unmapped = property("tcmalloc.pageheap_unmapped_bytes");
    // What the heap holds that the program does not: the free pages and every cache's free objects.
    f.free = property("tcmalloc.pageheap_free_bytes") + property("tcmalloc.central_cache_free_bytes") +
             property("tcmalloc.transfer_cache_free_bytes") + property("tcmalloc.thread_cache_free_bytes");
    return f;
  }
  // mallinfo2 counts in size_t; the int fields of the older mallinfo overflow on heaps beyond 2
  // GiB.
  struct mallinfo2 m = ::mallinfo2();
  f.allocator = kGlibc;
  // Blocks mapped on their own are outside the arena, so they are added to both sums. With an
  // arena of 16 MiB, of which 10 are in use and 6 free, and one mapped block of 4 MiB, this gives
  // 14 in use, 20 of heap and 6 free.
  f.inUse = m.uordblks + m.hblkhd;  // the arenas' chunks in use and the blocks mapped on their own
  f.heap = m.arena + m.hblkhd;
  f.free = m.fordblks;
  f.unmapped = 0;  // glibc gives pages back by shrinking or unmapping: nothing stays reserved
  return f;
}

std::string FormatAllocatorFigures(const AllocatorFigures& f) {
  return fmt::format(
      "allocator: {}\n"
      "in use bytes: {}\n"
      "heap bytes: {}\n"
      "free bytes: {}\n"
      "unmapped bytes: {}\n",
      f.allocator, f.inUse, f.heap, f.free, f.unmapped);
}

// Prints the sites in the order they are passed; sorting, if wanted, has to happen before the
// call.
std::string FormatWaitProfile(WaitKind kind, const std::vector<WaitSite>& sites, std::string_view span) {
  std::string text = kind == WaitKind::kLock
                         ? fmt::format("lock contention profile {}: the waits to take a lock another thread held\n\n", span)
                         : fmt::format("blocking profile {}: the waits on channels, conditions and I/O\n\n", span);
  text += fmt::format("{:>10}  {:>12}  {:>12}  {:<44}  {}\n", "waits", "total ms", "longest ms",
                      kind == WaitKind::kLock ? "lock" : "wait", "site");
  // Dividing as double keeps the fractions: 2500000 ns print as 2.500 ms.
  auto ms = [](std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; };
  for (const WaitSite& s : sites) {
    text += fmt::format("{:>10}  {:>12.3f}  {:>12.3f}  {:<44}  {}\n", s.count, ms(s.total), ms(s.longest), s.what,
                        s.where);
  }
  return text;
}

// Never fails, since odd input falls back to a usable duration: "10" gives 10, "0" and "-5" give
// 1, "999" gives 60, and "abc" or "5s" give 30.
int ProfileSeconds(std::string_view parameter) {
  int seconds = 30;
  if (!parameter.empty()) {
    int v = 0;
    auto [end, ec] = std::from_chars(parameter.data(), parameter.data() + parameter.size(), v);
    // On overflow from_chars leaves v as it was, so the sign decides which bound applies:
    // "99999999999" becomes 60 and "-99999999999" becomes 1.
    if (ec == std::errc::result_out_of_range) {
      v = parameter.starts_with('-') ? 1 : kMaxProfileSeconds;
    } else if (ec != std::errc() || end != parameter.data() + parameter.size()) {
      v = 30;
    }
    seconds = v;
  }
  return std::clamp(seconds, 1, kMaxProfileSeconds);
}

// Handles both ways to pass a value: "--api-token", "abc" becomes "--api-token", "***", and
// "--api-token=abc" becomes "--api-token=***". The flag names stay readable. A new flag that
// carries a secret must be added to the list here.
std::vector<std::string> MaskedCommandLine(const std::vector<std::string>& args) {
  constexpr std::string_view kSecretFlags[] = {"--api-token", "--ai-option"};
  std::vector<std::string> out;
  bool maskNext = false;
  for (const auto& arg : args) {
    if (maskNext) {
      out.push_back("***");
      maskNext = false;
      continue;
    }
    std::string masked = arg;
    for (auto flag : kSecretFlags) {
      if (arg == flag) maskNext = true;
      // The size test must precede the index into arg. Requiring "=" right after the name keeps a
      // longer flag that merely begins the same way unmasked.
      if (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=') {
        masked = std::string(flag) + "=***";
      }
    }
    out.push_back(std::move(masked));
  }
  return out;
}

// Stops at the first route the router refuses and returns that error; the routes before it stay
// registered.
Error RegisterProfilingRoutes(http::Router& router, const http::Middleware& authorization) {
  auto unavailable = [](std::string what) {
    // The text is captured by value, since the handler runs long after this function has returned.
    return [what](http::ResponseWriter& w, http::Request&) { NotAvailable(w, what); };
  };
  const std::vector<std::pair<std::string, http::Handler>> routes = {
      {"/debug/", Index},
      {"/debug/cmdline", CommandLine},
      {"/debug/profile", CPUProfile},
      {"/debug/symbol", unavailable("symbol lookup")},
      {"/debug/trace", unavailable("the execution trace")},
      {"/debug/allocs", Allocs},
      {"/debug/block", WaitProfileHandler(WaitKind::kBlock)},
      {"/debug/tasks", Tasks},
      {"/debug/heap", Heap},
      {"/debug/mutex", WaitProfileHandler(WaitKind::kLock)},
      {"/debug/threadcreate", ThreadCreate},
  };
  for (const auto& [path, handler] : routes) {
    if (Error err = router.Handle("GET " + path, utils::httputils::UseMiddleware(handler, {authorization}))) {
      return err;
    }
  }
  return Error();
}

}  // namespace korvala::cmd::server::commands::run
