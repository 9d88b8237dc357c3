/*
 * Tests the multiplexer in-process: requests go straight into the router and a recorder keeps the
 * answer, so no listener is opened. The MuxTest fixture holds a real store in a temporary
 * directory and a cancellable signal; Make builds a multiplexer on them and Do sends it one
 * request. Route tables check statuses with and without the UI, the token and the shutdown signal,
 * and further tests compare the OpenAPI document with the registered endpoints. The rest covers
 * the profiling routes, their text formats and registerEndpoints on its own.
 */
#include "cmd/server/commands/run/mux.hpp"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "aiadapter/openai/openai.hpp"
#include "cmd/server/commands/run/profiling.hpp"
#include "cmd/server/ui/settings.hpp"
#include "http/recorder.hpp"
#include "old/jsonutil/jsonschema.hpp"
#include "old/storage/filesystem_store.hpp"
#include "utils/filesystemutils/test_directory.hpp"
#include "utils/httputils/test_logs.hpp"

namespace korvala::cmd::server::commands::run {
namespace {

// Each test gets a fresh fixture, so a signal cancelled in one test or ids drawn from its
// multiplexer do not reach the next.
class MuxTest : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so the tests may use the store
  // without checking it.
  void SetUp() override {
    auto opened = old::storage::NewStore(Context::Background(), old::storage::Configuration{dir.Path()});
    ASSERT_TRUE(opened) << opened.error().Message();
    store = std::move(*opened);
  }

  // Leaves serverMetrics and coreStore unset, so a multiplexer made here has neither the health
  // route nor "/api/v2/write-events". On failure it records the error and returns null.
  std::unique_ptr<Mux> Make(bool withUI, bool ai = false) {
    MuxOptions o;
    o.signal = signal;
    o.apiToken = "token";
    o.store = store.get();
    o.withUI = withUI;
    // The fixture keeps ownership of the adapter; the options carry a bare pointer, which must
    // stay valid while the multiplexer is in use.
    o.aiAdapter = ai ? adapter.get() : nullptr;
    auto mux = getMux(o);
    EXPECT_TRUE(mux) << mux.error().Message();
    return mux ? std::move(*mux) : nullptr;
  }

  // Sends the token unless told otherwise, so a call that expects 401 has to pass false. The
  // request has no body, which is why routes that need one answer 400.
  http::ResponseRecorder Do(const Mux& mux, std::string_view method, std::string_view target, bool token = true) {
    http::ResponseRecorder w;
    auto r = http::NewRequest(method, target);
    if (token) r.header.Set("Authorization", "Bearer token");
    mux.router.Serve(w, r);
    return w;
  }

