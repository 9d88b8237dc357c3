// The one request multiplexer both listeners serve: the endpoints under "/api/v1" behind their
// middleware chains, the management UI when it is switched on, and the profiling routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aiadapter/aiadapter.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "cmd/server/api/counter.hpp"
#include "cmd/server/endpoint/endpoint.hpp"
#include "cmd/server/openapi/model.hpp"
#include "cmd/server/servermetrics/servermetrics.hpp"
#include "core/store.hpp"
#include "http/router.hpp"
#include "old/ostrel/evaluate.hpp"
#include "old/storage/store.hpp"

namespace korvala::cmd::server::commands::run {

struct MuxOptions {
  Context signal = Context::Background();  // the run's cancellation: closes the shutdown gate
  aiadapter::Adapter* aiAdapter = nullptr;  // an AI model is configured
  std::string apiToken;
  std::string dataDirectory;
  std::chrono::seconds heartbeatInterval{1};
  int64_t httpPort = 0;
  int64_t httpsPort = 0;
  bool httpEnabled = false;
  bool httpsEnabled = false;
  servermetrics::Manager* serverMetrics = nullptr;  // the health endpoint's figures
  old::storage::Store* store = nullptr;
  core::Store* coreStore = nullptr;  // the second-generation store; the run always hands it in
  bool withUI = false;
  // How long a query's answer may stay silent before it is given up.
  std::chrono::milliseconds queryWriteTimeout{10000};
  // What one query may hold at once.
  int64_t queryMemoryBudget = old::ostrel::kDefaultMemoryBudget;
};

// What the multiplexer's handlers point into; it lives as long as the process.
struct Mux {
  http::Router router;
  api::ResponseEventIDCounter counter;
  std::vector<std::unique_ptr<endpoint::Endpoint>> endpoints;
  std::map<std::string, openapi::Path> openAPIPaths;
};

// Each endpoint with its middleware chain, the first middleware outermost.
using EndpointTable = std::vector<std::pair<const endpoint::Endpoint*, std::vector<http::Middleware>>>;

// Errors: "apiToken must not be empty", or a route the router refuses.
Result<std::unique_ptr<Mux>> getMux(const MuxOptions& options);

// Registers every endpoint under "<method> <prefix><path>" and returns the OpenAPI paths, keyed
// by the path below the prefix.
Result<std::map<std::string, openapi::Path>> registerEndpoints(http::Router& router, std::string_view prefix,
                                                               const EndpointTable& table);

}  // namespace korvala::cmd::server::commands::run
