// POST /api/v1/write-events: one batch of event candidates, optionally guarded by preconditions,
// written all or nothing and answered as one JSON array of the written events with their hashes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/server/endpoint/endpoint.hpp"
#include "old/event/event.hpp"
#include "old/jsonutil/jsonschema.hpp"
#include "old/storage/store.hpp"

namespace korvala::old::server::api::writeevents {

namespace openapi = cmd::server::openapi;

struct RequestBodyPrecondition {
  std::string Type;
  json::Value Payload;  // decoded by its type, after the schema check

  static Result<RequestBodyPrecondition> FromJSON(const json::Value& v);
};

struct RequestBodyPreconditions {
  std::vector<RequestBodyPrecondition> items;
  static Result<RequestBodyPreconditions> FromJSON(const json::Value& v);
};

struct RequestBody {
  std::vector<event::Candidate> Events;
  storage::Optional<RequestBodyPreconditions> Preconditions;

  static Result<RequestBody> FromJSON(const json::Value& v);
};

struct RequestBodyIsSubjectPristinePrecondition {
  event::Subject Subject;
  static Result<RequestBodyIsSubjectPristinePrecondition> FromJSON(const json::Value& v);
};

struct RequestBodyIsSubjectOnEventIDPrecondition {
  event::Subject Subject;
  event::ID EventID;
  static Result<RequestBodyIsSubjectOnEventIDPrecondition> FromJSON(const json::Value& v);
};

// The store's preconditions, in request order within each kind; the first that cannot be decoded
// is the error.
Result<storage::Preconditions> getPreconditionsFromRequestBody(const storage::Optional<RequestBodyPreconditions>& in);

// The request-body schema, as published and as compiled.
const openapi::JSONSchemaObject& RequestBodySchema();
const jsonutil::Schema& CompiledRequestBodySchema();

class Endpoint final : public cmd::server::endpoint::Endpoint {
 public:
  Endpoint(storage::Store& store, int64_t maxRequestBodyLength)
      : store_(&store), maxRequestBodyLength_(maxRequestBodyLength) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "POST"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/write-events"; }

 private:
  storage::Store* store_;
  int64_t maxRequestBodyLength_;
};

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store, int64_t maxRequestBodyLength);

}  // namespace korvala::old::server::api::writeevents
