// Crash safety of group commit, shown by killing a process in which sixteen writers write at once
// beside two readers of the whole store: after every restart each acknowledged request is there, whole and in ID order, the one each
// writer had in flight is wholly there or wholly absent, the chain recomputes and the integrity
// check is clean. Each writer guards its requests with a precondition on its own subject's latest
// event, so a group that let a request see the wrong state stops the child.
//
// As in the single-writer crash test, the directory lives on tmpfs when there is one: a killed
// process loses nothing that reached the page cache. KORVALA_GROUP_CRASH_KILLS sets the number of
// kills (default 30) for longer manual runs; KORVALA_CRASH_SEED repeats a run.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "old/fsutils/fsutils.hpp"
#include "old/storage/filesystem_store.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage {
namespace {

using testing::MakeCandidate;
using utils::filesystemutils::TestDirectory;

constexpr int kWriters = 16;

class CrashDirectory {
 public:
  CrashDirectory() {
    std::string pattern = "/dev/shm/korvala-group-crash-XXXXXX";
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

int64_t Number(const shared::StoreItem& item, std::string_view key) {
  const json::Value* v = item.event.data.Object().Find(key);
  return v != nullptr && v->IsNumber() ? static_cast<int64_t>(v->AsNumber()) : -1;
}

std::string OwnSubject(int w) { return "/group/" + std::to_string(w); }

// Request r of writer w: 1 to 3 events; all but the last on a subject every writer shares, the
// last on the writer's own.
std::vector<event::Candidate> MakeRequest(int w, int64_t r) {
  int n = 1 + static_cast<int>(r % 3);
  std::vector<event::Candidate> events;
  for (int i = 0; i < n; ++i) {
    std::string data = fmt::format(R"({{"w":{},"r":{},"i":{},"n":{}}})", w, r, i, n);
    events.push_back(MakeCandidate(i + 1 == n ? OwnSubject(w) : "/group/shared", data));
  }
  return events;
}

struct WriterState {
  int64_t nextRequest = 0;
  int64_t ownLatestID = -1;  // the latest event of the writer's own subject
};

struct Ack {
  int32_t writer;
  int32_t pad;
  int64_t request;
};

[[noreturn]] void RunWriters(const std::string& path, std::array<WriterState, kWriters> state, int ack) {
  auto store = testing::Open(path);
  if (!store) ::_exit(2);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      WriterState s = state[w];
      for (int64_t r = s.nextRequest;; ++r) {
        Preconditions guard;
        if (s.ownLatestID < 0) {
          guard.isSubjectPristinePreconditions.push_back({testing::Subject(OwnSubject(w))});
        } else {
          guard.isSubjectOnEventIDPrecondition.push_back({testing::Subject(OwnSubject(w)), event::ID(s.ownLatestID)});
        }
        auto written = (*store)->WriteEvents(MakeRequest(w, r), guard);
        if (!written) ::_exit(3);
        s.ownLatestID = written->back().event.id.Value();
        Ack a{w, 0, r};
        if (::write(ack, &a, sizeof a) != sizeof a) ::_exit(4);
      }
    });
  }
  // Two readers of the whole store beside them, a read and a backup in a loop, killed with them. A
  // stream that fails, or holds a gap, ends the child with 6; each whole one is told as writer
  // kWriters.
  for (int r = 0; r < 2; ++r) {
    writers.emplace_back([&, r] {
      const Context ctx = Context::Background();
      for (int64_t pass = 0;; ++pass) {
        std::vector<int64_t> ids;
        if (r == 0) {
          auto queue = (*store)->ReadEvents(ctx, event::Subject::Root(), {.recursive = true});
          if (!queue) ::_exit(6);
          while (auto item = queue->Receive(ctx)) {
            if (item->err) ::_exit(6);
            ids.push_back(item->item.event.id.Value());
          }
        } else {
          Queue<BackupItem> backup = (*store)->BackupEverything(ctx);
          while (auto item = backup.Receive(ctx)) {
            if (item->type == BackupItemTypeError) ::_exit(6);
            if (item->type == BackupItemTypeEvent) ids.push_back(std::get<shared::StoreItem>(item->payload).event.id.Value());
          }
        }
        for (size_t i = 0; i < ids.size(); ++i) {
          if (ids[i] != static_cast<int64_t>(i)) ::_exit(6);
        }
        Ack a{kWriters, 0, pass};
        if (::write(ack, &a, sizeof a) != sizeof a) ::_exit(4);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  ::_exit(5);
}

TEST(WriteGroupCrash, KilledServerWithSixteenWritersKeepsEveryAcknowledgedRequest) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a forked child";
#endif
  const int64_t kills = EnvOr("KORVALA_GROUP_CRASH_KILLS", 30);
  const uint64_t seed = static_cast<uint64_t>(EnvOr("KORVALA_CRASH_SEED", std::random_device{}()));
  SCOPED_TRACE(::testing::Message() << "KORVALA_CRASH_SEED=" << seed);
  std::mt19937_64 rng(seed);
  CrashDirectory dir;

  std::array<WriterState, kWriters> state{};
  int64_t acknowledged = 0, inFlightStored = 0, wholeReads = 0;
  for (int64_t round = 0; round < kills; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      RunWriters(dir.Path(), state, fds[1]);
    }
    ::close(fds[1]);
    std::array<int64_t, kWriters> lastAcked;
    for (int w = 0; w < kWriters; ++w) lastAcked[w] = state[w].nextRequest - 1;
    // One kill in five while the child opens and recovers the store, the others while it writes.
    if (rng() % 5 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    } else {
      pollfd readable{fds[0], POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, 20000), 1) << "the writers acknowledged nothing for 20 s";
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writers stopped by themselves with status " << WEXITSTATUS(status);
    Ack a;
    while (::read(fds[0], &a, sizeof a) == sizeof a) {
      if (a.writer == kWriters) {
        ++wholeReads;
        continue;
      }
      ASSERT_EQ(a.request, lastAcked[a.writer] + 1) << "writer " << a.writer;
      lastAcked[a.writer] = a.request;
      ++acknowledged;
    }
    ::close(fds[0]);

    auto store = testing::Open(dir.Path());
    ASSERT_TRUE(store) << store.error().Message();
    IntegrityReport report = (*store)->VerifyIntegrity(Context::Background());
    ASSERT_FALSE(report.err) << report.err.Message();
    ASSERT_THAT(report.errors, ::testing::IsEmpty());
    ASSERT_THAT(report.findings, ::testing::Each(::testing::StartsWith("empty type directory ")));
    auto items = testing::ReadAllEvents(dir.Path());
    ASSERT_FALSE(testing::VerifyChain(items));
    ASSERT_EQ((*store)->MetricsManager().EventCount().value, static_cast<int64_t>(items.size()));

    // Requests whole, in ID order, each writer's in sequence from 0 without a gap.
    std::array<WriterState, kWriters> seen{};
    for (size_t k = 0; k < items.size();) {
      int64_t w = Number(items[k], "w"), r = Number(items[k], "r"), n = Number(items[k], "n");
      ASSERT_TRUE(w >= 0 && w < kWriters && n > 0) << "event " << k;
      ASSERT_EQ(r, seen[w].nextRequest) << "writer " << w << " at event " << k;
      ASSERT_LE(k + static_cast<size_t>(n), items.size()) << "request " << w << "/" << r << " is cut short";
      for (int64_t i = 0; i < n; ++i) {
        const shared::StoreItem& item = items[k + static_cast<size_t>(i)];
        ASSERT_EQ(Number(item, "w"), w);
        ASSERT_EQ(Number(item, "r"), r);
        ASSERT_EQ(Number(item, "i"), i);
        ASSERT_EQ(item.event.time, items[k].event.time);
      }
      k += static_cast<size_t>(n);
      seen[w].nextRequest = r + 1;
      seen[w].ownLatestID = items[k - 1].event.id.Value();
    }
    for (int w = 0; w < kWriters; ++w) {
      int64_t last = seen[w].nextRequest - 1;
      ASSERT_GE(last, lastAcked[w]) << "an acknowledged request of writer " << w << " is lost";
      ASSERT_LE(last, lastAcked[w] + 1) << "writer " << w;
      if (last == lastAcked[w] + 1) ++inFlightStored;
    }
    state = seen;
  }
  int64_t requests = 0;
  for (const WriterState& s : state) requests += s.nextRequest;
  std::printf("%lld kills, %lld requests stored (%lld acknowledged); %lld in-flight requests were stored before "
              "their acknowledgement; %lld whole reads and backups beside the writers\n",
              static_cast<long long>(kills), static_cast<long long>(requests), static_cast<long long>(acknowledged),
              static_cast<long long>(inFlightStored), static_cast<long long>(wholeReads));
}

}  // namespace
}  // namespace korvala::old::storage
