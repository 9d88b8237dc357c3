// ParseQuery throughput: a typical query, two 100 KiB queries, eight threads at once, the first
// parse of a process and of a new thread, and the peak memory of one 100 KiB parse.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "old/ostrel/largestack.hpp"
#include "old/ostrel/parser/parser.hpp"

namespace {

using korvala::old::ostrel::parser::ParseQuery;

// About 200 characters, the size of a query typed into the UI.
const std::string kTypical =
    "FROM e IN events WHERE e.type == 'io.korvala.book-borrowed' AND e.data.days > 14 "
    "ORDER BY e.time DESC TOP 20 PROJECT INTO { id: e.id, reader: e.data.readerId, late: e.data.days - 14 }";

std::string LargeRecord() {
  std::string q = "FROM e IN events PROJECT INTO {";
  for (int i = 0; q.size() < 100 * 1024; ++i) {
    if (i > 0) q += ", ";
    q += "k" + std::to_string(i) + ": e.data.f" + std::to_string(i % 97) + " + " + std::to_string(i);
  }
  return q + "}";
}

std::string LongWhere() {
  std::string q = "FROM e IN events WHERE ";
  for (int i = 0; q.size() < 100 * 1024; ++i) {
    if (i > 0) q += " OR ";
    q += "e.data.n == " + std::to_string(i);
  }
  return q + " PROJECT INTO e";
}

void Check(const std::string& q) {
  if (ParseQuery(q).query == nullptr) {
    std::fprintf(stderr, "benchmark query does not parse\n");
    std::abort();
  }
}

// Runs fn in a child process started from this process's state and returns what it writes.
template <class F>
double InChild(F fn) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    double v = fn();
    if (write(fds[1], &v, sizeof v) != sizeof v) _exit(1);
    _exit(0);
  }
  double v = 0;
  if (read(fds[0], &v, sizeof v) != sizeof v) v = -1;
  close(fds[0]);
  close(fds[1]);
  waitpid(pid, nullptr, 0);
  return v;
}

// Registered first and run before any other parse, so that each child starts with cold caches.
void BM_ColdFirstParse(benchmark::State& state) {
  for (auto _ : state) {
    double seconds = InChild([] {
      auto t0 = std::chrono::steady_clock::now();
      auto r = ParseQuery(kTypical);
      benchmark::DoNotOptimize(r);
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_ColdFirstParse)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

void BM_ParseTypical(benchmark::State& state) {
  for (auto _ : state) {
    auto r = ParseQuery(kTypical);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTypical.size()));
}
BENCHMARK(BM_ParseTypical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseTypical)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Each thread parses on prediction caches of its own: the first parse on a new thread fills them
// (the thread's start is included; BM_RunWithLargeStack shows about what that costs).
void BM_ParseTypicalOnANewThread(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t([] {
      auto r = ParseQuery(kTypical);
      benchmark::DoNotOptimize(r);
    });
    t.join();
  }
}
BENCHMARK(BM_ParseTypicalOnANewThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ParseLargeRecord(benchmark::State& state) {
  static const std::string q = LargeRecord();
  Check(q);
  for (auto _ : state) {
    auto r = ParseQuery(q);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * q.size()));
}
BENCHMARK(BM_ParseLargeRecord)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ParseLongWhere(benchmark::State& state) {
  static const std::string q = LongWhere();
  Check(q);
  for (auto _ : state) {
    auto r = ParseQuery(q);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * q.size()));
}
BENCHMARK(BM_ParseLongWhere)->UseRealTime()->Unit(benchmark::kMillisecond);

long HighWaterKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The growth of the resident high-water mark over one parse, in a child of a warmed-up process.
void BM_PeakMemoryPer100KiBParse(benchmark::State& state) {
  const std::string q = state.range(0) == 0 ? LargeRecord() : LongWhere();
  Check(q);
  double peak = 0;
  for (auto _ : state) {
    peak = InChild([&] {
      long before = HighWaterKiB();
      auto r = ParseQuery(q);
      benchmark::DoNotOptimize(r);
      return static_cast<double>(HighWaterKiB() - before) / 1024.0;
    });
  }
  state.counters["peak_MiB"] = peak;
  state.SetLabel(state.range(0) == 0 ? "record literal" : "WHERE chain");
}
BENCHMARK(BM_PeakMemoryPer100KiBParse)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace


namespace {
void BM_TokenizeTypical(benchmark::State& state) {
  for (auto _ : state) {
    auto r = korvala::old::ostrel::parser::Tokenize(kTypical);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TokenizeTypical)->Unit(benchmark::kMicrosecond);
}

namespace {
// The cost of moving a small piece of query work to a large stack and back.
void BM_RunWithLargeStack(benchmark::State& state) {
  for (auto _ : state) {
    int v = korvala::old::ostrel::RunWithLargeStack([] { return 1; });
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RunWithLargeStack)->UseRealTime()->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
