// The data files a fixed workload leaves, byte for byte: every path with the SHA-256 of its content
// after a clean shutdown, compared with the manifest recorded from the store as it was before its
// commits went through the write-ahead log. Any change to what the store writes shows here.
// KORVALA_WRITE_MANIFEST=<file> writes the manifest instead of comparing it.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "old/crypto/sha256.hpp"
#include "old/storage/datastructures/btree/btree.hpp"
#include "old/storage/filesystem_store.hpp"
#include "old/storage/store_testing.hpp"
#include "old/transactions/write_through.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::storage {
namespace {

using utils::filesystemutils::TestDirectory;

// Path and digest of every data file; the journal's own files are not data.
std::string Manifest(const std::string& root) {
  std::map<std::string, std::string> files;
  ForEachStoredEntry(root, [&](const std::string& path, const Result<std::string>* bytes) {
    if (bytes == nullptr) {
      files[path + "/"] = "";
    } else if (!(path.starts_with("journal.kvlj") && path.find('/') == std::string::npos)) {
      files[path] = *bytes ? crypto::NewSHA256(**bytes).Hex() : "<unreadable>";
    }
  });
  std::string out;
  for (const auto& [path, digest] : files) out += path + " " + digest + "\n";
  return out;
}

TEST(DataFiles, AFixedWorkloadWritesTheRecordedFiles) {
  TestDirectory dir;
  datastructures::btree::UseCountedNodeNamesForTesting(true);
  struct Off {
    ~Off() { datastructures::btree::UseCountedNodeNamesForTesting(false); }
  } off;
  int64_t tick = 0;
  Hooks hooks;
  hooks.now = [&] {
    ++tick;
    return event::Timestamp::FromUnix(1767225600 + tick / 1000, static_cast<int32_t>(tick % 1000) * 1000000);
  };
  {
    auto store = testing::Open(dir.Path(), hooks);
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_FALSE((*store)->RegisterEventSchema(testing::Type("io.example.typed"),
                                               R"({"type":"object","properties":{"n":{"type":"integer"}}})"));
    const char* types[] = {"io.example.typed", "io.example.lent", "io.example.returned"};
    for (int batch = 0; batch < 60; ++batch) {
      std::vector<event::Candidate> events;
      const int size = batch % 10 == 9 ? 120 : 1 + batch % 4;
      for (int i = 0; i < size; ++i) {
        std::string subject = "/books/" + std::to_string((batch * 7 + i) % 23) + (i % 3 == 0 ? "/copies/1" : "");
        events.push_back(testing::MakeCandidate(subject, R"({"n":)" + std::to_string(batch * 1000 + i) + "}",
                                                types[(batch + i) % 3]));
      }
      auto written = (*store)->WriteEvents(std::move(events), {});
      ASSERT_TRUE(written) << written.error().Message();
    }
  }
  const std::string manifest = Manifest(dir.Path());
  if (const char* out = std::getenv("KORVALA_WRITE_MANIFEST")) {
    std::ofstream(out) << manifest;
    GTEST_SKIP() << "manifest written to " << out;
  }
  std::ifstream recorded(std::string(KORVALA_TESTDATA_DIR) + "/store-manifest.txt");
  ASSERT_TRUE(recorded) << "no recorded manifest";
  std::stringstream expected;
  expected << recorded.rdbuf();
  EXPECT_EQ(manifest, expected.str());
}

}  // namespace
}  // namespace korvala::old::storage
