// What the file-call seam adds to a system call: the same cheap calls (a one-byte pread from the
// page cache, an fstat) made directly and through Sys().
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "base/file_calls.hpp"

namespace {

struct TemporaryFile {
  TemporaryFile() {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp != nullptr ? tmp : "/tmp") + "/file_calls_benchXXXXXX";
    fd = ::mkstemp(path.data());
    if (fd < 0 || ::write(fd, "x", 1) != 1) std::abort();
  }
  ~TemporaryFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  std::string path;
  int fd;
};

void BM_PReadDirect(benchmark::State& state) {
  TemporaryFile file;
  char c;
  for (auto _ : state) benchmark::DoNotOptimize(::pread(file.fd, &c, 1, 0));
}
BENCHMARK(BM_PReadDirect);

void BM_PReadThroughSeam(benchmark::State& state) {
  TemporaryFile file;
  char c;
  for (auto _ : state) benchmark::DoNotOptimize(korvala::Sys().PRead(file.fd, &c, 1, 0));
}
BENCHMARK(BM_PReadThroughSeam);

void BM_FstatDirect(benchmark::State& state) {
  TemporaryFile file;
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(::fstat(file.fd, &st));
}
BENCHMARK(BM_FstatDirect);

void BM_FstatThroughSeam(benchmark::State& state) {
  TemporaryFile file;
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(korvala::Sys().Fstat(file.fd, &st));
}
BENCHMARK(BM_FstatThroughSeam);

}  // namespace

BENCHMARK_MAIN();
