// The JSON Schemas several endpoints of the event API share: as parts of their request-body
// schemas, which are compiled at start-up and check every request, and as parts of the OpenAPI
// document. Built once, on first use, and read-only afterwards, so readers need no lock. An
// endpoint that wants a description on one of them refines a copy with a builder.
#pragma once

#include "cmd/server/openapi/model.hpp"

namespace korvala::old::server::api {

namespace openapi = cmd::server::openapi;

const openapi::JSONSchemaObject& SchemaDocumentSchema();

const openapi::JSONSchemaString& SubjectSchema();
const openapi::JSONSchemaString& EventTypeSchema();
const openapi::JSONSchemaString& TraceParentSchema();
const openapi::JSONSchemaString& TraceStateSchema();

// The "data" of an event a client writes: an object.
const openapi::JSONSchemaObject& EventDataSchema();
const openapi::JSONSchemaString& HashSchema();
// An event as the store answers it, without its hash; its "data" may also be null.
const openapi::JSONSchemaObject& StoredEventSchema();
// The same with its "hash" beside the event's fields: the answers of writes, reads and observations.
const openapi::JSONSchemaObject& EventWithHashSchema();

const openapi::JSONSchemaObject& EventLineSchema();
// The "event" line of backups and restores: {"event": the event, "hash": its hash}.
const openapi::JSONSchemaObject& StoreItemLineSchema();
const openapi::JSONSchemaObject& ErrorLineSchema();
const openapi::JSONSchemaObject& EventTypeLineSchema();
const openapi::JSONSchemaObject& SchemaLineSchema();
const openapi::JSONSchemaObject& HeartbeatLineSchema();

// Where a query failed to parse: "line" and "column" are left out when 0, "type" when empty.
const openapi::JSONSchemaObject& QueryErrorTokenSchema();

}  // namespace korvala::old::server::api
