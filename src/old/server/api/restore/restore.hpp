// POST /api/v1/restore: fills a pristine store from a backup stream, one backup item a line. The
// body is decoded, mapped and handed to the store by three tasks joined by queues of room for one,
// so a backup of any size is never held in memory; the store checks the order, the hash chain and
// the schemas, and empties itself again when anything fails.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "cmd/server/endpoint/endpoint.hpp"
#include "old/event/type.hpp"
#include "old/netutils/httputils/timeout.hpp"
#include "old/serializationutils/ndjson/ndjson.hpp"
#include "old/storage/store.hpp"

namespace korvala::old::server::api::restore {

namespace openapi = cmd::server::openapi;

// A valid line is far smaller: an event must fit one events file. The bound keeps a body without
// line feeds from growing one line without end.
inline constexpr size_t kMaxLineLength = 8 * 1024 * 1024;

struct RequestBodyLine {
  storage::BackupItemType Type;
  json::Value Payload;  // decoded by the mapper, by type

  static Result<RequestBodyLine> FromJSON(json::Value&& v);
  static Result<RequestBodyLine> FromJSON(const json::Value& v) { return FromJSON(json::Value(v)); }
};

struct requestBodyPayloadSchema {
  event::Type EventType;
  json::Object Schema;

  static Result<requestBodyPayloadSchema> FromJSON(json::Value&& v);
  static Result<requestBodyPayloadSchema> FromJSON(const json::Value& v) { return FromJSON(json::Value(v)); }
};

// Turns a decoded line, or the error that ended the decoding, into the item the store takes; every
// failure becomes an "error" item, which the store refuses.
storage::BackupItem mapLine(serializationutils::ndjson::UnmarshalResult<RequestBodyLine> line);

class Endpoint final : public cmd::server::endpoint::Endpoint {
 public:
  // timeouts: the event API's unless a test needs them shorter.
  explicit Endpoint(storage::Store& store,
                    netutils::httputils::HTTPTimeouts timeouts = netutils::httputils::kEventAPITimeouts)
      : store_(&store), timeouts_(timeouts) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "POST"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/restore"; }

 private:
  storage::Store* store_;
  netutils::httputils::HTTPTimeouts timeouts_;
};

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store);

}  // namespace korvala::old::server::api::restore
