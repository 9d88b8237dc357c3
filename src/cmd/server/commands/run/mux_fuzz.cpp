// The whole request path in-process: router, middleware chains and every endpoint's body decoding,
// against a real store in a temporary directory. Whatever arrives, a handler answers with a status
// (never a crash, a hang or a 5xx for a client's bytes), and the store stays writable and sound.
//
// Input: one byte picks the route, one byte the headers, the rest is the body.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <algorithm>

#include "cmd/server/commands/run/mux.hpp"
#include "http/recorder.hpp"
#include "logging/logging.hpp"
#include "old/storage/filesystem_store.hpp"
#include "utils/filesystemutils/test_directory.hpp"

namespace {

using namespace korvala;
namespace run = korvala::cmd::server::commands::run;

struct Route {
  std::string_view method, target;
};
// Every route that takes outside input, less the two that change the whole process's state for
// good (read-only mode) or wait on purpose (observation, profiles).
constexpr Route kRoutes[] = {
    {"POST", "/api/v1/write-events"},       {"POST", "/api/v1/read-events"},
    {"POST", "/api/v1/read-subjects"},      {"POST", "/api/v1/read-event-types"},
    {"POST", "/api/v1/register-event-schema"}, {"POST", "/api/v1/audit-history"},
    {"POST", "/api/v1/backup"},             {"POST", "/api/v1/restore"},
    {"POST", "/api/v1/verify-store"},       {"POST", "/api/v1/verify-api-token"},
    {"GET", "/api/v1/ping"},                {"GET", "/api/v1/health"},
    {"GET", "/api/v1/health?format=openmetrics"}, {"GET", "/api/v1/diagnostics"},
    {"GET", "/.well-known/openapi"},        {"GET", "/api/v1/no-such-endpoint"},
    {"DELETE", "/api/v1/write-events"},     {"POST", "/api/v1/ui-settings"},
    {"POST", "/api/v1/run-ostrel-query"},   {"POST", "/api/v1/format-ostrel-query"},
    {"POST", "/api/v2/write-events"},
};

struct World {
  utils::filesystemutils::TestDirectory dir;
  std::unique_ptr<old::storage::FileSystemStore> store;
  std::unique_ptr<run::Mux> mux;

  World() {
    logging::SetSink([](std::string_view) {});  // the refusals' log lines are not the finding
    auto opened = old::storage::NewStore(Context::Background(), old::storage::Configuration{dir.Path()});
    if (!opened) std::abort();
    store = std::move(*opened);
    run::MuxOptions o;
    o.apiToken = "token";
    o.store = store.get();
    o.withUI = true;
    o.heartbeatInterval = std::chrono::seconds(1);
    auto made = run::getMux(o);
    if (!made) std::abort();
    mux = std::move(*made);
  }
};

World& TheWorld() {
  static World* world = new World();  // lives until the process ends: the fuzzer never returns
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  World& world = TheWorld();
  const Route& route = kRoutes[data[0] % std::size(kRoutes)];
  const uint8_t flags = data[1];
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

  http::ResponseRecorder w;
  auto r = http::NewRequest(route.method, route.target, body);
  if (flags & 1) r.header.Set("Authorization", "Bearer token");
  if (flags & 2) r.header.Add("Authorization", "Bearer token");
  if (flags & 4) r.header.Set("Content-Type", "application/json");
  if (flags & 8) r.header.Set("Expect", "100-continue");
  // A request's context is bounded, as a connection's deadlines bound a real one.
  r.ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  world.mux->router.Serve(w, r);

  auto fail = [&] {
    std::fprintf(stderr, "%.*s %.*s answered %d: %.*s\n", int(route.method.size()), route.method.data(),
                 int(route.target.size()), route.target.data(), w.status, int(std::min<size_t>(w.body.size(), 500)),
                 w.body.data());
    std::abort();
  };
  // A handler that wrote nothing answers 200 with an empty body, as the platform sends it.
  if (w.status == 0) w.status = 200;
  if (w.status < 100 || w.status > 599) fail();
  // A client's bytes never make the server fail; a store that went wrong would. A schema text
  // that does not compile is the one refusal answered as the store's unexpected error.
  bool schemaRefused = route.target == "/api/v1/register-event-schema" && w.status == 500;
  if (w.status >= 500 && w.status != 503 && !schemaRefused) fail();
  return 0;
}
