// The backup answer of a real store, byte for byte: each line exactly what encoding the store's
// backup items gives, schemas first, events across many events files.
#include <gtest/gtest.h>

#include "http/recorder.hpp"
#include "old/serializationutils/ndjson/ndjson.hpp"
#include "old/server/api/backup/backup.hpp"
#include "old/storage/store_testing.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace korvala::old::server::api::backup {
namespace {

using namespace std::chrono_literals;
using storage::testing::MakeCandidate;

// Builds the expected answer by the slow path: each item is taken from the queue and encoded
// singly, without the handler. An item that can't be encoded ends the text with a note, so the
// comparison fails with the reason in view.
std::string Reference(storage::Store& store) {
  Context ctx = Context::WithTimeout(Context::Background(), 30s);
  auto items = store.BackupEverything(ctx);
  std::string out;
  storage::BackupItem item;
  while (items.Receive(ctx, item) == ChannelStatus::kOk) {
    auto line = newResponseBodyLine(std::move(item));
    if (!line) return out + "error: " + line.error().Message();
    out += *serializationutils::ndjson::MarshalItem(*line);
  }
  return out;
}

TEST(BackupBytes, TheAnswerIsWhatEncodingTheBackupItemsGives) {
  utils::filesystemutils::TestDirectory dir;
  auto store = storage::testing::Open(dir.Path());
  ASSERT_TRUE(store) << store.error().Message();
  // An Error that is set counts as true, so ASSERT_FALSE means that the registration worked.
  ASSERT_FALSE((*store)->RegisterEventSchema(*event::NewType("io.korvala.test.schemed"),
                                             R"({"type":"object","properties":{"z":{},"a":{"type":"number"}}})"));
  for (int batch = 0; batch < 8; ++batch) {
    std::vector<event::Candidate> candidates;
    for (int i = 0; i < 100; ++i) {
      // The values are ones that a second encoding could change: an escaped quote, a letter
      // outside ASCII, a control character, -0 and 1e21. The 400 letters of padding bring the 800
      // events to more than 320000 bytes.
      std::string data = R"({"n":)" + std::to_string(batch * 100 + i) + R"(,"s":"\"é\u0001","x":-0,"y":1e21,"pad":")" +
                         std::string(400, 'p') + R"("})";
      candidates.push_back(MakeCandidate("/backup/" + std::to_string(i % 5), data));
    }
    ASSERT_TRUE((*store)->WriteEvents(std::move(candidates), {}));
  }
  // Taken before the request and with no write in between, so both backups see the same events.
  std::string want = Reference(**store);
  // One schema and 8 times 100 events make 801 lines. Without this count, two equally short
  // answers would pass as equal.
  ASSERT_EQ(std::count(want.begin(), want.end(), '\n'), 801);
  ASSERT_TRUE(want.starts_with(R"({"type":"schema","payload":{"eventType":"io.korvala.test.schemed",)")) << want.substr(0, 200);

  http::ResponseRecorder w;
  auto r = http::NewRequest("POST", "/api/v1/backup");
  NewEndpoint(**store)->Handler()(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/x-ndjson");
  // Compared as a bool so that a failure prints the first 600 bytes of each side instead of both
  // whole texts.
  EXPECT_TRUE(w.body == want) << w.body.substr(0, 600) << "\n--- want ---\n" << want.substr(0, 600);
  EXPECT_EQ(w.flushes, 0);  // a backup leaves in full buffers
  // And writers come back once it is done.
  EXPECT_TRUE((*store)->WriteEvents({MakeCandidate("/after")}, {}));
}

}  // namespace
}  // namespace korvala::old::server::api::backup
