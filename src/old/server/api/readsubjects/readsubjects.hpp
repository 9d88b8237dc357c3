// POST /api/v1/read-subjects: a base subject and every subject below it, one NDJSON "subject" line
// each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cmd/server/endpoint/endpoint.hpp"
#include "old/httputil/ndjson_stream.hpp"
#include "old/jsonutil/jsonschema.hpp"
#include "old/storage/store.hpp"

namespace korvala::old::server::api::readsubjects {

namespace openapi = cmd::server::openapi;

struct RequestBody {
  event::Subject BaseSubject;
  // Fails if v is not an object or baseSubject does not decode. It does not reject unknown
  // members.
  static Result<RequestBody> FromJSON(const json::Value& v);
};

struct SubjectPayload {
  std::string Subject;
  // Writes, for example, {"subject":"/books/42"}, which becomes the "payload" of a line.
  void WriteJSON(json::Writer& w) const { w.BeginObject().Member("subject", Subject).EndObject(); }
};

httputil::ResponseBodyLine<SubjectPayload> NewSubjectsResponseBodyLine(std::string subject);
using httputil::NewErrorResponseBodyLine;

// Returns one shared object for the whole program, so a caller that wants a variant has to copy it
// first.
const openapi::JSONSchemaObject& RequestBodySchema();
const jsonutil::Schema& CompiledRequestBodySchema();

class Endpoint final : public cmd::server::endpoint::Endpoint {
 public:
  Endpoint(storage::Store& store, int64_t maxRequestBodyLength)
      : store_(&store), maxRequestBodyLength_(maxRequestBodyLength) {}
  http::Handler Handler() const override;
  std::string Method() const override { return "POST"; }
  openapi::Operation OpenAPIOperation() const override;
  std::string Path() const override { return "/read-subjects"; }

 private:
  // Not owned. The store must outlive this endpoint and also the handlers made from it, which hold
  // copies of the pointer.
  storage::Store* store_;
  // The largest request body accepted, handed to the body parser by the handler.
  int64_t maxRequestBodyLength_;
};

std::unique_ptr<Endpoint> NewEndpoint(storage::Store& store, int64_t maxRequestBodyLength);

}  // namespace korvala::old::server::api::readsubjects
