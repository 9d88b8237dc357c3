/*
 * Drives the metrics manager with a hand-moved clock and scripted probes, so that the CPU figures
 * are exact arithmetic and not measurements. A test builds a manager from the fixture's Fake,
 * changes the Fake's fields and reads the manager's figures; the probes read those fields when
 * called, so a change shows at the next call. CPU usage needs one step more, since it moves only
 * when a sample is taken. Two tests leave this scheme: one reads a real volume, and the last runs
 * the system probes with the sampler thread.
 */
#include "cmd/server/servermetrics/servermetrics.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "old/storage/modules/operationmode/gatekeeper.hpp"
#include "utils/filesystemutils/test_directory.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::cmd::server::servermetrics {
namespace {

using namespace std::chrono_literals;
using metrics::Status;
using utils::httputils::testing::CapturedLogs;
using utils::httputils::testing::Field;

// A clock and probes that the test moves by hand; the sampler task stays off.
struct Fake {
  Clock::time_point now = Clock::time_point{} + 1000h;
  Result<int64_t> cpuTime = int64_t{10'000'000'000};  // ten seconds used before the manager exists
  Result<int64_t> memory = int64_t{123456789};
  Result<int64_t> space = int64_t{5} << 30;
  int64_t cpus = 8;
  std::string spacePath;

  // The lambdas keep a pointer to this Fake, so it must stay in place and outlive the managers
  // built from it; as a fixture member it outlives a test's local managers.
  Probes Make() {
    return Probes{
        .processTime = [this] { return cpuTime; },
        .processMemory = [this] { return memory; },
        .availableSpace =
            [this](const std::string& path) {
              spacePath = path;
              return space;
            },
        .cpuCount = [this] { return cpus; },
        .now = [this] { return now; },
        .startSampler = false,
    };
  }
  // Moves the wall clock by wall and the CPU time by cpu, then samples.
  void Step(Manager& m, Clock::duration wall, std::chrono::nanoseconds cpu) {
    now += wall;
    // Reads the old value, so a test that put an error in cpuTime must store a number again before
    // it calls Step.
    cpuTime = *cpuTime + cpu.count();
    m.UpdateProcessCPUUsage();
  }
};

class ServerMetrics : public ::testing::Test {
 protected:
  CapturedLogs logs;
  old::storage::modules::operationmode::Gatekeeper gatekeeper;
  old::storage::storagemetrics::Manager store{"/data", gatekeeper};
  Fake fake;
};

TEST_F(ServerMetrics, CPUUsageIsMeasuredFromTheManagersStart) {
  Manager m("/data", store, fake.Make());
  EXPECT_EQ(m.ProcessCPUUsage().value, 0);  // nothing sampled yet
  // The ten seconds of CPU time used before the manager was made do not count.
  fake.Step(m, 1s, 500ms);
  EXPECT_DOUBLE_EQ(m.ProcessCPUUsage().value, 0.5);
  EXPECT_EQ(m.ProcessCPUUsage().status, Status::kOk);
  fake.Step(m, 2s, 3s);
  // 3 s of CPU time over 2 s of wall time: the previous sample became the baseline, and the figure
  // counts cores, so it may exceed 1.
  EXPECT_DOUBLE_EQ(m.ProcessCPUUsage().value, 1.5);
}

TEST_F(ServerMetrics, CPUUsageAboveThreeQuartersOfACoreIsDegraded) {
  struct Case {
    std::chrono::nanoseconds cpu;
    double want;
    Status status;
  };
  // The limit itself is still ok because the comparison is strict: 750,000,001 ns over one second
  // is the first whole nanosecond count that degrades.
  const Case cases[] = {
      {0ns, 0, Status::kOk},
      {750ms, 0.75, Status::kOk},
      {750'000'001ns, 0.750000001, Status::kDegraded},
      {800ms, 0.8, Status::kDegraded},
      {4s, 4, Status::kDegraded},
  };
  for (const Case& c : cases) {
    // A new manager takes a new baseline, so the CPU time that earlier cases left in the Fake
    // cancels out.
    Manager m("/data", store, fake.Make());
    fake.Step(m, 1s, c.cpu);
    auto usage = m.ProcessCPUUsage();
    EXPECT_DOUBLE_EQ(usage.value, c.want) << c.cpu.count();
    EXPECT_EQ(usage.status, c.status) << c.cpu.count();
  }
}

TEST_F(ServerMetrics, AFailedSampleReportsZeroAndStartsOver) {
  Manager m("/data", store, fake.Make());
  fake.Step(m, 1s, 900ms);
  EXPECT_EQ(m.ProcessCPUUsage().status, Status::kDegraded);

  Result<int64_t> saved = fake.cpuTime;
  fake.cpuTime = Unexpected(Error::New("no clock"));
  fake.now += 1s;
  m.UpdateProcessCPUUsage();
  EXPECT_EQ(m.ProcessCPUUsage().value, 0);
  EXPECT_EQ(m.ProcessCPUUsage().status, Status::kOk);
  auto records = logs.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(Field(records.back(), "msg"), "failed to get process CPU usage");
  EXPECT_EQ(Field(records.back(), "level"), "ERROR");
  EXPECT_EQ(Field(records.back(), "error"), "no clock");

  // The first good sample after the failure is a new baseline, not the CPU time of the whole gap
  // (or of the whole run) over one second.
  fake.cpuTime = *saved + 5'000'000'000;
  // Measured against the old baseline this would be 5 s over 2 s, or 2.5 cores; with the baseline
  // dropped, the sample gives 0 and only stores 15.9 s as the new start.
  fake.Step(m, 1s, 0ns);
  EXPECT_EQ(m.ProcessCPUUsage().value, 0);
  fake.Step(m, 1s, 250ms);
  EXPECT_DOUBLE_EQ(m.ProcessCPUUsage().value, 0.25);
}

TEST_F(ServerMetrics, AFailedProbeAtTheStartLeavesNoBaseline) {
  fake.cpuTime = Unexpected(Error::New("no clock"));
  Manager m("/data", store, fake.Make());
  EXPECT_EQ(Field(logs.Records().at(0), "msg"), "failed to get process CPU usage");
  fake.cpuTime = int64_t{10'000'000'000};
  // Without the branch for a missing baseline, the ten seconds would be counted from zero over one
  // second, as 10 cores.
  fake.Step(m, 1s, 0ns);
  EXPECT_EQ(m.ProcessCPUUsage().value, 0);
  fake.Step(m, 1s, 100ms);
  EXPECT_DOUBLE_EQ(m.ProcessCPUUsage().value, 0.1);
}

TEST_F(ServerMetrics, NoTimeBetweenSamplesKeepsTheLastFigure) {
  Manager m("/data", store, fake.Make());
  fake.Step(m, 0s, 0ns);  // 0/0 would be NaN
  EXPECT_EQ(m.ProcessCPUUsage().value, 0);
  fake.Step(m, 1s, 400ms);
  fake.Step(m, 0s, 100ms);  // x/0 would be infinite
  EXPECT_DOUBLE_EQ(m.ProcessCPUUsage().value, 0.4);
  EXPECT_FALSE(std::isnan(m.ProcessCPUUsage().value));
  // The skipped sample's CPU time is counted with the next one.
  fake.Step(m, 1s, 100ms);
  // 100 ms carried over plus 100 ms new, over one second: the skipped sample left the baseline in
  // place.
  EXPECT_DOUBLE_EQ(m.ProcessCPUUsage().value, 0.2);
}

TEST_F(ServerMetrics, DiskSpaceBelowOneGibibyteIsDegradedAndUnreadableIsAnError) {
  struct Case {
    Result<int64_t> space;
    int64_t want;
    Status status;
  };
  // Zero free bytes and an unreadable volume both give the value 0; the status alone tells them
  // apart.
  const Case cases[] = {
      {int64_t{1} << 30, int64_t{1} << 30, Status::kOk},
      {(int64_t{1} << 30) - 1, (int64_t{1} << 30) - 1, Status::kDegraded},
      {int64_t{0}, 0, Status::kDegraded},
      {INT64_MAX, INT64_MAX, Status::kOk},
      {Unexpected(Error::New("statvfs /data: no such file or directory")), 0, Status::kError},
  };
  for (const Case& c : cases) {
    fake.space = c.space;
    Manager m("/data/dir", store, fake.Make());
    auto disk = m.SystemDiskRemaining();
    EXPECT_EQ(disk.value, c.want);
    EXPECT_EQ(disk.status, c.status);
    EXPECT_EQ(fake.spacePath, "/data/dir");
  }
  auto records = logs.Records();
  // One record for five cases: only the failed read logs, and each case reads the space once.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Field(records[0], "msg"), "failed to get available disk space");
  EXPECT_EQ(Field(records[0], "error"), "statvfs /data: no such file or directory");
}

TEST_F(ServerMetrics, DiskSpaceOfARealVolume) {
  utils::filesystemutils::TestDirectory dir;
  Probes probes = fake.Make();
  probes.availableSpace = SystemProbes().availableSpace;
  Manager present(dir.Path(), store, probes);
  EXPECT_GT(present.SystemDiskRemaining().value, 0);
  Manager missing(dir / "no/such/dir", store, probes);
  EXPECT_EQ(missing.SystemDiskRemaining().value, 0);
  EXPECT_EQ(missing.SystemDiskRemaining().status, Status::kError);
}

TEST_F(ServerMetrics, CountUptimeMemoryAndStore) {
  Manager m("/data", store, fake.Make());
  fake.cpus = 2;  // known at the start only
  fake.now += 90s + 250ms;
  EXPECT_EQ(m.CPUCount().value, 8);
  EXPECT_EQ(m.ProcessUptime().value, 90s + 250ms);
  EXPECT_EQ(m.ProcessMemorySys().value, 123456789);
  EXPECT_EQ(&m.Store(), &store);

  fake.memory = Unexpected(Error::New("gone"));
  EXPECT_EQ(m.ProcessMemorySys().value, 0);
  // Unlike the disk figure, an unreadable memory figure keeps the ok status.
  EXPECT_EQ(m.ProcessMemorySys().status, Status::kOk);
}

TEST_F(ServerMetrics, TheSamplerOfTheSystemProbesStopsWithTheManager) {
  // Nothing to wait for: the sampler sleeps its first second and must wake up to stop.
  auto m = NewManager("/", store);
  EXPECT_EQ(m->ProcessCPUUsage().value, 0);
  EXPECT_GE(m->CPUCount().value, 1);
  EXPECT_GT(m->ProcessMemorySys().value, 0);
  // Destroying the jthread requests a stop and joins, so a sampler that ignored the request would
  // hang the test here.
  m.reset();
}

}  // namespace
}  // namespace korvala::cmd::server::servermetrics