  utils::httputils::testing::CapturedLogs logs;  // keeps the refusals' records out of the test output
  // Declared before the store on purpose: members are destroyed in reverse order, so the store is
  // gone before its directory.
  utils::filesystemutils::TestDirectory dir;
  std::unique_ptr<old::storage::FileSystemStore> store;
  // Never called by these tests; it would reach only a closed loopback port.
  std::unique_ptr<aiadapter::openai::Adapter> adapter =
      std::move(*aiadapter::openai::New({"t", "http://127.0.0.1:9/v1/chat/completions"}, "openai-gpt-4o"));
  // Make copies this context into the options, and the copy shares its cancellation: cancelling
  // here closes the gate of a multiplexer already built.
  Context signal = Context::WithCancel(Context::Background());
};

// One row of a status table: the request, whether it carries the token, and the status it must
// get.
struct Route {
  const char* method;
  const char* target;
  bool token;
  int status;
};

// Takes the sender as a function because Do is protected in the fixture: the test bodies, which
// derive from it, can wrap it in a lambda, while this free function cannot call it.
void Expect(MuxTest* t, const Mux& mux, const std::vector<Route>& routes,
            std::function<http::ResponseRecorder(const Mux&, std::string_view, std::string_view, bool)> call) {
  (void)t;
  for (const auto& r : routes) {
    auto w = call(mux, r.method, r.target, r.token);
    // Does not stop at a mismatch, so one run reports every wrong row; the message names the route
    // and the token.
    EXPECT_EQ(w.status, r.status) << r.method << " " << r.target << (r.token ? " with token" : " without token");
  }
}

// The table also pins what the router does by itself: a GET route answers HEAD, a known path with
// the wrong method gives 405, and an unclean path such as "/api/v1//ping" is redirected with 301.
// With the UI off nothing takes "/", so it gives 404.
TEST_F(MuxTest, RoutesWithoutTheUI) {
  auto mux = Make(false);
  auto call = [this](const Mux& m, std::string_view method, std::string_view target, bool token) {
    return Do(m, method, target, token);
  };
  Expect(this, *mux,
         {
             {"GET", "/api/v1/ping", false, 200},
             {"HEAD", "/api/v1/ping", false, 200},
             {"POST", "/api/v1/ping", false, 405},
             {"POST", "/api/v1/verify-api-token", false, 401},
             {"POST", "/api/v1/verify-api-token", true, 200},
             {"GET", "/api/v1/verify-api-token", true, 405},
             {"POST", "/api/v1/put-into-read-only-mode", false, 401},
             {"GET", "/", true, 404},
             {"GET", "/api/v1/ui-settings", true, 404},
             {"GET", "/api/v1/nonexistent", true, 404},
             {"GET", "/api/v1//ping", false, 301},
             {"GET", "/api/v1/./ping", false, 301},
             {"GET", "/debug/cmdline", false, 401},
             {"GET", "/debug/cmdline", true, 200},
             {"GET", "/debug/", true, 200},
             {"GET", "/debug/nonexistent", true, 404},
             {"GET", "/debug/mutex", true, 200},
             {"GET", "/debug/block", true, 200},
             {"GET", "/debug/trace", true, 501},
             {"GET", "/debug/tasks", true, 200},
             {"GET", "/.well-known/openapi", false, 200},
             {"HEAD", "/.well-known/openapi", false, 200},
             {"POST", "/.well-known/openapi", false, 405},
             {"GET", "/api/v1/diagnostics", false, 401},
             {"GET", "/api/v1/diagnostics", true, 200},
         },
         call);
  // A 405 has to name the methods the path does take, here POST.
  auto allow = Do(*mux, "GET", "/api/v1/verify-api-token");
  EXPECT_NE(allow.sentHeader.Get("Allow").find("POST"), std::string::npos);
}

// The catch-all GET routes change some answers: a GET on a POST endpoint gives 404 here, where the
// table without the UI expects 405. The pages need no token, while the endpoints added for the UI
// do.
TEST_F(MuxTest, RoutesWithTheUI) {
  auto mux = Make(true);
  auto call = [this](const Mux& m, std::string_view method, std::string_view target, bool token) {
    return Do(m, method, target, token);
  };
  Expect(this, *mux,
         {
             {"GET", "/", false, 200},
             {"GET", "/settings", false, 200},
             {"GET", "/index.css", false, 200},
             {"GET", "/api/v1/nonexistent", false, 404},
             {"GET", "/api/v1/verify-api-token", true, 404},  // "GET /api/" takes it, not the UI
             {"GET", "/api/v1/ui-settings", false, 401},
             {"GET", "/api/v1/ui-settings", true, 200},
             {"POST", "/api/v1/format-ostrel-query", false, 401},
             {"POST", "/api/v1/format-ostrel-query", true, 400},  // no body
             // Without an AI model only GET patterns ("GET /api/", "GET /") take this path: 405.
             {"POST", "/api/v1/generate-ostrel-query", true, 405},
         },
         call);
  // Compares the whole body, so a further field in the settings would fail here too.
  auto settings = Do(*mux, "GET", "/api/v1/ui-settings");
  EXPECT_EQ(settings.body, R"({"isOstrelAiEnabled":false})");
  auto page = Do(*mux, "GET", "/settings", false);
  EXPECT_NE(page.body.find("<korvala-app>"), std::string::npos);
  // The 24 hours getMux passes to the cache middleware: 24 * 3600 = 86400 seconds.
  EXPECT_EQ(page.sentHeader.Get("Cache-Control"), "max-age=86400");
  EXPECT_EQ(page.sentHeader.Get("Content-Security-Policy"), ui::kContentSecurityPolicy);
  // The API's answers are not pages and carry no page policy.
  EXPECT_EQ(settings.sentHeader.Get("Content-Security-Policy"), "");
  auto notFound = Do(*mux, "GET", "/api/v1/nonexistent", false);
  EXPECT_EQ(notFound.body, "404 page not found\n");

  // A second multiplexer on the same store; the adapter's presence alone turns the flag to true
  // and gives the generate route a handler.
  auto withAI = Make(true, true);
  EXPECT_EQ(Do(*withAI, "GET", "/api/v1/ui-settings").body, R"({"isOstrelAiEnabled":true})");
  EXPECT_EQ(Do(*withAI, "POST", "/api/v1/generate-ostrel-query", false).status, 401);
  EXPECT_EQ(Do(*withAI, "POST", "/api/v1/generate-ostrel-query").status, 400);  // no body
  // An AI model without the UI registers nothing.
  EXPECT_EQ(Do(*Make(false, true), "POST", "/api/v1/generate-ostrel-query").status, 404);
  EXPECT_EQ(Do(*Make(false, true), "POST", "/api/v1/format-ostrel-query").status, 404);
}

// Shows which routes lie behind the shutdown gate: the API and the OpenAPI document turn to 503,
// while the UI and the profiles still answer 200.
TEST_F(MuxTest, AfterTheSignalTheAPIIsClosedButTheUIAndProfilesAnswer) {
  auto mux = Make(true);
  // Cancelled after the build, so the test proves that the gate looks at the signal for each
  // request and not once at construction.
  signal.Cancel();
  auto call = [this](const Mux& m, std::string_view method, std::string_view target, bool token) {
    return Do(m, method, target, token);
  };
  Expect(this, *mux,
         {
             {"GET", "/api/v1/ping", false, 503},
             {"POST", "/api/v1/verify-api-token", false, 401},  // the token is checked first
             {"POST", "/api/v1/verify-api-token", true, 503},
             {"GET", "/", false, 200},
             {"GET", "/debug/cmdline", true, 200},
             {"GET", "/.well-known/openapi", false, 503},
         },
         call);
}

// Ping and token verification draw from one counter. The refused request between them ends at the
// token check, before its handler runs, so the next id is 1 and not 2.
TEST_F(MuxTest, PingIdsCountFromZeroAndRefusalsDrawNone) {
  auto mux = Make(false);
  // Reads the id without checks, so it fits only answers whose body is a JSON object with a string
  // "id".
  auto id = [](const http::ResponseRecorder& w) { return json::Parse(w.body)->Find("id")->AsString(); };
  EXPECT_EQ(id(Do(*mux, "GET", "/api/v1/ping", false)), "0");
  EXPECT_EQ(Do(*mux, "POST", "/api/v1/verify-api-token", false).status, 401);
  EXPECT_EQ(id(Do(*mux, "POST", "/api/v1/verify-api-token")), "1");
  EXPECT_EQ(id(Do(*mux, "GET", "/api/v1/ping", false)), "2");
}

// Compiles a schema of the document with the validator the endpoints check their bodies with.
void ExpectCompiles(const openapi::Schema& schema, const std::string& where) {
  auto text = json::Encode(schema.ToJSONValue());
  // An ASSERT leaves only this helper, so the caller goes on to check its other schemas.
  ASSERT_TRUE(text) << where;
  auto compiled = old::jsonutil::CompileJSONSchema("schema", *text);
  EXPECT_TRUE(compiled) << where << ": " << (compiled ? "" : compiled.error().Message());
}

// The document lists exactly the endpoints the multiplexer registered, each under its method. The
// expectation is drawn from the registered endpoints, so it holds as endpoints are added, and then
// checked against the endpoints there are now.
TEST_F(MuxTest, TheOpenAPIDocumentListsTheRegisteredEndpoints) {
  // Runs with an adapter both times; without the UI the adapter must add nothing to the document.
  for (bool withUI : {false, true}) {
    SCOPED_TRACE(withUI ? "with the UI" : "without the UI");
    auto mux = Make(withUI, true);
    auto w = Do(*mux, "GET", "/.well-known/openapi", false);
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/yaml");
    EXPECT_EQ(w.sentHeader.Get("Cache-Control"), "no-store, no-cache, must-revalidate, proxy-revalidate");
    YAML::Node doc = YAML::Load(w.body);

    // Path to method, built from the endpoints the multiplexer owns; the same shape is read back
    // from the document below and the two maps are compared.
    std::map<std::string, std::string> registered;
    for (const auto& e : mux->endpoints) {
      // Files anything but GET as "post", which fits because GET and POST are the two methods
      // registerEndpoints documents.
      std::string method = e->Method() == "GET" ? "get" : "post";
      registered[e->Path()] = method;
      openapi::Operation op = e->OpenAPIOperation();
      if (op.RequestBody_ && op.RequestBody_->Content_.ApplicationJSON) {
        ExpectCompiles(op.RequestBody_->Content_.ApplicationJSON->Schema_, e->Path() + " request body");
      }
      for (const auto& [status, response] : op.Responses) {
        if (response.Content_.ApplicationJSON) {
          ExpectCompiles(response.Content_.ApplicationJSON->Schema_, e->Path() + " " + status);
        }
      }
    }
    std::map<std::string, std::string> listed;
    for (const auto& entry : doc["paths"]) {
      // Exactly one method per path; the check also guards the begin() below against an empty
      // entry.
      ASSERT_EQ(entry.second.size(), 1u) << entry.first.as<std::string>();
      std::string method = entry.second.begin()->first.as<std::string>();
      listed[entry.first.as<std::string>()] = method;
      // Ping is documented with an empty security list, as it needs no token. Every other path
      // must have one requirement, BearerAuth with an empty list of scopes.
      const YAML::Node& security = entry.second[method]["security"];
      if (entry.first.as<std::string>() == "/ping") {
        EXPECT_EQ(security.size(), 0u);
      } else {
        ASSERT_EQ(security.size(), 1u) << entry.first.as<std::string>();
        EXPECT_EQ(security[0]["BearerAuth"].size(), 0u);
      }
    }
    // Comparing whole maps catches both an endpoint the document omits and a path nobody
    // registered.
    EXPECT_EQ(listed, registered);

    // Guards against an endpoint lost from the registration: it would be missing on both sides,
    // and the comparison above would still hold. Health is not in the list, since Make passes no
    // server metrics.
    for (auto [path, method] : std::vector<std::pair<std::string, std::string>>{
             {"/ping", "get"},
             {"/verify-api-token", "post"},
             {"/put-into-read-only-mode", "post"},
             {"/diagnostics", "get"},
             {"/write-events", "post"},
             {"/read-events", "post"},
             {"/observe-events", "post"},
             {"/read-subjects", "post"},
             {"/read-event-types", "post"},
             {"/register-event-schema", "post"},
             {"/audit-history", "post"},
             {"/backup", "post"},
             {"/restore", "post"},
             {"/verify-store", "post"},
             {"/run-ostrel-query", "post"},
         }) {
      // A missing path yields an empty string and fails the comparison. The lookup inserts that
      // entry, which is harmless only because the maps were compared before.
      EXPECT_EQ(listed[path], method) << path;
    }
    EXPECT_EQ(listed.contains("/ui-settings"), withUI);
  }
}

// Builds its own options because Make leaves the metrics out, and without them the health route
// does not exist.
TEST_F(MuxTest, HealthStandsBehindTheTokenAndTheShutdownGate) {
  servermetrics::Probes probes = servermetrics::SystemProbes();
  probes.startSampler = false;
  // Declared before the multiplexer, whose health endpoint is built on it, so it is destroyed
  // after it.
  servermetrics::Manager metrics(dir.Path(), store->MetricsManager(), probes);
  MuxOptions o;
  o.signal = signal;
  o.apiToken = "token";
  o.store = store.get();
  o.serverMetrics = &metrics;
  auto mux = getMux(o);
  ASSERT_TRUE(mux) << mux.error().Message();
  EXPECT_TRUE((*mux)->openAPIPaths.at("/health").Get.has_value());
  EXPECT_EQ(Do(**mux, "GET", "/api/v1/health", false).status, 401);
  auto w = Do(**mux, "GET", "/api/v1/health");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/health+json");
  EXPECT_EQ(w.sentHeader.Get("Cache-Control"), "no-store, no-cache, must-revalidate, proxy-revalidate");
  EXPECT_EQ(Do(**mux, "GET", "/api/v1/health?format=openmetrics").status, 200);
  signal.Cancel();
  EXPECT_EQ(Do(**mux, "GET", "/api/v1/health").status, 503);
}

// The handler must block for the requested second. Only a lower bound is checked, so a slow
// machine cannot fail the test, and the steady clock keeps changes of the system time out of the
// measurement.
TEST_F(MuxTest, TheCPUProfileMeasuresForTheAskedDuration) {
  auto mux = Make(false);
  auto started = std::chrono::steady_clock::now();
  auto w = Do(*mux, "GET", "/debug/profile?seconds=1");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.body.starts_with("cpu time per thread over 1 s\n")) << w.body;
}

