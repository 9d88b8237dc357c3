// The second-generation write path without HTTP. With the file system held in memory (the disk's
// flushes stubbed) it measures the work of a batch: events made and hashed, records encoded, the
// batch file built and checked. On a real disk (below /var/tmp, or KORVALA_BENCH_DIR) it adds the one
// flushed file and the one directory flush per batch, next to the bare sequence of system calls
// (create, write, fdatasync, rename, fsync of the directory) and an 8 KiB overwrite with fdatasync.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cmd/server/api/writeevents/writeevents.hpp"
#include "core/store.hpp"
#include "http/recorder.hpp"
#include "logging/logging.hpp"
#include "old/fsutils/fsutils.hpp"
#include "persistence/filesystemstore/memory_fs.hpp"
#include "persistence/filesystemstore/store.hpp"

namespace {

using namespace korvala;
namespace fss = persistence::filesystemstore;

// The base is KORVALA_BENCH_DIR if set and not empty, else /var/tmp. mkdtemp overwrites the six
// X's in place, which is why path is a mutable string; an empty string means that no directory
// could be made.
std::string BenchDirectory() {
  const char* base = std::getenv("KORVALA_BENCH_DIR");
  std::string path = std::string(base != nullptr && *base != '\0' ? base : "/var/tmp") + "/korvala-v2-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return "";
  return path;
}

// Subjects repeat after 100 events: n = 1 uses /bench/0 alone, n = 100 uses /bench/0 to /bench/99
// once each. The results are dereferenced unchecked, so the literals here must stay valid for the
// event constructors.
std::vector<core::event::Candidate> Candidates(int n) {
  std::vector<core::event::Candidate> out;
  for (int i = 0; i < n; ++i) {
    auto data = core::event::Data::FromObject(
        json::Object({{"counter", i}, {"title", std::string(160, 't')}}));
    out.push_back(*core::event::NewCandidate(*core::event::NewSource("https://bench.example"),
                                             *core::event::NewSubject("/bench/" + std::to_string(i % 100)),
                                             *core::event::NewType("io.korvala.bench.happened"), *data, std::nullopt,
                                             std::nullopt));
  }
  return out;
}

// Takes over fs and passes it on through the persistence layer to the core store. All of them are
// gone when Run returns, so a caller may remove the directory afterwards.
void Run(benchmark::State& state, std::unique_ptr<fss::WritableFS> fs) {
  auto persistence = fss::NewStore(std::move(fs));
  if (!persistence) {
    state.SkipWithError(persistence.error().Message().c_str());
    return;
  }
  auto store = core::NewStore(std::move(*persistence), core::OperationMode(core::kOperationModeReadWrite),
                              Context::Background());
  // Made once before the loop, so building the candidates is not timed and every iteration writes
  // the same batch to a store that keeps growing.
  auto candidates = Candidates(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto written = store->WriteEvents(candidates, {});
    if (!written) {
      state.SkipWithError(written.error().Message().c_str());
      break;
    }
  }
  // Items are events: 500 iterations with batches of 100 count as 50,000 items. The batches/s
  // counter divides the iterations alone by the elapsed time.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["batches/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_WriteBatchFlushesStubbed(benchmark::State& state) { Run(state, std::make_unique<fss::testing::MemoryFS>()); }
// Real time is the basis of the rates here and below, because a thread waiting for a flush uses
// hardly any CPU time.
BENCHMARK(BM_WriteBatchFlushesStubbed)->Arg(1)->Arg(100)->UseRealTime();

void BM_WriteBatchOnDisk(benchmark::State& state) {
  std::string dir = BenchDirectory();
  Run(state, fss::NewWritableDirFS(dir));
  (void)old::fsutils::RemoveAll(dir);
}
BENCHMARK(BM_WriteBatchOnDisk)->Arg(1)->Arg(100)->UseRealTime()->MinTime(2.0);

// The endpoint's handler without the network: decoding, checks, the write and the answer.
void Endpoint(benchmark::State& state, std::unique_ptr<fss::WritableFS> fs) {
  // An empty sink drops log lines, so that printing them does not enter the figures.
  logging::SetSink([](std::string_view) {});
  auto persistence = fss::NewStore(std::move(fs));
  auto store = core::NewStore(std::move(*persistence), core::OperationMode(core::kOperationModeReadWrite),
                              Context::Background());
  auto handler = cmd::server::api::writeevents::Handle(10485760, *store);
  // The body is built once, outside the timing. A comma goes before each event but the first, so
  // two events give {"events":[{...},{...}]}.
  std::string body = R"({"events":[)";
  for (int i = 0; i < state.range(0); ++i) {
    if (i) body += ',';
    body += R"({"source":"https://bench.example","subject":"/bench/)" + std::to_string(i % 100) +
            R"(","type":"io.korvala.bench.happened","data":{"counter":)" + std::to_string(i) + R"(,"title":")" +
            std::string(160, 't') + R"("}})";
  }
  body += "]}";
  for (auto _ : state) {
    // Recorder and request are made anew for each call, since the handler writes its answer into
    // the one and reads the body from the other; their construction is part of the time.
    http::ResponseRecorder w;
    auto r = http::NewRequest("POST", "/api/v2/write-events", body);
    handler(w, r);
    if (w.status != 200) {
      state.SkipWithError(w.body.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  logging::SetSink(nullptr);
}

void BM_EndpointFlushesStubbed(benchmark::State& state) { Endpoint(state, std::make_unique<fss::testing::MemoryFS>()); }
BENCHMARK(BM_EndpointFlushesStubbed)->Arg(1)->Arg(100)->UseRealTime();

void BM_EndpointOnDisk(benchmark::State& state) {
  std::string dir = BenchDirectory();
  Endpoint(state, fss::NewWritableDirFS(dir));
  (void)old::fsutils::RemoveAll(dir);
}
BENCHMARK(BM_EndpointOnDisk)->Arg(1)->Arg(100)->UseRealTime()->MinTime(2.0);

// What a batch costs the disk at least: a new file flushed, renamed, and its directory flushed.
void BM_BareCreateFlushRenameFlush(benchmark::State& state) {
  std::string dir = BenchDirectory();
  const std::string content(static_cast<size_t>(state.range(0)), 'e');
  // Kept open for the whole loop: fsync of a directory needs a descriptor, and opening it each
  // time would add to the cost measured.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  int64_t i = 0;
  for (auto _ : state) {
    // Both names carry the same number, and i moves on in the second line: 0.tmp becomes 0.kvla,
    // then 1.tmp becomes 1.kvla. Each iteration thus adds a new directory entry and replaces none.
    std::string tmp = dir + "/" + std::to_string(i) + ".tmp";
    std::string final = dir + "/" + std::to_string(i++) + ".kvla";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    // The || chain runs the calls strictly in this order and stops at the first failure. The
    // content is flushed before the rename, so the final name cannot point to unflushed data; the
    // directory flush then makes the name itself durable. A short write counts as a failure.
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        ::fdatasync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), final.c_str()) != 0 || ::fsync(dirFd) != 0) {
      state.SkipWithError("system call failed");
      break;
    }
  }
  ::close(dirFd);
  state.counters["batches/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  (void)old::fsutils::RemoveAll(dir);
}
BENCHMARK(BM_BareCreateFlushRenameFlush)->Arg(1024)->Arg(30000)->UseRealTime()->MinTime(2.0);

void BM_Overwrite8KiBFdatasync(benchmark::State& state) {
  std::string dir = BenchDirectory();
  const std::string content(8192, 'e');
  // The file gets its full 8,192 bytes and is flushed before the timing starts. The loop then
  // rewrites the same range at offset 0, so the size never changes and fdatasync has no new length
  // to record.
  int fd = ::open((dir + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  (void)::pwrite(fd, content.data(), content.size(), 0);
  (void)::fsync(fd);
  for (auto _ : state) {
    if (::pwrite(fd, content.data(), content.size(), 0) != 8192 || ::fdatasync(fd) != 0) {
      state.SkipWithError("system call failed");
      break;
    }
  }
  ::close(fd);
  state.counters["writes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  (void)old::fsutils::RemoveAll(dir);
}
BENCHMARK(BM_Overwrite8KiBFdatasync)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
