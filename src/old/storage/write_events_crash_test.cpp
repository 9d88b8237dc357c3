// Crash safety of the write road, shown by killing processes: a child writes batches in a loop and
// tells the parent of each one WriteEvents acknowledged; the parent kills it with SIGKILL at a
// random moment (while it opens and recovers the store, or in the middle of a batch), reopens the
// store and checks that the acknowledged batches are all there, that every batch is whole, that the
// chain recomputes and that the indexes agree with the events. The next child carries on in the
// same directory, so recoveries are themselves interrupted too.
//
// A killed process loses nothing that reached the page cache, so the directory lives on tmpfs when
// there is one: the syncs cost nothing there, and the time goes into kills instead.
//
// KORVALA_CRASH_KILLS sets the number of kills (default 100) for longer manual runs;
// KORVALA_CRASH_SEED repeats a run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "old/fsutils/fsutils.hpp"
#include "old/storage/filesystem_store.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage {
namespace {

using testing::MakeCandidate;
using utils::filesystemutils::TestDirectory;

// A private directory on /dev/shm when it is usable, else the usual temporary directory.
class CrashDirectory {
 public:
  CrashDirectory() {
    std::string pattern = "/dev/shm/korvala-crash-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    } else {
      fallback_.emplace();
      path_ = fallback_->Path();
    }
  }
  ~CrashDirectory() {
    if (!fallback_) (void)fsutils::RemoveAll(path_);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::optional<TestDirectory> fallback_;
};

int64_t EnvOr(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoll(text, nullptr, 10) : fallback;
}

// Batch b: between 1 and 12 events, spread over a few subjects and two types, each event's data
// naming its batch, its place and the batch's size.
std::vector<event::Candidate> MakeBatch(int64_t b) {
  std::mt19937_64 rng(static_cast<uint64_t>(b));
  int n = 1 + static_cast<int>(rng() % 12);
  std::vector<event::Candidate> batch;
  for (int i = 0; i < n; ++i) {
    std::string subject = "/crash/" + std::to_string(rng() % 5) + (rng() % 2 ? "/child" : "");
    std::string data = fmt::format(R"({{"batch":{},"i":{},"n":{},"pad":"{}"}})", b, i, n, std::string(rng() % 400, 'p'));
    batch.push_back(MakeCandidate(subject, data, rng() % 3 ? "io.korvala.crash.written" : "io.korvala.crash.other"));
  }
  return batch;
}

[[noreturn]] void RunWriter(const std::string& path, int64_t firstBatch, int ack) {
  auto store = testing::Open(path);
  if (!store) ::_exit(2);
  for (int64_t b = firstBatch;; ++b) {
    if (!(*store)->WriteEvents(MakeBatch(b), {})) ::_exit(3);
    if (::write(ack, &b, sizeof b) != sizeof b) ::_exit(4);
  }
}

int64_t Number(const shared::StoreItem& item, std::string_view key) {
  const json::Value* v = item.event.data.Object().Find(key);
  return v != nullptr && v->IsNumber() ? static_cast<int64_t>(v->AsNumber()) : -1;
}

TEST(WriteEventsCrash, KilledWriterLeavesWholeAcknowledgedBatches) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a forked child (the store's space watcher)";
#endif
  const int64_t kills = EnvOr("KORVALA_CRASH_KILLS", 100);
  const uint64_t seed = static_cast<uint64_t>(EnvOr("KORVALA_CRASH_SEED", std::random_device{}()));
  SCOPED_TRACE(::testing::Message() << "KORVALA_CRASH_SEED=" << seed);
  std::mt19937_64 rng(seed);
  CrashDirectory dir;

  int64_t nextBatch = 0;
  int64_t waited = 0, unacknowledgedButStored = 0;
  std::chrono::steady_clock::duration startup{};
  for (int64_t round = 0; round < kills; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      RunWriter(dir.Path(), nextBatch, fds[1]);
    }
    ::close(fds[1]);
    // One kill in four while the child opens and recovers the store; the others after its first
    // acknowledged batch, somewhere in the batches that follow.
    int64_t firstAck = -1;
    auto started = std::chrono::steady_clock::now();
    if (rng() % 4 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    } else {
      pollfd readable{fds[0], POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, 10000), 1) << "the writer acknowledged nothing for 10 s";
      ASSERT_EQ(::read(fds[0], &firstAck, sizeof firstAck), static_cast<ssize_t>(sizeof firstAck));
      startup += std::chrono::steady_clock::now() - started;
      ++waited;
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << WEXITSTATUS(status);

    int64_t lastAcknowledged = firstAck >= 0 ? firstAck : nextBatch - 1, b = 0;
    while (::read(fds[0], &b, sizeof b) == sizeof b) lastAcknowledged = b;
    ::close(fds[0]);

    auto store = testing::Open(dir.Path());
    ASSERT_TRUE(store) << store.error().Message();
    auto items = testing::ReadAllEvents(dir.Path());
    ASSERT_FALSE(testing::VerifyChain(items));
    ASSERT_EQ((*store)->MetricsManager().EventCount().value, static_cast<int64_t>(items.size()));

    // Whole batches in order, one time each; the one that was in flight may or may not be there.
    int64_t batch = -1;
    for (size_t k = 0; k < items.size();) {
      ++batch;
      int64_t n = Number(items[k], "n");
      ASSERT_GT(n, 0);
      ASSERT_LE(k + static_cast<size_t>(n), items.size()) << "batch " << batch << " is cut short";
      for (int64_t i = 0; i < n; ++i) {
        const shared::StoreItem& item = items[k + static_cast<size_t>(i)];
        ASSERT_EQ(Number(item, "batch"), batch);
        ASSERT_EQ(Number(item, "i"), i);
        ASSERT_EQ(item.event.time, items[k].event.time);
      }
      k += static_cast<size_t>(n);
    }
    ASSERT_GE(batch, lastAcknowledged) << "an acknowledged batch is lost";
    ASSERT_LE(batch, lastAcknowledged + 1);
    if (batch == lastAcknowledged + 1) ++unacknowledgedButStored;

    // The indexes agree: the latest event's subject is on its ID, and the store writes on.
    if (!items.empty()) {
      const shared::StoreItem& last = items.back();
      Preconditions onLatest{{}, {{last.event.subject, last.event.id}}};
      auto written = (*store)->WriteEvents(MakeBatch(batch + 1), onLatest);
      ASSERT_TRUE(written) << written.error().Message();
      ASSERT_EQ(written->front().event.id.Value(), last.event.id.Value() + 1);
      ++batch;
    }
    nextBatch = batch + 1;
  }
  // Every subject of the batches with its parents, nothing lost across the recoveries.
  EXPECT_EQ(testing::StoredSubjects(dir.Path()).size(), 12u);
  EXPECT_EQ(testing::StoredEventTypes(dir.Path()).size(), 2u);
  std::printf("%lld kills (%lld after the first batch of the round, which came %.1f ms after the fork on average), "
              "%lld batches; %lld in-flight batches were stored before their acknowledgement\n",
              static_cast<long long>(kills), static_cast<long long>(waited),
              waited ? std::chrono::duration<double, std::milli>(startup).count() / static_cast<double>(waited) : 0.0,
              static_cast<long long>(nextBatch), static_cast<long long>(unacknowledgedButStored));
}

}  // namespace
}  // namespace korvala::old::storage
