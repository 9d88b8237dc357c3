// Compiling the API's own request-body schemas, which the endpoint packages build at start-up.
#pragma once

#include <concepts>

#include "base/json.hpp"
#include "old/jsonutil/jsonschema.hpp"

namespace korvala::utils::openapiutils {

// Compiles a schema object under the resource name "schema". An object that cannot be encoded (a
// non-finite number) gives no schema. One that does not compile is a defect of the program: the
// process stops with the compiler's message.
old::jsonutil::Schema ParseJSONSchema(const json::Value& object);

// The same for a value of the API's schema model (any schema value of cmd/server/openapi), in the
// JSON form the model gives for the compiler. A template, since the model lives in a higher layer.
template <class S>
  requires requires(const S& schema) {
    { schema.ToJSONValue() } -> std::same_as<json::Value>;
  }
old::jsonutil::Schema ParseJSONSchema(const S& schema) {
  return ParseJSONSchema(schema.ToJSONValue());
}

}  // namespace korvala::utils::openapiutils
