/*
 * Builds the schema of the event envelope around a given data schema, with type and subject pinned
 * to the caller's constants.
 */
#include "cmd/server/api/response_body.hpp"

namespace korvala::cmd::server::api {

openapi::JSONSchemaObject ResponseBodySchema(const std::string& type, const std::string& subject,
                                             openapi::Schema data, std::string description) {
  using namespace openapi;
  // Allows exactly one value, so an answer with another type, subject or source does not match.
  auto constant = [](const std::string& v) { return JSONSchemaConst{json::Value(v)}; };
  // The second list makes all eight properties required; a property added only to the first would
  // be optional. The id is a string of digits, not a number.
  return NewJSONSchemaObject(
             {
                 {"data", std::move(data)},
                 {"datacontenttype", constant("application/json")},
                 {"id", NewJSONSchemaString().WithPattern("^\\d+$").WithExamples({"1", "2", "3", "4"})},
                 {"source", constant(kEventSource)},
                 {"specversion", constant("1.0")},
                 {"subject", constant(subject)},
                 {"time", NewJSONSchemaString().WithFormat("date-time")},
                 {"type", constant(type)},
             },
             {"data", "datacontenttype", "id", "source", "specversion", "subject", "time", "type"})
      .WithDescription(std::move(description));
}

}  // namespace korvala::cmd::server::api
