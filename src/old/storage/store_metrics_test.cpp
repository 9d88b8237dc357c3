#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "old/storage/filesystem_store.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage {
namespace {

using metrics::Status;
using testing::MakeCandidate;
using utils::filesystemutils::TestDirectory;

TEST(StoreSizes, FollowWhatTheStoreWrites) {
  TestDirectory dir;
  auto store = testing::Open(dir.Path());
  ASSERT_TRUE(store);
  auto& metrics = (*store)->MetricsManager();
  auto journal = metrics.SizeJournal();
  EXPECT_EQ(journal.value, 0u) << "a new store has journalled nothing";
  EXPECT_EQ(journal.status, Status::kOk);
  EXPECT_EQ(metrics.SizeData().value, 0u);
  EXPECT_EQ(metrics.SizeData().status, Status::kOk);

  ASSERT_TRUE((*store)->WriteEvents({MakeCandidate("/a", R"({"title":"a book"})")}, {}));
  ASSERT_FALSE((*store)->RegisterEventSchema(testing::Type("io.korvala.test.other"), R"({"type":"object"})"));
  const uint64_t data = metrics.SizeData().value;
  const uint64_t index = metrics.SizeIndex().value;
  const uint64_t schemas = metrics.SizeSchemas().value;
  // The checkpointer makes the log's second file when it first starts the log anew, at any moment:
  // the sizes are taken between two equal readings of the log's.
  uint64_t journalled = 0;
  uint64_t total = 0;
  uint64_t logged = 0;  // the write-ahead log's files, grown ahead of their records
  for (int tries = 0; tries < 20; ++tries) {
    journalled = metrics.SizeJournal().value;
    total = metrics.SizeTotal().value;
    logged = 0;
    for (const std::string& name : dir.Names()) {
      if (name.ends_with(".kvwl")) logged += dir.Get(name).size();
    }
    if (metrics.SizeJournal().value == journalled) break;
  }
  EXPECT_EQ(data, dir.Get("events/0.kvla").size());
  EXPECT_GT(index, 0u);
  EXPECT_EQ(schemas, std::string(R"({"type":"object"})").size());
  EXPECT_GT(journalled, 0u);
  EXPECT_EQ(journalled, logged);
  EXPECT_EQ(total, data + index + schemas + journalled);
}

// Files come and go below a busy store (temporary files of atomic replacements): the walks skip
// them instead of reporting an error now and then.
TEST(StoreSizes, ABusyStoreNeverReportsAnError) {
  TestDirectory dir;
  auto store = testing::Open(dir.Path());
  ASSERT_TRUE(store);
  auto& metrics = (*store)->MetricsManager();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) {
      std::string n = std::to_string(i);
      (void)(*store)->WriteEvents({MakeCandidate("/books/" + n, "{}", "io.korvala.t" + n + ".added")}, {});
    }
    done = true;
  });
  int walks = 0;
  std::vector<std::string> failures;
  while (!done || walks < 3) {
    for (auto [name, size] : {std::pair{"data", metrics.SizeData()}, std::pair{"index", metrics.SizeIndex()},
                              std::pair{"journal", metrics.SizeJournal()}, std::pair{"total", metrics.SizeTotal()}}) {
      if (size.status != Status::kOk) failures.push_back(name);
    }
    ++walks;
  }
  writer.join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << " in " << walks << " walks";
  EXPECT_EQ(metrics.EventCount().value, 60);
}

}  // namespace
}  // namespace korvala::old::storage
