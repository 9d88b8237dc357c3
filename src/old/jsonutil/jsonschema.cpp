/*
 * Passes compiling on to the jsonschema library and flattens a validation failure's list of errors
 * into one line.
 */
#include "old/jsonutil/jsonschema.hpp"

namespace korvala::old::jsonutil {

Result<Schema> CompileJSONSchema(std::string_view name, std::string_view text) {
  return jsonschema::Compile(name, text);
}

std::string GetValidationErrorMessage(const Error& err) {
  const jsonschema::ValidationFailure* failure = jsonschema::AsValidationFailure(err);
  if (failure == nullptr) return "unknown error";
  std::string out;
  for (const jsonschema::ValidationError& e : failure->errors) {
    // Two errors, "m" at "/a" and "n" without a location, give "/a: m, n".
    if (!out.empty()) out += ", ";
    if (!e.instanceLocation.empty()) {
      out += e.instanceLocation;
      out += ": ";
    }
    out += e.message;
  }
  return out;
}

}  // namespace korvala::old::jsonutil
