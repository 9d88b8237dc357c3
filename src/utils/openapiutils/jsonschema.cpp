/*
 * Compiles a schema from its encoded JSON text, which is the form the compiler takes. The two
 * failures part here: encoding returns an empty schema, compiling ends the process.
 */
#include "utils/openapiutils/jsonschema.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace korvala::utils::openapiutils {

old::jsonutil::Schema ParseJSONSchema(const json::Value& object) {
  auto text = json::Encode(object);
  if (!text) return {};
  auto schema = old::jsonutil::CompileJSONSchema("schema", *text);
  if (!schema) {
    fmt::print(stderr, "fatal: a built-in JSON schema does not compile: {}\n", schema.error().Message());
    // abort need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
  }
  return std::move(*schema);
}

}  // namespace korvala::utils::openapiutils
