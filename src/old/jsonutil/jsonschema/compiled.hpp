// The compiled form of a schema: a graph of nodes, one per schema object or boolean of the document,
// linked by index. Built once by the compiler and never changed afterwards.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/json.hpp"
#include "old/jsonutil/jsonschema/schema.hpp"

namespace korvala::old::jsonutil::jsonschema::detail {

using NodeId = uint32_t;
inline constexpr NodeId kNoNode = std::numeric_limits<NodeId>::max();

enum TypeBit : uint8_t {
  kTypeNull = 1 << 0,
  kTypeBoolean = 1 << 1,
  kTypeObject = 1 << 2,
  kTypeArray = 1 << 3,
  kTypeNumber = 1 << 4,
  kTypeInteger = 1 << 5,
  kTypeString = 1 << 6,
};

struct Pattern {
  std::string source;  // as written in the schema, for messages
  std::unique_ptr<const RE2> re;
};

struct Node {
  std::string location;  // "#/properties/a" within its document, for compile errors
  uint32_t resource = 0;

  // A boolean schema: true accepts everything, false nothing. The keywords below are then unused.
  bool isBoolean = false;
  bool booleanValue = true;

  // Whether unevaluatedItems or unevaluatedProperties needs to know what the others evaluated.
  bool collectsAnnotations = false;

  NodeId ref = kNoNode;
  NodeId dynamicRef = kNoNode;  // the statically resolved target
  std::string dynamicAnchor;    // non-empty when the target may be replaced along the dynamic scope

  uint8_t types = 0;  // 0: no "type" keyword
  const json::Value* constValue = nullptr;
  const json::Value* enumValues = nullptr;  // an array

  std::optional<double> multipleOf, maximum, exclusiveMaximum, minimum, exclusiveMinimum;
  std::optional<uint64_t> maxLength, minLength;
  std::optional<Pattern> pattern;

  std::optional<uint64_t> maxItems, minItems, maxContains, minContains;
  bool uniqueItems = false;
  std::vector<NodeId> prefixItems;
  NodeId items = kNoNode, contains = kNoNode, unevaluatedItems = kNoNode;

  std::optional<uint64_t> maxProperties, minProperties;
  std::vector<std::string> required;  // sorted by bytes
  std::vector<std::pair<std::string, std::vector<std::string>>> dependentRequired;
  std::vector<std::pair<std::string, NodeId>> properties;  // sorted by key bytes, like json::Object
  std::vector<std::pair<Pattern, NodeId>> patternProperties;
  NodeId additionalProperties = kNoNode, propertyNames = kNoNode, unevaluatedProperties = kNoNode;
  std::vector<std::pair<std::string, NodeId>> dependentSchemas;

  std::vector<NodeId> allOf, anyOf, oneOf;
  NodeId notSchema = kNoNode, ifSchema = kNoNode, thenSchema = kNoNode, elseSchema = kNoNode;
};

struct Resource {
  std::string uri;
  std::vector<std::pair<std::string, NodeId>> dynamicAnchors;
};

struct Compiled {
  std::string name;
  std::vector<std::unique_ptr<const json::Value>> documents;  // nodes point into these
  std::vector<Node> nodes;
  std::vector<Resource> resources;
  NodeId root = kNoNode;

  bool IsFalse(NodeId id) const { return id != kNoNode && nodes[id].isBoolean && !nodes[id].booleanValue; }
};

// Lets the compiler wrap its result in the public handle.
struct Access {
  static Schema Make(std::shared_ptr<const Compiled> compiled) { return Schema(std::move(compiled)); }
};

}  // namespace korvala::old::jsonutil::jsonschema::detail
