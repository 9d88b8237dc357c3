// Journalled transactions of 1, 10 and 100 file writes of 4 KiB each, in steady state (the files
// exist and are replaced). The figure that matters is the sync calls per transaction: the journal
// replacement costs an fsync of the directory and one sync of the data written since the last one
// (syncfs, which also covers the previous transaction's files), whatever the number of files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "old/storage/modules/journaling/journal.hpp"
#include "utils/filesystemutils/filesystemutils.hpp"

namespace {

using namespace korvala;
namespace journaling = old::storage::modules::journaling;

const std::string kContent(4096, 'j');

void BM_JournalAtomic(benchmark::State& state) {
  const auto files = static_cast<int>(state.range(0));
  auto dir = utils::filesystemutils::CreateTemporaryDirectory();
  if (!dir) {
    state.SkipWithError(dir.error().Message().c_str());
    return;
  }
  auto journal = journaling::NewJournal(old::fsutil::NewDirectory(dir->path));
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) paths.push_back("data/f" + std::to_string(i));
  auto executor = [&](old::transactions::Transaction& tx) {
    if (Error err = tx.Mkdir("data"); err && !IsExist(err)) return err;
    for (const std::string& path : paths) {
      if (Error err = tx.WriteFile(path, kContent)) return err;
    }
    return Error();
  };
  if (Error err = journal->Atomic(executor)) {  // the files exist from here on
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const uint64_t syncsBefore = journal->SyncCalls();
  for (auto _ : state) {
    if (Error err = journal->Atomic(executor)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["syncs/Atomic"] = static_cast<double>(journal->SyncCalls() - syncsBefore) / iterations;
  state.counters["files/s"] = benchmark::Counter(iterations * files, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations());  // transactions
  state.SetBytesProcessed(state.iterations() * files * static_cast<int64_t>(kContent.size()));
  (void)dir->cleanup();
}
BENCHMARK(BM_JournalAtomic)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->MinTime(2.0);

// The cost of one syncfs with nothing of ours to write: what the rest of the file system's dirty
// data adds to every transaction on a shared volume.
void BM_SyncfsIdle(benchmark::State& state) {
  auto dir = utils::filesystemutils::CreateTemporaryDirectory();
  if (!dir) {
    state.SkipWithError(dir.error().Message().c_str());
    return;
  }
  int fd = ::open(dir->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    if (::syncfs(fd) != 0) {
      state.SkipWithError("syncfs failed");
      break;
    }
  }
  ::close(fd);
  (void)dir->cleanup();
}
BENCHMARK(BM_SyncfsIdle)->UseRealTime()->MinTime(1.0);

}  // namespace
BENCHMARK_MAIN();
