// POST /api/v1/audit-history: the store walks and verifies its whole hash chain and confirms that
// the client's latest event, when it names one, is part of it with the same hash. The walk can
// take long, so the answer is a stream of heartbeat lines ended by one result or error line; the
// outcome is told by that last line, not by the status.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cmd/server/endpoint/endpoint.hpp"
#include "old/event/hash.hpp"
#include "old/event/id.hpp"
#include "old/httputil/ndjson_stream.hpp"
#include "old/storage/store.hpp"

namespace korvala::old::server::api::audithistory {

namespace openapi = cmd::server::openapi;

struct RequestBody {
  event::ID LatestEventID;
  event::Hash LatestEventHash;

  static Result<RequestBody> FromJSON(const json::Value& v);
};

// Both members, or neither for a pristine store.
struct ResultPayload {
  std::optional<std::string> LatestEventID;
  std::optional<std::string> LatestEventHash;

  void WriteJSON(json::Writer& w) const;
};

template <class P>
using ResponseBodyLine = httputil::ResponseBodyLine<P>;

ResponseBodyLine<httputil::HeartbeatPayload> newHeartbeatResponseBodyLine();
ResponseBodyLine<httputil::ErrorPayload> newErrorResponseBodyLine(std::string message);
ResponseBodyLine<ResultPayload> newResultResponseBodyLine(int64_t id, const event::Hash& hash, bool isStorePristine);

class Endpoint final : public cmd::server::endpoint::Endpoint {
 public:
  Endpoint(storage::Store& store, int64_t maxRequestBodyLength, std::chrono::milliseconds heartbeatInterval)
      : store_(&store), maxRequestBodyLength_(maxRequestBodyLength), heartbeatInterval_(heartbeatInterval) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "POST"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/audit-history"; }

 private:
  storage::Store* store_;
  int64_t maxRequestBodyLength_;
  std::chrono::milliseconds heartbeatInterval_;
};

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store, int64_t maxRequestBodyLength,
                                      std::chrono::milliseconds heartbeatInterval);

}  // namespace korvala::old::server::api::audithistory
