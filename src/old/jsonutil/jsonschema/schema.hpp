// JSON Schema draft 2020-12: a compiler from a schema document to an immutable compiled schema, and
// its validator. A compiled Schema is a cheap handle that any number of threads may use at once.
//
// Safety: only references inside the document (and the built-in 2020-12 meta-schemas) resolve;
// nothing is ever loaded from a network or a file. Patterns run on RE2. Reference cycles that consume
// no input fail to compile, and evaluation is bounded in depth, so no schema can hang the validator
// or overflow its stack.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace korvala::old::jsonutil::jsonschema {

namespace detail {
struct Compiled;
struct Access;
}

// Nesting allowed in a schema document (deeper documents do not compile).
inline constexpr size_t kMaxSchemaDepth = 512;
// Schemas applied inside one another while validating one value (deeper evaluations fail).
inline constexpr size_t kMaxEvaluationDepth = 1000;

// One failed check.
struct ValidationError {
  std::string instanceLocation;  // JSON Pointer into the value, "" for the value as a whole
  std::string keywordLocation;   // JSON Pointer of the keyword along the evaluation path, e.g. "/properties/a/type"
  std::string message;
  std::vector<ValidationError> causes;  // what each alternative of an anyOf, oneOf, ... reported
};

// What a failed validation carries (see AsValidationFailure): the failures found below the schema's
// root, in the order the value was checked. Checks that merely pass a value on (properties, items,
// allOf, $ref, ...) add no level of their own, so these are the specific complaints.
struct ValidationFailure : ErrorDetail {
  std::string schemaName;
  std::vector<ValidationError> errors;
};

// Identity of every validation failure (Is finds it).
extern const Error ErrValidationFailed;
// Identity of the compile error for a reference, or "$schema", that names a document other than the
// schema itself and the built-in meta-schemas.
extern const Error ErrExternalReference;

class Schema {
 public:
  Schema() = default;  // no schema

  bool IsNil() const { return impl_ == nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }
  // The resource name the schema was compiled under.
  const std::string& Name() const;

  // No error when the value matches; otherwise an error wrapping ErrValidationFailed whose message
  // lists the failures and which carries a ValidationFailure. A nil schema refuses every value.
  Error Validate(const json::Value& value) const;
  // Whether the value matches, without building any messages.
  bool IsValid(const json::Value& value) const;

 private:
  friend struct detail::Access;
  explicit Schema(std::shared_ptr<const detail::Compiled> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const detail::Compiled> impl_;
};

// Compiles a schema document under a resource name (used in messages; it need not be a URI).
Result<Schema> Compile(std::string_view name, const json::Value& document);
// The same for schema text, which must be one JSON value.
Result<Schema> Compile(std::string_view name, std::string_view text);

// The detail of a validation failure anywhere in err's chain, or nullptr.
inline const ValidationFailure* AsValidationFailure(const Error& err) { return DetailOf<ValidationFailure>(err); }

}  // namespace korvala::old::jsonutil::jsonschema
