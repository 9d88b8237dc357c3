/*
 * Sends requests straight to the router that getMux builds, with an old store in a test directory
 * and a core store on in-memory files behind it. One lambda posts the same event each time, so the
 * cases differ only in token, method and whether the shutdown signal is raised. They run in order
 * on the same stores, and the final file count depends on everything that came before.
 */
#include <gtest/gtest.h>

#include "cmd/server/commands/run/mux.hpp"
#include "http/recorder.hpp"
#include "old/storage/filesystem_store.hpp"
#include "persistence/filesystemstore/memory_fs.hpp"
#include "persistence/filesystemstore/store.hpp"
#include "utils/filesystemutils/test_directory.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::cmd::server::commands::run {
namespace {

namespace fss = persistence::filesystemstore;

// The second-generation write route sits behind the chain of the API: authorisation, no-cache,
// shutdown gate.
TEST(MuxV2, WriteRouteBehindTheAPIChain) {
  utils::httputils::testing::CapturedLogs logs;
  utils::filesystemutils::TestDirectory dir;
  auto oldStore = old::storage::NewStore(Context::Background(), old::storage::Configuration{dir.Path()});
  ASSERT_TRUE(oldStore);
  // The test keeps its own share of the files, because the file system built on them moves into
  // the store and is out of reach afterwards.
  auto files = std::make_shared<fss::testing::MemoryFiles>();
  auto persistence = fss::NewStore(std::make_unique<fss::testing::MemoryFS>(files));
  ASSERT_TRUE(persistence);
  auto coreStore = core::NewStore(std::move(*persistence), core::OperationMode(core::kOperationModeReadWrite),
                                  Context::Background());
  Context signal = Context::WithCancel(Context::Background());
  MuxOptions o;
  o.signal = signal;
  o.apiToken = "token";
  o.store = oldStore->get();
  o.coreStore = coreStore.get();
  auto mux = getMux(o);
  ASSERT_TRUE(mux) << mux.error().Message();

  auto post = [&](bool token, std::string method = "POST") {
    http::ResponseRecorder w;
    auto r = http::NewRequest(method, "/api/v2/write-events",
                              R"({"events":[{"source":"urn:x","subject":"/a","type":"io.a.b","data":{}}]})");
    if (token) r.header.Set("Authorization", "Bearer token");
    (*mux)->router.Serve(w, r);
    return w;
  };
  EXPECT_EQ(post(false).status, 401);
  auto ok = post(true);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.sentHeader.Get("Cache-Control"), "no-store, no-cache, must-revalidate, proxy-revalidate");
  EXPECT_EQ(post(true, "GET").status, 405);
  // Not part of the published document.
  for (const auto& [path, entry] : (*mux)->openAPIPaths) EXPECT_EQ(path.find("v2"), std::string::npos);
  // Cancelling comes after the other cases: from here on even a POST with the right token must be
  // turned away with 503.
  signal.Cancel();
  auto closed = post(true);
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.body, "server is shutting down\n");
  // Of the four requests only the accepted POST may leave a file; the 401, 405 and 503 answers
  // must have written nothing.
  EXPECT_EQ(files->files.size(), 1u);
}

}  // namespace
}  // namespace korvala::cmd::server::commands::run
