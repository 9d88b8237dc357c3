// Journalled transactions of 1, 10 and 100 file writes of 4 KiB each, in steady state (the files
// exist and are written over): the journal replacement (the staged file flushed, swapped in, the
// directory flushed) and one flush per performed file, done by the sync workers before the next
// replacement.
//
// BM_JournalCommitShape is what the file formats alone cost one commit, with none of the write
// road's reading and building: the complete new content of N files (an events file and ledger
// chunks) sums to the first argument's KiB, and each commit changes a few hundred bytes at the end
// of every file and its checksum at the start, as appending an event does. With 7 files it is a
// single event's commit (a subject and its parents); the wider shapes are the group commits the
// load client measures (bench/events_load_bench prints KiB and files per commit). Its time per
// transaction is the floor of such a commit on this disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "old/storage/modules/journaling/journal.hpp"
#include "utils/filesystemutils/filesystemutils.hpp"

namespace {

using namespace korvala;
namespace journaling = old::storage::modules::journaling;

const std::string kContent(4096, 'j');

// Runs the executor once so that its files exist, then once per iteration, and counts the syncs
// per transaction; false once a transaction failed (the state says why).
bool RunTransactions(benchmark::State& state, journaling::Journal& journal,
                     const journaling::TransactionExecutor& executor) {
  if (Error err = journal.Atomic(executor)) {
    state.SkipWithError(err.Message().c_str());
    return false;
  }
  const uint64_t syncsBefore = journal.SyncCalls();
  for (auto _ : state) {
    if (Error err = journal.Atomic(executor)) {
      state.SkipWithError(err.Message().c_str());
      return false;
    }
  }
  state.counters["syncs/Atomic"] =
      static_cast<double>(journal.SyncCalls() - syncsBefore) / static_cast<double>(state.iterations());
  return true;
}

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
  if (!RunTransactions(state, *journal, executor)) {
    (void)dir->cleanup();
    return;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["files/s"] = benchmark::Counter(iterations * files, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations());  // transactions
  state.SetBytesProcessed(state.iterations() * files * static_cast<int64_t>(kContent.size()));
  (void)dir->cleanup();
}
BENCHMARK(BM_JournalAtomic)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->MinTime(2.0);

void BM_JournalCommitShape(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) * 1024;
  const size_t files = static_cast<size_t>(state.range(1));
  auto dir = utils::filesystemutils::CreateTemporaryDirectory();
  if (!dir) {
    state.SkipWithError(dir.error().Message().c_str());
    return;
  }
  auto journal = journaling::NewJournal(old::fsutil::NewDirectory(dir->path));
  // The events file at most 69,632 bytes, the rest shared by the ledger chunks.
  const size_t eventsFile = std::min<size_t>(69632, total / 2);
  std::vector<std::string> contents{std::string(eventsFile, 'e')};
  for (size_t i = 1; i < files; ++i) contents.emplace_back((total - eventsFile) / (files - 1), 'l');
  uint64_t round = 0;
  auto executor = [&](old::transactions::Transaction& tx) {
    if (Error err = tx.Mkdir("data"); err && !IsExist(err)) return err;
    ++round;
    for (size_t i = 0; i < contents.size(); ++i) {
      std::string& c = contents[i];
      const char mark = static_cast<char>('a' + round % 26);
      std::fill(c.begin(), c.begin() + std::min<size_t>(c.size(), 32), mark);  // the checksum
      std::fill(c.end() - std::min<size_t>(c.size(), 300), c.end(), mark);    // the new line or entry
      if (Error err = tx.WriteFile("data/f" + std::to_string(i), c)) return err;
    }
    return Error();
  };
  if (!RunTransactions(state, *journal, executor)) {
    (void)dir->cleanup();
    return;
  }
  state.counters["commits/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  (void)dir->cleanup();
}
BENCHMARK(BM_JournalCommitShape)
    ->ArgNames({"KiB", "files"})
    ->Args({82, 7})
    ->Args({160, 7})
    ->Args({340, 7})
    ->Args({150, 17})   // 8 clients, a subject each: groups of about 4
    ->Args({225, 54})   // 32 clients, a subject each: groups of about 16
    ->Args({420, 100})  // 32 clients all in one group
    ->UseRealTime()
    ->MinTime(2.0);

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
