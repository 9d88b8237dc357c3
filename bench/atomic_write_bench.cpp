// Atomic replacement of a 4 KiB file: each one costs two fsyncs (the temporary file and the
// directory), so writes/s is about half the disk's fsync rate. The in-place baseline shows that rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "old/fsutils/atomic/atomic.hpp"
#include "utils/filesystemutils/filesystemutils.hpp"

namespace {

using namespace korvala;

const std::string kContent(4096, 'e');

void BM_AtomicWriteFile4KiB(benchmark::State& state) {
  auto dir = utils::filesystemutils::CreateTemporaryDirectory();
  if (!dir) {
    state.SkipWithError(dir.error().Message().c_str());
    return;
  }
  // The directory is new, so the first iteration creates the target and every later one replaces
  // the file left by the one before.
  const std::string target = dir->path + "/journal.kvlj";
  for (auto _ : state) {
    io::StringReader reader(kContent);
    // An Error tests true on failure. This exit breaks instead of returning because the directory
    // now exists and the cleanup after the loop must still run.
    if (Error err = old::fsutils::atomic::WriteFile(target, reader)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kContent.size()));
  (void)dir->cleanup();
}
// Wall time is used because a write mostly waits for the disk, which CPU time would leave out,
// making the rate far too high.
BENCHMARK(BM_AtomicWriteFile4KiB)->UseRealTime()->MinTime(2.0);

void BM_InPlaceWriteAndFsync4KiB(benchmark::State& state) {
  auto dir = utils::filesystemutils::CreateTemporaryDirectory();
  if (!dir) {
    state.SkipWithError(dir.error().Message().c_str());
    return;
  }
  const std::string target = dir->path + "/file";
  for (auto _ : state) {
    // O_TRUNC empties the one file before its new bytes arrive, so a crash here could leave it
    // empty or short, which atomic replacement avoids.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The conditions run in order, so a failed open skips the write and the fsync; a short write
    // counts as a failure too.
    if (fd < 0 || ::write(fd, kContent.data(), kContent.size()) != static_cast<ssize_t>(kContent.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("write or fsync failed");
      break;
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  (void)dir->cleanup();
}
BENCHMARK(BM_InPlaceWriteAndFsync4KiB)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
