#include "old/storage/storagemetrics/storagemetrics.hpp"

#include <gtest/gtest.h>

namespace korvala::old::storage::storagemetrics {
namespace {

using namespace std::chrono_literals;
using metrics::Status;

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
  EXPECT_DOUBLE_EQ(f.manager.EventDataSizeAverage().value, 14);
  EXPECT_EQ(f.manager.EventWriteDurationAverage().value, 200ms);
  EXPECT_EQ(f.manager.EventWriteDurationMax().value, 600ms);

  f.now += 50s;  // the first writes are out of the window, the second still in
  EXPECT_EQ(f.manager.EventDataSizeMax().value, 0);
  EXPECT_EQ(f.manager.EventDataSizeAverage().value, 0);
  EXPECT_EQ(f.manager.EventWriteDurationMax().value, 600ms);
  f.now += 20s;
  EXPECT_EQ(f.manager.EventWriteDurationMax().value, 0ns);
  EXPECT_EQ(f.manager.EventCount().value, 3);
}

TEST(StoreMetrics, ModesOtherThanReadWriteAreDegraded) {
  Fixture f;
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

}  // namespace
}  // namespace korvala::old::storage::storagemetrics
