/*
 * Assembles the routes and handlers both listeners share. getMux builds the middleware chains,
 * gathers endpoints with their chains in a table, and puts the routes outside that table straight
 * into the router. registerEndpoints then turns the table into routes and OpenAPI paths, from
 * which the document's own handler is made last. The Mux under construction owns the endpoints and
 * the response counter, so it must outlive the requests it serves. The first error ends the build
 * and discards the Mux.
 */
#include "cmd/server/commands/run/mux.hpp"

#include "cmd/server/api/diagnostics/diagnostics.hpp"
#include "cmd/server/api/formatostrel/formatostrel.hpp"
#include "cmd/server/api/generateostrel/generateostrel.hpp"
#include "cmd/server/api/health/health.hpp"
#include "cmd/server/api/ping/ping.hpp"
#include "cmd/server/api/putintoreadonlymode/putintoreadonlymode.hpp"
#include "cmd/server/api/uisettings/uisettings.hpp"
#include "cmd/server/api/verifyapitoken/verifyapitoken.hpp"
#include "cmd/server/api/writeevents/writeevents.hpp"
#include "cmd/server/commands/run/profiling.hpp"
#include "cmd/server/commands/version/version.hpp"
#include "cmd/server/openapi/document.hpp"
#include "cmd/server/ui/settings.hpp"
#include "old/server/api/audithistory/audithistory.hpp"
#include "old/server/api/backup/backup.hpp"
#include "old/server/api/observeevents/observeevents.hpp"
#include "old/server/api/readevents/readevents.hpp"
#include "old/server/api/readeventtypes/readeventtypes.hpp"
#include "old/server/api/readsubjects/readsubjects.hpp"
#include "old/server/api/registereventschema/registereventschema.hpp"
#include "old/server/api/restore/restore.hpp"
#include "old/server/api/runostrel/runostrel.hpp"
#include "old/server/api/verifystore/verifystore.hpp"
#include "old/server/api/writeevents/writeevents.hpp"
#include "utils/httputils/middleware.hpp"
#include "utils/httputils/static_site.hpp"

