/*
 * Serves a static site out of the program's own files. Run narrows the files to the "dist"
 * directory, puts the compressing and caching handler behind a router and listens; it then sleeps
 * until the listener reports an error, so each way out of it carries one.
 */
#include "cmd/server/commands/docs/docs.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "http/router.hpp"
#include "http/server.hpp"
#include "logging/logging.hpp"
#include "utils/httputils/middleware.hpp"
#include "utils/httputils/static_site.hpp"

namespace korvala::cmd::server::commands::docs {

namespace httputils = utils::httputils;

Result<std::unique_ptr<SubFS>> SubFS::Make(const httputils::EmbeddedFS& files, std::string_view dir) {
  // The slash keeps out names that merely begin alike: for "dist", "dist/index.html" becomes
  // "index.html" while "distant.txt" is skipped.
  std::string prefix = std::string(dir) + "/";
  std::vector<httputils::EmbeddedFile> below;
  for (const auto& f : files.Files()) {
    if (f.path.starts_with(prefix) && f.path.size() > prefix.size()) {
      below.push_back({f.path.substr(prefix.size()), f.data});
    }
  }
  if (below.empty()) return Unexpected(Errorf("open {}: file does not exist", dir));
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<SubFS>(new SubFS(std::move(below)));
}

http::Handler NewHandler(const httputils::EmbeddedFS& site) {
  return httputils::UseMiddleware(httputils::HandleStaticSite(site),
                                  {httputils::GZIPMiddleware, httputils::CacheMiddleware(std::chrono::hours(24))});
}

namespace {

Error Run(const httputils::EmbeddedFS& files, int64_t port) {
  auto site = SubFS::Make(files, "dist");
  if (!site) {
    logging::Error("failed to create dist file system", "error", site.error());
    return site.error();
  }
  http::Router router;
  if (Error err = router.Handle("GET /", NewHandler((*site)->FS()))) return err;

  logging::Info("starting documentation server...", "port", port);
  auto failed = [](const Error& err) {
    logging::Error("failed to run documentation server", "error", err);
    return err;
  };
  // Checked before the cast below, which would turn 65536 into 0, a request for any free port.
  if (port < 0 || port > 65535) return failed(Errorf("listen tcp :{}: invalid port", port));

  std::mutex mu;
  std::condition_variable stopped;
  std::optional<Error> listenerError;
  http::ServerOptions options;
  // The error is stored, not just signalled: if it arrives before the wait below begins, the
  // predicate finds it and the wait returns at once.
  options.onListenerError = [&](const Error& err) {
    std::lock_guard lock(mu);
    listenerError = err;
    stopped.notify_all();
  };
  // Declared after the mutex, condition and error that its callback uses, so it is destroyed
  // before them. The lock taken later is released earlier still.
  http::Server server(router.AsHandler(), options);
  if (auto bound = server.Listen("", static_cast<uint16_t>(port)); !bound) return failed(bound.error());

  std::unique_lock lock(mu);
  stopped.wait(lock, [&] { return listenerError.has_value(); });
  return failed(*listenerError);
}

}  // namespace

std::unique_ptr<cli::Command> NewCommand(const httputils::EmbeddedFS& files) {
  // Shared with the callback, because the flag writes through the raw pointer at parsing time and
  // the callback reads the value afterwards.
  auto port = std::make_shared<int64_t>(4000);
  auto command = std::make_unique<cli::Command>(
      "docs", "Serves the Korvala documentation", "Serves the Korvala documentation.",
      [&files, port](cli::Command&, std::span<const std::string>) { return Run(files, *port); });
  command->IntFlag("http-port", port.get(), 4000, "sets the HTTP port to listen on");
  return command;
}

}  // namespace korvala::cmd::server::commands::docs
