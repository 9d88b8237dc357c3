#include "utils/httputils/request.hpp"

#include <fmt/format.h>

#include "http/body_limit.hpp"
#include "http/errors.hpp"
#include "old/jsonutil/jsonschema/schema.hpp"

namespace korvala::utils::httputils {

const Error ErrEmptyBody = Error::New("request body must not be empty");

namespace jsonschema = old::jsonutil::jsonschema;

namespace detail {

ParseResult ReadJSONBody(http::Request& r, int64_t maxLength, json::Value& out) {
  if (!r.body || r.body->IsNoBody()) return {400, ErrEmptyBody};
  http::LimitBody(r, maxLength < 0 ? 0 : maxLength);
  auto bytes = io::ReadAll(*r.body);
  if (!bytes) {
    if (Is(bytes.error(), http::ErrBodyTooLarge)) return {413, bytes.error()};
    // A body whose framing is broken (a bad chunk) is the client's to mend.
    if (Is(bytes.error(), http::ErrMalformedBody)) return {400, bytes.error()};
    return {500, bytes.error()};
  }
  // What a client sends is stored as sent: text that is not UTF-8 is refused, not repaired.
  auto value = json::ParseRefusingInvalidUTF8(*bytes);
  if (!value) return {400, value.error()};
  out = std::move(*value);
  return {};
}

ParseResult ValidateBody(const json::Value& body, const old::jsonutil::Schema& schema) {
  if (!body.IsObject()) return {400, json::TypeMismatch(body, "value of type object")};
  Error err = schema.Validate(body);
  if (!err) return {};
  if (jsonschema::AsValidationFailure(err) != nullptr) return {400, NewCustomValidationError(err)};
  return {400, err};
}

}  // namespace detail

Error NewCustomValidationError(const Error& validationError) {
  const auto* failure = jsonschema::AsValidationFailure(validationError);
  std::vector<std::string> lines;
  if (failure != nullptr) {
    for (const auto& cause : failure->errors) {
      lines.push_back(cause.instanceLocation.empty() ? cause.message : cause.instanceLocation + " " + cause.message);
    }
  }
  // A failure always names at least one cause; without details the error's own text stands in.
  if (lines.empty()) lines.push_back(validationError.Message());
  std::string text = lines.size() == 1 ? "jsonschema validation failed with 1 error:\n"
                                       : fmt::format("jsonschema validation failed with {} errors:\n", lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return Error::Wrapping(std::move(text), {validationError});
}

}  // namespace korvala::utils::httputils
