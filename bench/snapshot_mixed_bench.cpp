// Writers beside long readers, on the store itself (no HTTP) on a real disk (below /var/tmp, or
// KORVALA_BENCH_DIR; never tmpfs). The store is filled first; then, for --seconds each:
//   1. 8 writers of single events alone: events/s, p50 and p99 of a write;
//   2. 4 readers of the whole store in a loop alone: events/s;
//   3. both at once, with a slow reader (1 ms pause after every 100 lines) and a backup every 10 s:
//      the same figures side by side, the writes refused, the backups taken.
//   4. the same with the readers and the backup reading another store (KORVALA_BENCH_READ_STORE, a
//      copy of the filled store; skipped without it): as busy a machine, no snapshot of the
//      written store;
//   5. the writers beside --busy threads (4) that copy and scan memory without reading the store:
//      what the writers lose there is the machine's, not the snapshots'. The mixed phase runs some
//      ten busy threads: each reader and the backup have a producer and a consumer.
// Last, what one schema registration costs on the filled store (it checks every stored event
// under the exclusive lock), and the longest single write meanwhile.
// It prints figures and asserts nothing about time.
//
//   snapshot_mixed_bench [--events=N] [--seconds=S] [--only=writers,readers,mixed,apart,busy,schema] [--waits] [--busy=N]
//                        [--read-nice=N]
// --read-nice sets the niceness of the store's read threads (0: level with the writers). Each
// phase prints the process's CPU, the disk's reads and writes, and the writer threads' time per
// write on a CPU, in the run queue, and neither (asleep: a lock, the log's sync).
// --only runs the phases named; those that did not run print 0. --waits prints where the threads
// of the writers' phases waited (locks and blocking), as development mode records it. KORVALA_BENCH_STORE names a store directory kept for later runs: it is
// filled only up to N, so that a profile of one phase need not wait for the fill again.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_priority.hpp"
#include "base/wait_profile.hpp"
#include "logging/logging.hpp"
#include "old/fsutils/fsutils.hpp"
#include "old/storage/filesystem_store.hpp"
#include "old/storage/store_testing.hpp"

using namespace korvala;
using namespace korvala::old;
using Clock = std::chrono::steady_clock;

namespace {

struct Writes {
  int64_t done = 0;
  int64_t refused = 0;
  std::vector<double> micros;
  // The writer threads' own time on a CPU and waiting in the run queue, from the scheduler.
  double cpuMs = 0;
  double queuedMs = 0;
};

// The calling thread's time on a CPU and waiting to run, in ns (/proc/thread-self/schedstat).
std::pair<double, double> ThreadSchedTimes() {
  std::ifstream in("/proc/thread-self/schedstat");
  double onCpu = 0, waiting = 0;
  in >> onCpu >> waiting;
  return {onCpu, waiting};
}

// What the whole process and the store's disk did during a phase: CPU time, and the disk's reads
// (what the page cache missed) and writes with their time, from /proc/diskstats.
struct Machine {
  double cpuSeconds = 0;
  double diskReads = 0, diskReadSectors = 0, diskReadMs = 0;
  double diskWrites = 0, diskWriteMs = 0, diskFlushes = 0, diskFlushMs = 0;
};

Machine MachineNow(dev_t device) {
  Machine m;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  m.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::ifstream in("/proc/diskstats");
  std::string line;
  while (std::getline(in, line)) {
    unsigned major = 0, minor = 0;
    char name[64];
    double f[17] = {};
    const int n = std::sscanf(line.c_str(), "%u %u %63s %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf",
                              &major, &minor, name, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9],
                              &f[10], &f[11], &f[12], &f[13], &f[14], &f[15], &f[16]);
    if (n < 14 || major != ::major(device) || minor != ::minor(device)) continue;
    m.diskReads = f[0];
    m.diskReadSectors = f[2];
    m.diskReadMs = f[3];
    m.diskWrites = f[4];
    m.diskWriteMs = f[7];
    if (n >= 20) {
      m.diskFlushes = f[15];
      m.diskFlushMs = f[16];
    }
  }
  return m;
}

