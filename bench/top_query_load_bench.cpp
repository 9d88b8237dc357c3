// Short queries on a store of many subjects: N subjects with one event each (written in batches of
// 1,000), below /var/tmp (a real disk) or KORVALA_BENCH_DIR. Each query runs --runs times over
// loopback HTTP through the real multiplexer and server, on a new connection each time; printed are
// the median, the fastest and the slowest answer (the whole response), and the longest one-event
// write of a writer that writes all the while, and the CPU time of the process per run (the
// writer's included).
//   Q1 FROM e IN events TOP 1                    (needs neither list of the snapshot)
//   Q2 FROM e IN events ORDER BY e.id DESC TOP 1 (the ID bound pushed down)
//   Q3 FROM e IN events WHERE e.subject == '/s/7' TOP 1
//   Q4 FROM s IN subjects TOP 1                  (reads the first few subjects)
//   Q5 FROM t IN eventtypes TOP 1                (loads the event types)
// It prints figures and asserts nothing. KORVALA_BENCH_STORE names a store directory kept for
// later runs, filled only up to N events (the writes during the queries add a few more).
//
//   top_query_load_bench [--subjects=N] [--runs=R]      (default 100000 and 20)
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "load_harness.hpp"
#include "logging/logging.hpp"
#include "old/fsutils/fsutils.hpp"
#include "old/storage/filesystem_store.hpp"
#include "old/storage/store_testing.hpp"

using namespace korvala;
using bench::Clock;
namespace storage = old::storage;

namespace {

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the whole process so far (the server's threads, the client's and the writer's).
double CPUMillis() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// One query over HTTP/1.1 on a connection of its own: the whole answer timed, its rows counted.
struct Answer {
  double ms = 0;
  int rows = 0;
  std::string error;
};

Answer Ask(uint16_t port, const std::string& query) {
  std::string body = R"({"query":)";
  json::AppendString(body, query);
  body += "}";
  Answer answer;
  const auto start = Clock::now();
  bench::Connection conn(port);
  if (!conn.Send(bench::Request("/api/v1/run-ostrel-query", body))) {
    answer.error = "cannot send";
    return answer;
  }
  std::string last;
  const int status = conn.Receive([&](std::string_view line) {
    if (line.empty()) return;
    ++answer.rows;
    last = std::string(line.substr(0, 160));
  });
  answer.ms = Millis(Clock::now() - start);
  if (status != 200) answer.error = "status " + std::to_string(status);
  if (last.starts_with(R"({"type":"error")")) answer.error = last;
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t subjects = 100000;
  int runs = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--subjects=", 11) == 0) subjects = std::atoll(argv[i] + 11);
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
  }
  logging::SetSink([](std::string_view) {});
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("load average at start: %.2f %.2f %.2f on %ld cores\n", load[0], load[1], load[2],
              ::sysconf(_SC_NPROCESSORS_ONLN));

  const char* kept = std::getenv("KORVALA_BENCH_STORE");
  const bool keep = kept != nullptr && *kept != '\0';
  const std::string root = keep ? std::string(kept) : bench::MakeBenchDirectory("korvala-top-bench", "/var/tmp");
  if (root.empty()) return 1;
  if (keep) (void)::mkdir(root.c_str(), 0755);
  {
    Context signal = Context::WithCancel(Context::Background());
    auto opened = storage::NewStore(signal, storage::Configuration{root});
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
      return 1;
    }
    storage::FileSystemStore& store = **opened;
    const auto fillStart = Clock::now();
    const int64_t had = store.MetricsManager().EventCount().value;
    for (int64_t done = had; done < subjects;) {
      std::vector<old::event::Candidate> batch;
      for (int i = 0; i < 1000 && done < subjects; ++i, ++done) {
        batch.push_back(storage::testing::MakeCandidate("/s/" + std::to_string(done), R"({"n":1})"));
      }
      if (auto written = store.WriteEvents(std::move(batch), {}); !written) {
        std::fprintf(stderr, "fill: %s\n", written.error().Message().c_str());
        return 1;
      }
    }
    std::printf("filled %lld subjects of one event each (%lld events there already) in %.1f s\n",
                static_cast<long long>(subjects), static_cast<long long>(had), Millis(Clock::now() - fillStart) / 1000);

    cmd::server::commands::run::MuxOptions options;
    options.signal = signal;
    options.apiToken = bench::kToken;
    options.store = &store;
    auto server = bench::LoadServer::Start(options);
    if (!server) return 1;

    const struct {
      const char* name;
      std::string query;
    } queries[] = {
        {"Q1 events TOP 1", "FROM e IN events TOP 1 PROJECT INTO e"},
        {"Q2 events ORDER BY e.id DESC TOP 1", "FROM e IN events ORDER BY e.id DESC TOP 1 PROJECT INTO e"},
        {"Q3 events WHERE e.subject == '/s/7' TOP 1", "FROM e IN events WHERE e.subject == '/s/7' TOP 1 PROJECT INTO e"},
        {"Q4 subjects TOP 1", "FROM s IN subjects TOP 1 PROJECT INTO s"},
        {"Q5 eventtypes TOP 1", "FROM t IN eventtypes TOP 1 PROJECT INTO t"},
    };
    (void)Ask(server->port(), queries[0].query);  // a warmed-up server
    std::printf("%-44s %10s %10s %10s %6s %16s %12s\n", "query", "median ms", "min ms", "max ms", "rows",
                "longest write ms", "cpu ms/run");
    for (const auto& q : queries) {
      std::atomic<bool> stop{false};
      double longestWrite = 0;
      std::thread writer([&] {
        for (int64_t i = 0; !stop; ++i) {
          const auto start = Clock::now();
          (void)store.WriteEvents({storage::testing::MakeCandidate("/during/" + std::to_string(i % 10), R"({"n":2})")},
                                  {});
          longestWrite = std::max(longestWrite, Millis(Clock::now() - start));
        }
      });
      std::vector<double> times;
      Answer last;
      const double cpuStart = CPUMillis();
      for (int r = 0; r < runs; ++r) {
        last = Ask(server->port(), q.query);
        if (!last.error.empty()) break;
        times.push_back(last.ms);
      }
      const double cpu = (CPUMillis() - cpuStart) / std::max<size_t>(times.size(), 1);
      stop = true;
      writer.join();
      if (!last.error.empty()) {
        std::printf("%-44s ERROR: %s\n", q.name, last.error.c_str());
        continue;
      }
      std::sort(times.begin(), times.end());
      std::printf("%-44s %10.2f %10.2f %10.2f %6d %16.1f %12.2f\n", q.name, times[times.size() / 2], times.front(),
                  times.back(), last.rows, longestWrite, cpu);
    }
    ::getloadavg(load, 3);
    std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    server->Stop();
    (void)store.CloseJournal();
  }
  if (!keep) (void)old::fsutils::RemoveAll(root);
  return 0;
}
