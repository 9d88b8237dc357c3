// Compiling the API's own request-body schemas, which the endpoint packages build at start-up.
#pragma once

#include "base/json.hpp"
#include "old/jsonutil/jsonschema.hpp"

namespace korvala::utils::openapiutils {

// Compiles a schema object under the resource name "schema". An object that cannot be encoded (a
// non-finite number) gives no schema. One that does not compile is a defect of the program: the
// process stops with the compiler's message.
old::jsonutil::Schema ParseJSONSchema(const json::Value& object);

}  // namespace korvala::utils::openapiutils
