// POST /api/v1/verify-store: runs the store's full integrity check and reports what it found, as a
// stream of heartbeat lines ended by one result line (or one error line when the check could not
// run to its end). Violations are the result's "errors", not a failed status. Unlike an audit, the
// check stops when the server begins to shut down.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "cmd/server/endpoint/endpoint.hpp"
#include "old/httputil/ndjson_stream.hpp"
#include "old/storage/store.hpp"

namespace korvala::old::server::api::verifystore {

namespace openapi = cmd::server::openapi;

// Both lists are always written as arrays, [] when empty.
struct ResultPayload {
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;

  void WriteJSON(json::Writer& w) const;
};

template <class P>
using ResponseBodyLine = httputil::ResponseBodyLine<P>;

ResponseBodyLine<httputil::HeartbeatPayload> newHeartbeatResponseBodyLine();
ResponseBodyLine<httputil::ErrorPayload> newErrorResponseBodyLine(std::string message);
ResponseBodyLine<ResultPayload> newResultResponseBodyLine(const std::vector<Error>& errors,
                                                          const std::vector<std::string>& warnings);

class Endpoint final : public cmd::server::endpoint::Endpoint {
 public:
  Endpoint(storage::Store& store, std::chrono::milliseconds heartbeatInterval, Context shutdownContext)
      : store_(&store), heartbeatInterval_(heartbeatInterval), shutdownContext_(std::move(shutdownContext)) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "POST"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/verify-store"; }

 private:
  storage::Store* store_;
  std::chrono::milliseconds heartbeatInterval_;
  Context shutdownContext_;
};

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store, std::chrono::milliseconds heartbeatInterval,
                                      Context shutdownContext);

// Waits until no check of the process runs any more, or timeout passes; true when none runs. The
// shutdown ends the checks, and a check ends by removing its work directories in the data
// directory, so the process waits for that before it exits.
bool WaitForRunningChecks(std::chrono::milliseconds timeout);

}  // namespace korvala::old::server::api::verifystore