Machine Since(const Machine& a, const Machine& b) {
  return {b.cpuSeconds - a.cpuSeconds,   b.diskReads - a.diskReads,   b.diskReadSectors - a.diskReadSectors,
          b.diskReadMs - a.diskReadMs,   b.diskWrites - a.diskWrites, b.diskWriteMs - a.diskWriteMs,
          b.diskFlushes - a.diskFlushes, b.diskFlushMs - a.diskFlushMs};
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

Writes WriteFor(storage::FileSystemStore& store, int writers, double seconds, std::atomic<uint64_t>& counter) {
  std::mutex mu;
  Writes all;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      Writes mine;
      const auto [cpuBefore, queuedBefore] = ThreadSchedTimes();
      while (Clock::now() < until) {
        const uint64_t n = counter++;
        const std::string subject = "/bench/w" + std::to_string(w) + "/" + std::to_string(n % 100);
        auto start = Clock::now();
        auto written = store.WriteEvents(
            {storage::testing::MakeCandidate(subject, R"({"counter":)" + std::to_string(n) + R"(,"title":")" +
                                                          std::string(160, 't') + R"("})")},
            {});
        mine.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (written) ++mine.done;
        else ++mine.refused;
      }
      const auto [cpuAfter, queuedAfter] = ThreadSchedTimes();
      std::lock_guard lock(mu);
      all.done += mine.done;
      all.refused += mine.refused;
      all.cpuMs += (cpuAfter - cpuBefore) / 1e6;
      all.queuedMs += (queuedAfter - queuedBefore) / 1e6;
      all.micros.insert(all.micros.end(), mine.micros.begin(), mine.micros.end());
    });
  }
  for (auto& t : threads) t.join();
  return all;
}

// The lines of a run of stored lines. memchr, not std::count: counted byte by byte, the consumers
// of the readers took a quarter of the process's CPU, more than a client that only passes the
// bytes on would, and took it from the writers.
int64_t LinesIn(std::string_view text) {
  int64_t n = 0;
  for (const char* p = text.data(), *end = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr; ++p) {
    ++n;
  }
  return n;
}

// Whole-store reads of stored lines until stop; the lines read, and the reads that failed.
struct Reads {
  std::atomic<int64_t> lines{0};
  std::atomic<int64_t> failed{0};
  std::atomic<int64_t> passes{0};
};

