#include "cmd/server/commands/run/profiling.hpp"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "utils/httputils/middleware.hpp"
#include "utils/httputils/response.hpp"

namespace korvala::cmd::server::commands::run {

namespace {

std::atomic<bool> developmentMode{false};

constexpr int kMaxProfileSeconds = 60;

void WriteText(http::ResponseWriter& w, std::string_view text, std::string_view type = "text/plain; charset=utf-8") {
  w.Header().Set("Content-Type", type);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(text);
}

void NotAvailable(http::ResponseWriter& w, std::string_view what) {
  utils::httputils::WriteHTTPError(w, 501, std::string(what) + " is not available in this build");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> ProcessArguments() {
  std::string raw = ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t nul = raw.find('\0', start);
    if (nul == std::string::npos) nul = raw.size();
    args.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

struct ThreadSample {
  std::string name;
  char state = '?';
  uint64_t ticks = 0;  // user + system, in clock ticks
};

// Every thread of the process by id, from /proc/self/task/<tid>/stat.
std::map<long, ThreadSample> SampleThreads() {
  std::map<long, ThreadSample> threads;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return threads;
  while (dirent* entry = ::readdir(dir)) {
    long tid = 0;
    std::string_view name = entry->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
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
    s.ticks = std::strtoull(fields[11].c_str(), nullptr, 10) + std::strtoull(fields[12].c_str(), nullptr, 10);
    threads.emplace(tid, std::move(s));
  }
  ::closedir(dir);
  return threads;
}

void Index(http::ResponseWriter& w, http::Request& r) {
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
      "/debug/heap          the allocator's state (XML)\n"
      "/debug/allocs        the allocator's totals\n"
      "/debug/block         not available in this build\n"
      "/debug/mutex         not available in this build\n"
      "/debug/symbol        not available in this build\n"
      "/debug/trace         not available in this build\n",
      developmentMode.load() ? "on" : "off");
  WriteText(w, text);
}

void CommandLine(http::ResponseWriter& w, http::Request&) {
  std::string text;
  for (const auto& arg : MaskedCommandLine(ProcessArguments())) text += arg + "\n";
  WriteText(w, text);
}

void CPUProfile(http::ResponseWriter& w, http::Request& r) {
  int seconds = ProfileSeconds(r.Query("seconds"));
  auto before = SampleThreads();
  auto started = std::chrono::steady_clock::now();
  if (r.ctx.WaitUntil(started + std::chrono::seconds(seconds))) return;  // the client went away
  auto after = SampleThreads();
  double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  struct Row {
    long tid;
    std::string name;
    double cpu;
  };
  std::vector<Row> rows;
  for (const auto& [tid, s] : after) {
    auto it = before.find(tid);
    uint64_t used = it == before.end() ? s.ticks : s.ticks - std::min(s.ticks, it->second.ticks);
    rows.push_back({tid, s.name, static_cast<double>(used) * tick});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.cpu > b.cpu; });
  std::string text = fmt::format("cpu time per thread over {} s\n\n", seconds);
  for (const auto& row : rows) text += fmt::format("{:>8.2f} s  {:>8}  {}\n", row.cpu, row.tid, row.name);
  WriteText(w, text);
}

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

void Heap(http::ResponseWriter& w, http::Request&) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&buffer, &size);
  if (out == nullptr) {
    utils::httputils::WriteHTTPError(w, 500, "failed to read the allocator's state");
    return;
  }
  ::malloc_info(0, out);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  WriteText(w, text, "text/xml; charset=utf-8");
}

void Allocs(http::ResponseWriter& w, http::Request&) {
  struct mallinfo2 m = ::mallinfo2();
  WriteText(w, fmt::format("arena bytes: {}\nmapped bytes: {}\nin use bytes: {}\nfree bytes: {}\n"
                           "releasable bytes: {}\n",
                           m.arena, m.hblkhd, m.uordblks, m.fordblks, m.keepcost));
}

}  // namespace

void SetDevelopmentMode(bool on) { developmentMode.store(on); }

int ProfileSeconds(std::string_view parameter) {
  int seconds = 30;
  if (!parameter.empty()) {
    int v = 0;
    auto [end, ec] = std::from_chars(parameter.data(), parameter.data() + parameter.size(), v);
    if (ec == std::errc::result_out_of_range) {
      v = parameter.starts_with('-') ? 1 : kMaxProfileSeconds;
    } else if (ec != std::errc() || end != parameter.data() + parameter.size()) {
      v = 30;
    }
    seconds = v;
  }
  return std::clamp(seconds, 1, kMaxProfileSeconds);
}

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
      if (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=') {
        masked = std::string(flag) + "=***";
      }
    }
    out.push_back(std::move(masked));
  }
  return out;
}

Error RegisterProfilingRoutes(http::Router& router, const http::Middleware& authorization) {
  auto unavailable = [](std::string what) {
    return [what](http::ResponseWriter& w, http::Request&) { NotAvailable(w, what); };
  };
  const std::vector<std::pair<std::string, http::Handler>> routes = {
      {"/debug/", Index},
      {"/debug/cmdline", CommandLine},
      {"/debug/profile", CPUProfile},
      {"/debug/symbol", unavailable("symbol lookup")},
      {"/debug/trace", unavailable("the execution trace")},
      {"/debug/allocs", Allocs},
      {"/debug/block", unavailable("the blocking profile")},
      {"/debug/tasks", Tasks},
      {"/debug/heap", Heap},
      {"/debug/mutex", unavailable("the lock-contention profile")},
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