// Causes the same contention with the mode off and on, so that the mode alone explains the
// difference between the profiles.
TEST_F(MuxTest, TheLockAndBlockingProfilesFillOnlyInDevelopmentMode) {
  auto mux = Make(false);
  // Forces one real wait: the holder sets the flag once it owns the mutex and then sleeps 30 ms,
  // and this thread tries the lock only after seeing the flag. Without the flag it might take the
  // mutex first and never wait.
  auto contend = [] {
    std::mutex mu;
    std::atomic<bool> taken{false};
    std::jthread holder([&] {
      std::lock_guard lock(mu);
      taken = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    });
    while (!taken) std::this_thread::yield();
    auto lock = LockProfiled(mu, "mux test lock");
  };
  for (bool on : {false, true}) {
    SetDevelopmentMode(on);
    contend();
    auto mutex = Do(*mux, "GET", "/debug/mutex");
    auto block = Do(*mux, "GET", "/debug/block");
    EXPECT_EQ(mutex.status, 200);
    EXPECT_EQ(block.status, 200);
    EXPECT_EQ(mutex.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
    if (!on) {
      EXPECT_EQ(mutex.body,
                "lock contention profile: nothing is recorded, since development mode is off (start the server with "
                "--development-mode)\n");
      EXPECT_TRUE(block.body.starts_with("blocking profile: nothing is recorded")) << block.body;
      continue;
    }
    EXPECT_TRUE(mutex.body.starts_with("lock contention profile since the start: ")) << mutex.body;
    EXPECT_NE(mutex.body.find("  mux test lock "), std::string::npos) << mutex.body;
    // The site is the place that called LockProfiled, given as a path from the source root. The
    // line number is left out, so edits to this file do not break the test.
    EXPECT_NE(mutex.body.find("  cmd/server/commands/run/mux_test.cpp:"), std::string::npos) << mutex.body;
    EXPECT_TRUE(block.body.starts_with("blocking profile since the start: ")) << block.body;
    // A wait for a lock belongs to the lock profile and must not show up among the blocking waits
    // as well.
    EXPECT_EQ(block.body.find("mux test lock"), std::string::npos) << block.body;
    auto index = Do(*mux, "GET", "/debug/");
    EXPECT_NE(index.body.find("(development mode on)"), std::string::npos) << index.body;
  }
  // The mode belongs to the process and not to the fixture, so it has to be switched off again for
  // the tests that follow.
  SetDevelopmentMode(false);
}

// Feeds fixed figures to the formatter, so the text can be compared exactly. Durations appear in
// milliseconds with three decimals: three waits of 4500 microseconds in total print as 4.500, and
// the longest, 2000, as 2.000.
TEST(Profiles, TheWaitProfileListsEachSiteWithItsFigures) {
  std::vector<WaitSite> sites = {
      {WaitKind::kLock, "journal", "old/storage/modules/journaling/journal.cpp:120", 3,
       std::chrono::microseconds(4500), std::chrono::microseconds(2000)},
      {WaitKind::kLock, "gatekeeper (exclusive)", "old/storage/modules/operationmode/read_write_lock.cpp:35", 1,
       std::chrono::microseconds(250), std::chrono::microseconds(250)},
  };
  std::string text = FormatWaitProfile(WaitKind::kLock, sites, "over 5 s");
  EXPECT_EQ(text,
            "lock contention profile over 5 s: the waits to take a lock another thread held\n\n"
            "     waits      total ms    longest ms  lock                                          site\n"
            "         3         4.500         2.000  journal                                       "
            "old/storage/modules/journaling/journal.cpp:120\n"
            "         1         0.250         0.250  gatekeeper (exclusive)                        "
            "old/storage/modules/operationmode/read_write_lock.cpp:35\n");
}

// Compares the figures before and after a large allocation, since the absolute values depend on
// the process.
TEST_F(MuxTest, TheAllocatorFiguresComeFromTheAllocatorInUse) {
  AllocatorFigures before = ReadAllocatorFigures();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_EQ(before.allocator, kSanitizer);
#endif
  // Held and touched, so that no allocator can leave it out.
  constexpr size_t kHeld = 64 << 20;
  auto held = std::make_unique<char[]>(kHeld);
  std::memset(held.get(), 1, kHeld);
  AllocatorFigures during = ReadAllocatorFigures();
  EXPECT_EQ(during.allocator, before.allocator);
  // Allows 1 MiB of slack for other memory freed between the two readings, so the figure must grow
  // by at least 63 MiB.
  EXPECT_GE(during.inUse, before.inUse + kHeld - (1 << 20)) << "before " << before.inUse << ", during " << during.inUse;
  // The heap includes the bytes in use, so it can never be the smaller figure.
  EXPECT_GE(during.heap, during.inUse);

  // The temporary multiplexer lives until the end of this statement; the recorder is returned by
  // value and stays valid after it.
  auto w = Do(*Make(false), "GET", "/debug/allocs");
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.body.starts_with("allocator: " + std::string(before.allocator) + "\nin use bytes: ")) << w.body;
  auto heap = Do(*Make(false), "GET", "/debug/heap");
  EXPECT_EQ(heap.status, 200);
  EXPECT_FALSE(heap.body.empty());
}