void ReadLoop(storage::FileSystemStore& store, const std::atomic<bool>& stop, Reads& reads, bool slow) {
  while (!stop) {
    auto queue = store.ReadStoredLines(Context::Background(), event::Subject::Root(), {.recursive = true});
    if (!queue) {
      ++reads.failed;
      continue;
    }
    int64_t sincePause = 0;
    while (auto element = queue->Receive(Context::Background())) {
      if (element->err) ++reads.failed;
      const int64_t n = LinesIn(element->lines);
      reads.lines += n;
      if (slow) {
        for (sincePause += n; sincePause >= 100; sincePause -= 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (stop) break;
    }
    ++reads.passes;
  }
}

// With --waits: where the threads of a phase waited, the longest totals first.
bool waits = false;

std::vector<WaitSite> WaitsNow(WaitKind kind) { return waits ? WaitProfile(kind) : std::vector<WaitSite>(); }

void PrintWaits(const char* phase, const std::vector<WaitSite>& locksBefore, const std::vector<WaitSite>& blocksBefore) {
  if (!waits) return;
  for (WaitKind kind : {WaitKind::kLock, WaitKind::kBlock}) {
    auto since = WaitProfileSince(kind == WaitKind::kLock ? locksBefore : blocksBefore, WaitProfile(kind));
    std::printf("%s, %s:\n", phase, kind == WaitKind::kLock ? "lock contention" : "blocking");
    for (size_t i = 0; i < since.size() && i < 8; ++i) {
      std::printf("  %10.1f ms %8llu waits, longest %8.2f ms  %s  %s\n",
                  std::chrono::duration<double, std::milli>(since[i].total).count(),
                  static_cast<unsigned long long>(since[i].count),
                  std::chrono::duration<double, std::milli>(since[i].longest).count(), since[i].what.c_str(),
                  since[i].where.c_str());
    }
  }
}

void Fill(storage::FileSystemStore& store, int64_t events) {
  auto start = Clock::now();
  const int64_t had = store.MetricsManager().EventCount().value;
  for (int64_t done = had; done < events;) {
    std::vector<event::Candidate> batch;
    for (int i = 0; i < 1000 && done < events; ++i, ++done) {
      // Ten subjects to a batch: with batches over a thousand subjects the store held over 11,000
      // index files open at once, and one fill failed at the limit of 20,000 descriptors.
      batch.push_back(storage::testing::MakeCandidate("/fill/" + std::to_string(done / 1000 % 1000) + "/" +
                                                          std::to_string(done % 10),
                                                      R"({"counter":)" + std::to_string(done) + R"(,"title":")" +
                                                          std::string(160, 't') + R"("})"));
    }
    auto written = store.WriteEvents(std::move(batch), {});
    if (!written) {
      std::fprintf(stderr, "fill failed: %s\n", written.error().Message().c_str());
      std::exit(1);
    }
  }
  std::printf("filled %lld events (%lld there already) in %.1f s\n", static_cast<long long>(events),
              static_cast<long long>(had), std::chrono::duration<double>(Clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv) {
  int64_t events = 1'000'000;
  double seconds = 10;
  std::string only = "writers,readers,mixed,apart,busy,schema";
  int busyThreads = 4;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--events=", 9) == 0) events = std::atoll(argv[i] + 9);
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atof(argv[i] + 10);
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    if (std::strcmp(argv[i], "--waits") == 0) waits = true;
    if (std::strncmp(argv[i], "--busy=", 7) == 0) busyThreads = std::atoi(argv[i] + 7);
    if (std::strncmp(argv[i], "--read-nice=", 12) == 0) SetReadThreadNice(std::atoi(argv[i] + 12));
  }
  SetWaitProfiles(waits);
  auto wanted = [&](std::string_view phase) { return ("," + only + ",").find("," + std::string(phase) + ",") != std::string::npos; };
  logging::SetSink([](std::string_view) {});
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  const char* kept = std::getenv("KORVALA_BENCH_STORE");
  const bool keep = kept != nullptr && *kept != '\0';
  std::string root;
  if (keep) {
    root = kept;
    (void)::mkdir(root.c_str(), 0755);
  } else {
    const char* base = std::getenv("KORVALA_BENCH_DIR");
    root = std::string(base ? base : "/var/tmp") + "/korvala-snapshot-bench-XXXXXX";
    if (::mkdtemp(root.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
  }
  {
    auto opened = storage::NewStore(Context::Background(), storage::Configuration{root});
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
      return 1;
    }
    storage::FileSystemStore& store = **opened;
    Fill(store, events);
    std::atomic<uint64_t> counter{0};
    std::printf("read threads' niceness: %d\n", ReadThreadNice());
    struct stat rootStat {};
    (void)::stat(root.c_str(), &rootStat);
    // Each phase's machine figures, in the order run.
    std::vector<std::pair<std::string, Machine>> machines;
    std::vector<std::pair<std::string, const Writes*>> writeSchedules;
    Machine phaseStart;
    auto startPhase = [&] { phaseStart = MachineNow(rootStat.st_dev); };
    auto endPhase = [&](std::string name, const Writes* writes) {
      machines.emplace_back(name, Since(phaseStart, MachineNow(rootStat.st_dev)));
      if (writes != nullptr) writeSchedules.emplace_back(std::move(name), writes);
    };

    Writes alone;
    if (wanted("writers")) {
      auto locks = WaitsNow(WaitKind::kLock), blocks = WaitsNow(WaitKind::kBlock);
      startPhase();
      alone = WriteFor(store, 8, seconds, counter);
      endPhase("writers alone", &alone);
      PrintWaits("writers alone", locks, blocks);
    }

    Reads readersAlone;
    if (wanted("readers")) {
      std::atomic<bool> stop{false};
      std::vector<std::thread> readers;
      startPhase();
      for (int r = 0; r < 4; ++r) readers.emplace_back([&] { ReadLoop(store, stop, readersAlone, false); });
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      stop = true;
      for (auto& t : readers) t.join();
      endPhase("readers alone", nullptr);
    }

    Reads readersBeside, slowReader;
    std::atomic<int64_t> backups{0}, backupLines{0}, backupErrors{0};
    Writes beside, besideApart, besideBusy;
    size_t peakImages = 0, peakImageBytes = 0;
    // The writers beside the readers, a slow reader and a backup, of the same store or of readFrom.
    auto mixed = [&](storage::FileSystemStore& readFrom, Reads& readers, Reads& slow, const char* phase, Writes& writes) {
      auto locks = WaitsNow(WaitKind::kLock), blocks = WaitsNow(WaitKind::kBlock);
      startPhase();
      std::atomic<bool> stop{false};
      std::vector<std::thread> threads;
      for (int r = 0; r < 4; ++r) threads.emplace_back([&] { ReadLoop(readFrom, stop, readers, false); });
      threads.emplace_back([&] { ReadLoop(readFrom, stop, slow, true); });
      threads.emplace_back([&] {
        while (!stop) {
          auto next = Clock::now() + std::chrono::seconds(10);
          auto backup = readFrom.BackupEverythingAsLines(Context::Background());
          storage::BackupLines element;
          while (backup.Receive(Context::Background(), element) == ChannelStatus::kOk) {
            backupLines += LinesIn(element.lines);
            if (element.item && element.item->type == storage::BackupItemTypeError) ++backupErrors;
          }
          ++backups;
          while (!stop && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
      // What the open snapshots keep, at its largest.
      threads.emplace_back([&] {
        while (!stop) {
          auto figures = store.SnapshotFigures();
          peakImages = std::max(peakImages, figures.preImages);
          peakImageBytes = std::max(peakImageBytes, figures.preImageBytes);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      writes = WriteFor(store, 8, seconds, counter);
      stop = true;
      for (auto& t : threads) t.join();
      endPhase(phase, &writes);
      PrintWaits(phase, locks, blocks);
    };
    if (wanted("mixed")) mixed(store, readersBeside, slowReader, "writers beside readers", beside);

    // The same beside readers of another store of the same disk (KORVALA_BENCH_READ_STORE, a copy
    // of the filled one): the machine is as busy, but no read holds a snapshot of the written store.
    Reads readersApart, slowApart;
    const char* apartPath = std::getenv("KORVALA_BENCH_READ_STORE");
    if (wanted("apart") && apartPath != nullptr && *apartPath != '\0') {
      auto apart = storage::NewStore(Context::Background(), storage::Configuration{apartPath});
      if (!apart) {
        std::fprintf(stderr, "open %s: %s\n", apartPath, apart.error().Message().c_str());
        return 1;
      }
      // The backup figures printed are those of the readers of the same store.
      const int64_t b = backups, lines = backupLines, errors = backupErrors;
      mixed(**apart, readersApart, slowApart, "writers beside readers of another store", besideApart);
      backups = b;
      backupLines = lines;
      backupErrors = errors;
      (void)(*apart)->CloseJournal();
    }

    // The writers beside four threads as busy as the readers but not reading the store: copying
    // and scanning memory. What the writers lose here is the machine's, not the snapshots'.
    if (wanted("busy")) {
      std::atomic<bool> stop{false};
      std::atomic<int64_t> scanned{0};
      std::vector<std::thread> threads;
      startPhase();
      for (int r = 0; r < busyThreads; ++r) {
        threads.emplace_back([&] {
          std::string from(1 << 20, 'x'), to;
          while (!stop) {
            to = from;
            scanned += std::count(to.begin(), to.end(), '\n');
          }
        });
      }
      besideBusy = WriteFor(store, 8, seconds, counter);
      stop = true;
      for (auto& t : threads) t.join();
      endPhase("writers beside busy threads", &besideBusy);
    }

    auto rate = [&](double n) { return n / seconds; };
    std::printf("\n%-44s %14s %14s\n", "", "alone", "beside readers");
    std::printf("%-44s %14.0f %14.0f\n", "writes/s (8 writers, single events)", rate(alone.done), rate(beside.done));
    std::printf("%-44s %14.0f %14.0f\n", "write p50 (us)", Percentile(alone.micros, 0.5), Percentile(beside.micros, 0.5));
    std::printf("%-44s %14.0f %14.0f\n", "write p99 (us)", Percentile(alone.micros, 0.99), Percentile(beside.micros, 0.99));
    std::printf("%-44s %14.0f %14.0f\n", "write max (us)", Percentile(alone.micros, 1.0), Percentile(beside.micros, 1.0));
    std::printf("%-44s %14lld %14lld\n", "writes refused", static_cast<long long>(alone.refused),
                static_cast<long long>(beside.refused));
    std::printf("%-44s %14.0f %14.0f\n", "readers' events/s (4 whole-store readers)", rate(readersAlone.lines.load()),
                rate(readersBeside.lines.load()));
    std::printf("%-44s %14s %14.0f\n", "slow reader's events/s", "-", rate(slowReader.lines.load()));
    std::printf("%-44s %14lld %14lld\n", "read errors", static_cast<long long>(readersAlone.failed.load()),
                static_cast<long long>(readersBeside.failed.load() + slowReader.failed.load()));
    std::printf("%-44s %14s %14lld\n", "backups taken", "-", static_cast<long long>(backups.load()));
    std::printf("%-44s %14s %14lld\n", "  events backed up", "-", static_cast<long long>(backupLines.load()));
    std::printf("%-44s %14s %14lld\n", "  backups ended by an error", "-", static_cast<long long>(backupErrors.load()));
    std::printf("%-44s %14s %14.0f\n", "writes/s beside readers of another store", "-", rate(besideApart.done));
    std::printf("%-44s %14s %14.0f\n", "  write p99 (us)", "-", Percentile(besideApart.micros, 0.99));
    std::printf("%-44s %14s %14.0f\n", "  their readers' events/s", "-", rate(readersApart.lines.load()));
    const std::string busyLabel = "writes/s beside " + std::to_string(busyThreads) + " busy threads, no reads";
    std::printf("%-44s %14s %14.0f\n", busyLabel.c_str(), "-", rate(besideBusy.done));
    std::printf("%-44s %14s %14.0f\n", "  write p99 (us)", "-", Percentile(besideBusy.micros, 0.99));
    // Where the writers' time went: on a CPU, waiting for one, or neither (sleeping on a lock, the
    // log's sync or the disk); and what the process and the disk did meanwhile.
    std::printf("\n%-44s %8s %8s %8s %8s %9s %9s %9s %9s\n", "per phase", "cores", "rd/s", "rd MB/s", "rd ms",
                "wr/s", "wr ms", "flush/s", "flush ms");
    for (const auto& [name, m] : machines) {
      auto per = [](double total, double n) { return n > 0 ? total / n : 0.0; };
      std::printf("%-44s %8.2f %8.0f %8.1f %8.2f %9.0f %9.2f %9.0f %9.2f\n", name.c_str(), m.cpuSeconds / seconds,
                  m.diskReads / seconds, m.diskReadSectors * 512 / 1e6 / seconds, per(m.diskReadMs, m.diskReads),
                  m.diskWrites / seconds, per(m.diskWriteMs, m.diskWrites), m.diskFlushes / seconds,
                  per(m.diskFlushMs, m.diskFlushes));
    }
    std::printf("%-44s %14s %14s %14s\n", "writer threads, per write (us)", "on a CPU", "run queue", "neither");
    for (const auto& [name, w] : writeSchedules) {
      const double n = static_cast<double>(std::max<int64_t>(1, w->done + w->refused));
      const double total = std::accumulate(w->micros.begin(), w->micros.end(), 0.0);
      std::printf("%-44s %14.0f %14.0f %14.0f\n", name.c_str(), w->cpuMs * 1e3 / n, w->queuedMs * 1e3 / n,
                  (total - (w->cpuMs + w->queuedMs) * 1e3) / n);
    }
    auto figures = store.SnapshotFigures();
    std::printf("pre-images kept at most %zu (%zu bytes); snapshots left open %zu, pre-image bytes %zu, snapshots "
                "ended for the budget %llu\n",
                peakImages, peakImageBytes, figures.open, figures.preImageBytes,
                static_cast<unsigned long long>(figures.ended));

    ::getloadavg(load, 3);
    std::printf("load average after the phases: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    if (!wanted("schema")) {
      (void)store.CloseJournal();
      if (!keep) (void)fsutils::RemoveAll(root);
      return 0;
    }

    // One schema registration on the filled store, with one writer measuring meanwhile. The type
    // is that of every filled event, so each is checked against the schema; a kept store that has
    // its schema already gets one for a type of its own, whose scan reads every event all the same.
    std::atomic<bool> registering{true};
    std::vector<std::pair<Clock::time_point, Clock::time_point>> written;
    std::thread writer([&] {
      while (registering) {
        auto start = Clock::now();
        (void)store.WriteEvents({storage::testing::MakeCandidate("/during/registration")}, {});
        written.emplace_back(start, Clock::now());
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string type(storage::testing::kType);
    auto start = Clock::now();
    Error err = store.RegisterEventSchema(*event::NewType(type), R"({"type":"object"})");
    if (Is(err, storage::SchemaAlreadyExistsError)) {
      type = "io.korvala.bench.registered-" + std::to_string(::time(nullptr));
      start = Clock::now();
      err = store.RegisterEventSchema(*event::NewType(type), R"({"type":"object"})");
    }
    const auto end = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    registering = false;
    writer.join();
    // The longest write before the registration, and the longest that overlapped it.
    double before = 0, during = 0;
    for (const auto& [from, to] : written) {
      const double ms = std::chrono::duration<double, std::milli>(to - from).count();
      if (to < start) before = std::max(before, ms);
      else if (from < end) during = std::max(during, ms);
    }
    std::printf("schema registration of %s over %lld events: %.0f ms%s; longest write meanwhile %.0f ms "
                "(%.0f ms in the 0.5 s before)\n",
                type.c_str(), static_cast<long long>(store.MetricsManager().EventCount().value),
                std::chrono::duration<double, std::milli>(end - start).count(),
                err ? (" (" + err.Message() + ")").c_str() : "", during, before);
    (void)store.CloseJournal();
  }
  if (!keep) (void)fsutils::RemoveAll(root);
  return 0;
}
