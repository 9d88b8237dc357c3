// The records of the API's OpenAPI document and a small JSON Schema model with value-style
// builders. The schema values serve twice: inside the document, and, encoded as JSON, as the
// request-body schemas the endpoints compile and check every request against.
//
// Records write themselves into an ordered Node tree (fields in the order of the model, maps by
// sorted key), from which both the JSON and the YAML forms are written.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace korvala::cmd::server::openapi {

// JSON writes the "properties" and "required" of an object schema even when empty, so that a
// compiled schema always names them; YAML leaves them out.
enum class Form { kJSON, kYAML };

class Node {
 public:
  enum class Kind { kScalar, kMap, kList };

  Node() : kind_(Kind::kMap) {}
  static Node Scalar(json::Value value);
  static Node Map() { return Node(); }
  static Node List();

  // Appends a member (maps) or an item (lists), in order.
  Node& Set(std::string key, Node value);
  Node& Push(Node value);

  Kind kind() const { return kind_; }
  const json::Value& ScalarValue() const { return scalar_; }
  const std::vector<std::string>& Keys() const { return keys_; }
  const std::vector<Node>& Values() const { return values_; }

  // Compact JSON in the node's order; free-form scalars are written canonically.
  std::string EncodeJSON() const;
  // The same as a JSON value (member order is not kept).
  json::Value ToValue() const;

 private:
  Kind kind_;
  json::Value scalar_;
  std::vector<std::string> keys_;  // maps only
  std::vector<Node> values_;
};

template <class R>
concept Record = requires(const R& r, Form f) {
  { r.ToNode(f) } -> std::same_as<Node>;
};

// Any schema value: one of the records below, or a plain map written literally.
class Schema {
 public:
  Schema() = default;
  template <Record R>
  Schema(R record) : impl_(std::make_shared<Model<R>>(std::move(record))) {}
  Schema(json::Object literal);

  bool IsNil() const { return impl_ == nullptr; }
  Node ToNode(Form form) const;
  // The schema as a JSON value, for the compiler.
  json::Value ToJSONValue() const { return ToNode(Form::kJSON).ToValue(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual Node ToNode(Form form) const = 0;
  };
  template <class R>
  struct Model : Concept {
    explicit Model(R r) : record(std::move(r)) {}
    Node ToNode(Form form) const override { return record.ToNode(form); }
    R record;
  };
  std::shared_ptr<const Concept> impl_;
};

struct JSONSchemaObject {
  std::string Type = "object";
  std::map<std::string, Schema> Properties;
  std::vector<std::string> Required;
  std::optional<std::string> Description;
  bool AdditionalProperties = false;
  std::vector<json::Value> Examples;

  JSONSchemaObject WithDescription(std::string description) const;
  JSONSchemaObject WithExamples(std::vector<json::Value> examples) const;
  Node ToNode(Form form) const;
};

struct JSONSchemaString {
  std::string Type = "string";
  std::optional<std::string> Format;
  std::optional<int64_t> MinLength;
  std::optional<int64_t> MaxLength;
  std::vector<std::string> Examples;
  std::optional<std::string> Pattern;
  std::optional<std::string> Description;

  JSONSchemaString WithFormat(std::string format) const;
  JSONSchemaString WithMinLength(int64_t n) const;
  JSONSchemaString WithMaxLength(int64_t n) const;
  JSONSchemaString WithExamples(std::vector<std::string> examples) const;
  JSONSchemaString WithPattern(std::string pattern) const;
  JSONSchemaString WithDescription(std::string description) const;
  Node ToNode(Form form) const;
};

struct JSONSchemaArray {
  std::string Type = "array";
  Schema Items;
  std::optional<int64_t> MinItems;
  std::optional<int64_t> MaxItems;
  std::optional<std::string> Description;

  JSONSchemaArray WithMinItems(int64_t n) const;
  JSONSchemaArray WithMaxItems(int64_t n) const;
  JSONSchemaArray WithDescription(std::string description) const;
  Node ToNode(Form form) const;
};

struct JSONSchemaInteger {
  std::string Type = "integer";
  std::optional<int64_t> Minimum;
  std::optional<int64_t> Maximum;
  std::vector<int64_t> Examples;