// The default options have no store either, so this also shows that the token is checked before
// the store is touched.
TEST(GetMux, RefusesAnEmptyToken) {
  MuxOptions o;
  auto mux = getMux(o);
  ASSERT_FALSE(mux);
  EXPECT_EQ(mux.error().Message(), "apiToken must not be empty");
}

// An endpoint whose path lacks its leading slash still lands below the prefix.
class Bare final : public endpoint::Endpoint {
 public:
  http::Handler Handler() const override {
    return [](http::ResponseWriter& w, http::Request&) { (void)w.Write("bare"); };
  }
  // Neither GET nor POST, so registerEndpoints has to route the endpoint without filing an
  // operation.
  std::string Method() const override { return "PUT"; }
  openapi::Operation OpenAPIOperation() const override { return {}; }
  std::string Path() const override { return "bare"; }
};

// Follows "bare" through registerEndpoints: it is filed under "/bare" and answers at
// "/api/v1/bare". The empty chain leaves the handler without middleware, so the body arrives as
// written.
TEST(RegisterEndpoints, PrefixesPathsAndFilesOperationsByMethod) {
  http::Router router;
  Bare bare;
  auto paths = registerEndpoints(router, "/api/v1", {{&bare, {}}});
  ASSERT_TRUE(paths);
  ASSERT_TRUE(paths->contains("/bare"));
  EXPECT_FALSE(paths->at("/bare").Get || paths->at("/bare").Post);  // neither GET nor POST
  http::ResponseRecorder w;
  auto r = http::NewRequest("PUT", "/api/v1/bare");
  router.Serve(w, r);
  EXPECT_EQ(w.body, "bare");
  // The router refuses a pattern it already holds, and registerEndpoints must pass that error on
  // instead of returning paths.
  EXPECT_FALSE(registerEndpoints(router, "/api/v1", {{&bare, {}}}));  // the same pattern twice
}

}  // namespace
}  // namespace korvala::cmd::server::commands::run
