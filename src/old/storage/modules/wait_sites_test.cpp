// The store's locks are sites of development mode's lock-contention profile: a thread that waits
// for one held elsewhere is counted under the lock's name at the line that takes it.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/wait_profile.hpp"
#include "old/storage/modules/iddistributor/iddistributor.hpp"
#include "old/storage/modules/operationmode/gatekeeper.hpp"

namespace korvala::old::storage::modules {
namespace {

using namespace std::chrono_literals;

// The contention recorded under what so far.
std::chrono::nanoseconds Waited(std::string_view what, std::string* where = nullptr) {
  std::chrono::nanoseconds total{0};
  for (const WaitSite& s : WaitProfile(WaitKind::kLock)) {
    if (s.what != what) continue;
    total += s.total;
    if (where) *where = s.where;
  }
  return total;
}

struct Case {
  const char* what;
  const char* file;  // of the line that waits
  // Takes the lock and returns what gives it up; called on two threads.
  std::function<std::function<void()>()> take;
};

TEST(WaitSites, AWaitForAStoreLockHeldElsewhereIsCountedUnderItsName) {
  operationmode::Gatekeeper gatekeeper;
  auto distributor = iddistributor::StartingFrom(0);
  std::vector<Case> cases = {
      {"gatekeeper (exclusive)", "old/storage/modules/operationmode/read_write_lock.cpp",
       [&] {
         auto release = gatekeeper.AcquireWriteLock();
         EXPECT_TRUE(release);
         return [release = *release] { release(); };
       }},
      {"ID distributor", "old/storage/modules/iddistributor/iddistributor.cpp",
       [&] {
         auto t = std::make_shared<iddistributor::Transaction>(distributor->Transaction());
         return [t] { t->Abort(); };
       }},
  };
  for (bool on : {false, true}) {
    SetWaitProfiles(on);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (on ? ", recording" : ", not recording"));
      const auto before = Waited(c.what);
      auto release = c.take();
      std::jthread second([&] { c.take()(); });
      std::this_thread::sleep_for(50ms);
      release();
      second.join();
      std::string where;
      const auto waited = Waited(c.what, &where) - before;
      if (on) {
        EXPECT_GE(waited, 30ms);
        EXPECT_TRUE(where.starts_with(std::string(c.file) + ":")) << where;
      } else {
        EXPECT_EQ(waited, 0ns);
      }
    }
  }
  SetWaitProfiles(false);
}

}  // namespace
}  // namespace korvala::old::storage::modules