namespace korvala::cmd::server::commands::run {

namespace httputils = utils::httputils;

namespace {
// 10 * 1024 * 1024, the limit for the write routes of both generations; the other routes that are
// handed a limit get the smaller one below, 100 * 1024.
constexpr int64_t kMaxWriteBodyLength = 10485760;
constexpr int64_t kMaxRequestBodyLength = 102400;
}  // namespace

// Stops at the first pattern the router refuses; the routes registered before it stay in the
// router, so a caller should drop the router on error, as getMux does.
Result<std::map<std::string, openapi::Path>> registerEndpoints(http::Router& router, std::string_view prefix,
                                                               const EndpointTable& table) {
  std::map<std::string, openapi::Path> paths;
  for (const auto& [endpoint, chain] : table) {
    std::string path = endpoint->Path();
    // "bare" becomes "/bare", so with the prefix "/api/v1" the pattern for a PUT endpoint reads
    // "PUT /api/v1/bare".
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    std::string method = endpoint->Method();
    openapi::Path entry;
    // Another method leaves both operations unset; the endpoint is still routed, and its path
    // still gets an entry.
    if (method == "GET") entry.Get = endpoint->OpenAPIOperation();
    if (method == "POST") entry.Post = endpoint->OpenAPIOperation();
    // The key is the path without its method, so a table should name a path once: a later endpoint
    // would replace the entry.
    paths[path] = std::move(entry);
    std::string pattern = method + " " + std::string(prefix) + path;
    if (Error err = router.Handle(pattern, httputils::UseMiddleware(endpoint->Handler(), chain))) {
      return Unexpected(err);
    }
  }
  return paths;
}

// options.store is dereferenced below and must be set. An empty token returns before that point,
// so that error needs no store.
Result<std::unique_ptr<Mux>> getMux(const MuxOptions& options) {
  constexpr auto kDay = std::chrono::hours(24);
  http::Middleware cache = httputils::CacheMiddleware(kDay);
  http::Middleware shutdown = httputils::ShutdownMiddleware(options.signal);
  auto authorization = httputils::AuthorizationMiddleware(options.apiToken);
  if (!authorization) return Unexpected(authorization.error());

  // The order decides the answer: with the token check outermost, a request without a token gets
  // 401 even after shutdown has begun, and one with the token gets 503.
  const std::vector<http::Middleware> authorised{*authorization, httputils::NoCacheMiddleware, shutdown};
  const std::vector<http::Middleware> open{httputils::NoCacheMiddleware, shutdown};

  auto mux = std::make_unique<Mux>();
  EndpointTable table;
  // Room for the sixteen endpoints that do not depend on the UI; with the UI and an AI model the
  // table grows to nineteen.
  table.reserve(16);
  // The table keeps a bare pointer while the Mux takes ownership, so the pointer must be read
  // before the move. The endpoint itself stays where it is when either vector grows.
  auto add = [&](std::unique_ptr<endpoint::Endpoint> e, const std::vector<http::Middleware>& chain) {
    table.emplace_back(e.get(), chain);
    mux->endpoints.push_back(std::move(e));
  };

  // Ping, token verification and schema registration are handed the same counter, so their
  // response ids form one sequence.
  add(api::ping::NewEndpoint(mux->counter), open);
  add(api::verifyapitoken::NewEndpoint(mux->counter), authorised);
  // The run always hands the server metrics in; tests of other routes may leave them out.
  if (options.serverMetrics != nullptr) add(api::health::NewEndpoint(*options.serverMetrics), authorised);
  add(api::diagnostics::NewEndpoint({std::string(version::kVersion), std::string(buildinfo::Revision()),
                                      options.dataDirectory, options.heartbeatInterval, options.httpPort,
                                      options.httpsPort, options.httpEnabled, options.httpsEnabled, options.withUI}),
      authorised);
  add(api::putintoreadonlymode::NewEndpoint(*options.store), authorised);
  namespace eventapi = old::server::api;
  add(eventapi::writeevents::NewEndpoint(*options.store, kMaxWriteBodyLength), authorised);
  add(eventapi::readevents::NewEndpoint(*options.store, kMaxRequestBodyLength), authorised);
  add(eventapi::readeventtypes::NewEndpoint(*options.store), authorised);
  add(eventapi::readsubjects::NewEndpoint(*options.store, kMaxRequestBodyLength), authorised);
  add(eventapi::observeevents::NewEndpoint(*options.store, kMaxRequestBodyLength, options.heartbeatInterval,
                                           options.signal),
      authorised);
  add(eventapi::registereventschema::NewEndpoint(*options.store, kMaxRequestBodyLength, mux->counter), authorised);
  add(eventapi::audithistory::NewEndpoint(*options.store, kMaxRequestBodyLength, options.heartbeatInterval),
      authorised);
  add(eventapi::backup::NewEndpoint(*options.store), authorised);
  add(eventapi::restore::NewEndpoint(*options.store), authorised);
  add(eventapi::verifystore::NewEndpoint(*options.store, options.heartbeatInterval, options.signal), authorised);
  add(eventapi::runostrel::NewEndpoint(*options.store, kMaxRequestBodyLength,
                                       {old::netutils::httputils::kEventAPITimeouts.readTimeout, options.queryWriteTimeout},
                                       options.queryMemoryBudget),
      authorised);

  // These routes get the token check but no shutdown gate, so they can still be read while the
  // server drains. They bypass the table and so stay out of the OpenAPI paths.
  if (Error err = RegisterProfilingRoutes(mux->router, *authorization)) return Unexpected(err);

  // The second-generation write endpoint: no OpenAPI operation.
  if (options.coreStore != nullptr) {
    // Registered directly because the table's routes all get the "/api/v1" prefix; the middleware
    // chain is the same as for the first write endpoint.
    http::Handler write = api::writeevents::Handle(kMaxWriteBodyLength, *options.coreStore);
    if (Error err = mux->router.Handle("POST /api/v2/write-events", httputils::UseMiddleware(write, authorised))) {
      return Unexpected(err);
    }
  }

  if (options.withUI) {
    add(api::uisettings::NewEndpoint(ui::Settings{options.aiAdapter != nullptr}), authorised);
    add(api::formatostrel::NewEndpoint(kMaxRequestBodyLength), authorised);
    if (options.aiAdapter != nullptr) {
      add(api::generateostrel::NewEndpoint(*options.store, options.aiAdapter, kMaxRequestBodyLength), authorised);
    }
    // An API path that no endpoint takes must not fall through to the UI's pages.
    if (Error err = mux->router.Handle("GET /api/", http::NotFound)) return Unexpected(err);
    // The UI keeps the API token in the tab's storage, which any script of the origin can read:
    // the policy allows only the UI's own files (data: images for the editor's error underline).
    http::Middleware policy = [](http::Handler next) -> http::Handler {
      return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        w.Header().Set("Content-Security-Policy", std::string(ui::kContentSecurityPolicy));
        next(w, r);
      };
    };
    // No token check and no shutdown gate: the page has to load before the user can enter a token.
    // The cache time of 24 hours goes out as max-age=86400.
    http::Handler site = httputils::UseMiddleware(httputils::HandleStaticSite(ui::UIFiles()),
                                                  {httputils::GZIPMiddleware, cache, policy});
    if (Error err = mux->router.Handle("GET /", std::move(site))) return Unexpected(err);
  }

  // Must follow the last add, since an endpoint added later would get no route. Coming after "GET
  // /" and "GET /api/" does no harm: the router prefers the more specific pattern, not the earlier
  // one.
  auto paths = registerEndpoints(mux->router, "/api/v1", table);
  if (!paths) return Unexpected(paths.error());
  mux->openAPIPaths = std::move(*paths);

  // Needs the finished paths, so it comes after the registration. The document's own route is not
  // in the table and does not list itself.
  auto document = openapi::Handle("/api/v1", mux->openAPIPaths);
  if (!document) return Unexpected(document.error());
  if (Error err = mux->router.Handle("GET /.well-known/openapi", httputils::UseMiddleware(*document, open))) {
    return Unexpected(err);
  }
  return mux;
}

}  // namespace korvala::cmd::server::commands::run
