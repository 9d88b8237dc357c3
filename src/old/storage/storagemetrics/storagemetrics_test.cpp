/*
 * Checks the manager's figures from two sides. The counters, averages, maxima and modes run
 * against a fixture whose clock is moved by hand, so that values leave the window without waiting.
 * The sizes run against real temporary directories, where files of known length make the expected
 * sums exact.
 */
#include "old/storage/storagemetrics/storagemetrics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage::storagemetrics {
namespace {

using namespace std::chrono_literals;
using metrics::Status;

// The manager holds a reference to the gatekeeper and its clock reads now through this, so both
// are declared before it and are destroyed after it.
struct Fixture {
  modules::operationmode::Gatekeeper gatekeeper;
  metrics::Aggregate::Clock::time_point now = metrics::Aggregate::Clock::time_point(1700000000s);
  Manager manager{"/data", gatekeeper, [this] { return now; }};
};

TEST(StoreMetrics, NewManagerReportsNothingYet) {
  Fixture f;
  EXPECT_EQ(f.manager.EventCount().value, 0);
  EXPECT_EQ(f.manager.EventDataSizeMax().value, 0);
  EXPECT_EQ(f.manager.EventDataSizeAverage().value, 0);
  EXPECT_EQ(f.manager.EventWriteDurationAverage().value, 0ns);
  EXPECT_EQ(f.manager.EventWriteDurationMax().value, 0ns);
  auto mode = f.manager.OperationMode();
  EXPECT_EQ(mode.value, "read-write");
  EXPECT_EQ(mode.status, Status::kOk);
}

TEST(StoreMetrics, CountOnlyGrows) {
  Fixture f;
  f.manager.IncrementEventCount(3);
  // Dropped whole rather than subtracted, so the count stays at 3 instead of falling to 1.
  f.manager.IncrementEventCount(-2);
  f.manager.IncrementEventCount(0);
  EXPECT_EQ(f.manager.EventCount().value, 3);
}

TEST(StoreMetrics, SizesAndDurationsOfTheLastMinute) {
  Fixture f;
  f.manager.IncrementEventCount(3);
  const int64_t sizes[] = {2, 10, 30};
  f.manager.UpdateEventDataSize(sizes);
  f.manager.UpdateEventWriteDuration(200ms, 1);
  f.now += 20s;
  f.manager.UpdateEventWriteDuration(600ms, 3);
  EXPECT_EQ(f.manager.EventDataSizeMax().value, 30);
  // (2 + 10 + 30) / 3 = 14.
  EXPECT_DOUBLE_EQ(f.manager.EventDataSizeAverage().value, 14);
  // 800 ms over 1 + 3 events. The maximum below is the longest call as a whole, not divided by its
  // 3 events.
  EXPECT_EQ(f.manager.EventWriteDurationAverage().value, 200ms);
  EXPECT_EQ(f.manager.EventWriteDurationMax().value, 600ms);

  // Now 70 s after the first writes and 50 s after the second.
  f.now += 50s;  // the first writes are out of the window, the second still in
  EXPECT_EQ(f.manager.EventDataSizeMax().value, 0);
  EXPECT_EQ(f.manager.EventDataSizeAverage().value, 0);
  EXPECT_EQ(f.manager.EventWriteDurationMax().value, 600ms);
  // The second write is 70 s old here, so the window is empty and the maximum falls back to zero.
  // The event count has no window and keeps its 3.
  f.now += 20s;
  EXPECT_EQ(f.manager.EventWriteDurationMax().value, 0ns);
  EXPECT_EQ(f.manager.EventCount().value, 3);
}

TEST(StoreMetrics, ModesOtherThanReadWriteAreDegraded) {
  Fixture f;
  // Each call returns a function that ends the mode again. Lockdown is entered on top of read-only
  // and shows as "locked" while both are held; the two are ended in reverse order, and only then
  // is the status ok again.
  auto readOnly = f.gatekeeper.EnterTemporaryReadOnlyMode();
  EXPECT_EQ(f.manager.OperationMode().value, "read-only");
  EXPECT_EQ(f.manager.OperationMode().status, Status::kDegraded);
  auto locked = f.gatekeeper.EnterTemporaryLockdownMode();
  EXPECT_EQ(f.manager.OperationMode().value, "locked");
  EXPECT_EQ(f.manager.OperationMode().status, Status::kDegraded);
  locked();
  readOnly();
  EXPECT_EQ(f.manager.OperationMode().status, Status::kOk);
}

TEST(StoreMetrics, SizesOnDiskAreWalkedAfreshPerCall) {
  utils::filesystemutils::TestDirectory dir;
  dir.MakeDir("events");
  dir.Put("events/0.kvla", std::string(100, 'e'));
  dir.MakeDir("indexes");
  dir.MakeDir("indexes/subjects");
  dir.Put("indexes/subjects/tree.kvlx", std::string(10, 'i'));
  dir.Put("indexes/a.kvlx", std::string(20, 'i'));
  modules::operationmode::Gatekeeper gatekeeper;
  Manager manager(dir.Path(), gatekeeper);

  struct Case {
    const char* name;
    // Holds the result itself, so each size is measured while the array is being filled, before
    // the files added further down exist.
    Metric<uint64_t> got;
    uint64_t value;
    Status status;
  };
  // The index counts files in nested directories too: 10 + 20 = 30. A missing journal is ok but a
  // missing schemas directory is an error, and the total of 100 + 30 is not affected by either.
  const Case before[] = {
      {"data", manager.SizeData(), 100, Status::kOk},
      {"index", manager.SizeIndex(), 30, Status::kOk},
      {"journal (missing)", manager.SizeJournal(), 0, Status::kOk},
      {"schemas (missing)", manager.SizeSchemas(), 0, Status::kError},
      {"total", manager.SizeTotal(), 130, Status::kOk},
  };
  for (const Case& c : before) {
    EXPECT_EQ(c.got.value, c.value) << c.name;
    EXPECT_EQ(c.got.status, c.status) << c.name;
  }

  dir.Put("journal.kvlj", std::string(7, 'j'));
  dir.MakeDir("schemas");
  dir.Put("schemas/eventType__io.korvala.test.json", std::string(5, 's'));
  dir.Put("events/212.kvla", std::string(50, 'e'));
  // The same manager sees the new files at once: 150 events, 30 index, 7 journal and 5 schemas
  // make 192.
  const Case after[] = {
      {"data", manager.SizeData(), 150, Status::kOk},
      {"journal", manager.SizeJournal(), 7, Status::kOk},
      {"schemas", manager.SizeSchemas(), 5, Status::kOk},
      {"total", manager.SizeTotal(), 192, Status::kOk},
  };
  for (const Case& c : after) {
    EXPECT_EQ(c.got.value, c.value) << c.name;
    EXPECT_EQ(c.got.status, c.status) << c.name;
  }
}

TEST(StoreMetrics, AJournalThatCannotBeReachedIsAnErrorNotZero) {
  utils::filesystemutils::TestDirectory dir;
  // A data directory behind a link to itself: every lookup below it fails with a loop, which is
  // no "missing" and must not pass for an empty journal.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  modules::operationmode::Gatekeeper gatekeeper;
  Manager manager(dir / "loop", gatekeeper);
  // The journal is the telling case, as it alone accepts a missing file as zero; the other two
  // report any failed walk as an error.
  for (const Metric<uint64_t>& size : {manager.SizeJournal(), manager.SizeData(), manager.SizeSchemas()}) {
    EXPECT_EQ(size.value, 0u);
    EXPECT_EQ(size.status, Status::kError);
  }
}

}  // namespace
}  // namespace korvala::old::storage::storagemetrics
