// The JSON Schema functions the store and the API use: compiling a schema text (event schemas that
// clients register) and turning a validation failure into the text the store reports.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "old/jsonutil/jsonschema/schema.hpp"

namespace korvala::old::jsonutil {

using Schema = jsonschema::Schema;

// Compiles a schema text under a resource name with a fresh compiler. Schemas are read as draft
// 2020-12; "format" is an annotation only. Invalid JSON, a keyword of the wrong shape, an invalid
// pattern and a reference outside the document are compile errors.
Result<Schema> CompileJSONSchema(std::string_view name, std::string_view text);

// For a validation failure, its top-level failures joined with ", " (each "<location>: <message>",
// or the message alone for the value as a whole; empty when there are none). "unknown error" for
// any other error.
std::string GetValidationErrorMessage(const Error& err);

}  // namespace korvala::old::jsonutil