  JSONSchemaInteger WithMinimum(int64_t n) const;
  JSONSchemaInteger WithMaximum(int64_t n) const;
  JSONSchemaInteger WithExamples(std::vector<int64_t> examples) const;
  Node ToNode(Form form) const;
};

struct JSONSchemaNumber {
  std::string Type = "number";
  std::optional<double> Minimum;
  std::optional<double> Maximum;
  std::vector<double> Examples;
  std::optional<std::string> Format;

  JSONSchemaNumber WithMinimum(double n) const;
  JSONSchemaNumber WithMaximum(double n) const;
  JSONSchemaNumber WithExamples(std::vector<double> examples) const;
  JSONSchemaNumber WithFormat(std::string format) const;
  Node ToNode(Form form) const;
};

struct JSONSchemaBoolean {
  std::string Type = "boolean";
  Node ToNode(Form form) const;
};

// An enumeration of texts.
struct JSONSchemaTypedEnum {
  std::string Type;
  std::vector<std::string> Enum;
  std::optional<std::string> Default;

  JSONSchemaTypedEnum WithDefault(std::string value) const;
  Node ToNode(Form form) const;
};

struct JSONSchemaConst {
  json::Value Const;  // null is left out
  Node ToNode(Form form) const;
};

struct JSONSchemaOneOf {
  std::vector<Schema> OneOf;
  Node ToNode(Form form) const;
};

struct JSONSchemaAnyValue {
  std::optional<std::string> Description;
  bool AdditionalProperties = false;
  std::string Schema;

  JSONSchemaAnyValue WithDescription(std::string description) const;
  Node ToNode(Form form) const;
};

JSONSchemaObject NewJSONSchemaObject(std::map<std::string, Schema> properties, std::vector<std::string> required);
JSONSchemaString NewJSONSchemaString();
JSONSchemaArray NewJSONSchemaArray(Schema items);
JSONSchemaInteger NewJSONSchemaInteger();
JSONSchemaNumber NewJSONSchemaNumber();
JSONSchemaTypedEnum NewJSONSchemaStringEnum(std::vector<std::string> values);

// The document records.

struct MediaType {
  Schema Schema_;
  Node ToNode(Form form) const;
};

struct TextPlain {
  JSONSchemaString Schema_;
  Node ToNode(Form form) const;
};

struct Content {
  std::optional<MediaType> ApplicationJSON;
  std::optional<MediaType> ApplicationXNDJSON;
  std::optional<MediaType> ApplicationHealthJSON;
  std::optional<MediaType> ApplicationOpenMetricsText;
  std::optional<TextPlain> TextPlain_;

  bool Empty() const;
  Node ToNode(Form form) const;
};

struct Response {
  std::string Description;
  Content Content_;
  Node ToNode(Form form) const;
};

struct RequestBody {
  bool Required = false;
  std::string Description;
  Content Content_;
  Node ToNode(Form form) const;
};

struct Parameter {
  std::string In;
  std::string Name;
  std::string Description;
  Schema Schema_;
  Node ToNode(Form form) const;
};

struct Security {
  std::vector<std::string> BearerAuth;
  Node ToNode(Form form) const;
};

struct Operation {
  std::string Summary;
  std::vector<std::string> Tags;
  std::vector<Security> Security_;
  std::optional<RequestBody> RequestBody_;
  std::vector<Parameter> Parameters;
  std::map<std::string, Response> Responses;
  Node ToNode(Form form) const;
};

struct Path {
  std::optional<Operation> Post;
  std::optional<Operation> Get;
  Node ToNode(Form form) const;
};

// The operation's security for endpoints behind the token: one BearerAuth entry without scopes.
std::vector<Security> BearerSecurity();

// The response of a standard error status ("400", "401", "409", "413", "500", "503").
Response StandardResponse(std::string_view status);
// Responses of the listed standard error statuses, to which an endpoint adds its "200".
std::map<std::string, Response> StandardResponses(std::initializer_list<std::string_view> statuses);

}  // namespace korvala::cmd::server::openapi
