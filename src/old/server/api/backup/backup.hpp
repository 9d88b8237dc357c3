// POST /api/v1/backup: every schema and then every event of the store, one backup item a line, in
// the format that restore reads back. The lines leave as the output buffer fills rather than one
// by one, so large stores go out in full buffers; the store stays read-only while the backup runs,
// and a client that stops reading loses its connection at the write deadline, which gives the
// read-only mode back.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "cmd/server/endpoint/endpoint.hpp"
#include "old/event/type.hpp"
#include "old/shared/store_item.hpp"
#include "old/storage/store.hpp"

namespace korvala::old::server::api::backup {

namespace openapi = cmd::server::openapi;

struct ResponseBodyLineEventSchema {
  event::Type EventType;
  json::Object Schema;

  void WriteJSON(json::Writer& w) const;
};

struct ResponseBodyLine {
  storage::BackupItemType Type;
  // A schema, an event with its hash, or the text of an error.
  std::variant<ResponseBodyLineEventSchema, shared::StoreItem, std::string> Payload;

  void WriteJSON(json::Writer& w) const;
};

// A "schema" item's text becomes an object (an empty text an empty object); other items pass as
// they are. Fails with "invalid payload type for BackupItemSchema" for a schema item without an
// EventSchema, and with the parse error of a schema text that is not a JSON object.
Result<ResponseBodyLine> newResponseBodyLine(storage::BackupItem item);
ResponseBodyLine newErrorResponseBodyLine(std::string message);

class Endpoint final : public cmd::server::endpoint::Endpoint {
 public:
  explicit Endpoint(storage::Store& store) : store_(&store) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "POST"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/backup"; }

 private:
  storage::Store* store_;
};

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store);

// The line schemas that backup answers and restore reads: an event, a schema, or an error text.
openapi::JSONSchemaOneOf LineSchemas();

}  // namespace korvala::old::server::api::backup
