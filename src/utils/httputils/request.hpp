// Reading an endpoint's JSON request body: bounded, decoded into the endpoint's record, and, where
// the endpoint has one, checked against its compiled request-body schema. The functions answer
// nothing themselves: callers pass the status and the error's text to WriteHTTPError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "http/handler.hpp"
#include "old/jsonutil/jsonschema.hpp"

namespace korvala::utils::httputils {

struct ParseResult {
  int status = 200;
  Error err;
};

extern const Error ErrEmptyBody;  // "request body must not be empty"

namespace detail {
// Steps shared by both parsers: presence, the bound, reading and JSON syntax.
ParseResult ReadJSONBody(http::Request& r, int64_t maxLength, json::Value& out);
// The schema step on the generic value.
ParseResult ValidateBody(const json::Value& body, const old::jsonutil::Schema& schema);
}  // namespace detail

// "jsonschema validation failed with 1 error:\n<cause>" or "... with %d errors:\n" and one line per
// direct cause ("<location> <message>", or the message alone for the body as a whole).
Error NewCustomValidationError(const Error& validationError);

// Fills target (a record with FromJSON, or a json::Value) from the body.
template <class T>
ParseResult ParseRequestBodyJSON(http::ResponseWriter&, http::Request& r, int64_t maxLength, T& target) {
  json::Value body;
  if (ParseResult read = detail::ReadJSONBody(r, maxLength, body); read.err) return read;
  auto decoded = json::Decode<T>(std::move(body));
  if (!decoded) return {400, decoded.error()};
  target = std::move(*decoded);
  return {};
}

// The same, then the body is checked against schema (none: no check). The typed decoding runs
// first, so a body it refuses never reaches the schema.
template <class T>
ParseResult ParseRequestBodyJSONWithSchema(http::ResponseWriter&, http::Request& r, int64_t maxLength,
                                           const old::jsonutil::Schema* schema, T& target) {
  json::Value body;
  if (ParseResult read = detail::ReadJSONBody(r, maxLength, body); read.err) return read;
  if (schema == nullptr) {
    auto decoded = json::Decode<T>(std::move(body));
    if (!decoded) return {400, decoded.error()};
    target = std::move(*decoded);
    return {};
  }
  auto decoded = json::Decode<T>(body);
  if (!decoded) return {400, decoded.error()};
  if (ParseResult checked = detail::ValidateBody(body, *schema); checked.err) return checked;
  target = std::move(*decoded);
  return {};
}

}  // namespace korvala::utils::httputils
