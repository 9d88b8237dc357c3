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

const openapi::JSONSchemaObject& EventWithHashSchema();

const openapi::JSONSchemaObject& EventLineSchema();
const openapi::JSONSchemaObject& ErrorLineSchema();
const openapi::JSONSchemaObject& EventTypeLineSchema();
const openapi::JSONSchemaObject& SchemaLineSchema();
const openapi::JSONSchemaObject& HeartbeatLineSchema();

}  // namespace korvala::old::server::api
