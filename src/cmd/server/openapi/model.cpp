/*
 * Turns schema and document records into an ordered Node tree, and that tree into JSON text or a
 * JSON value. Each ToNode appends its own members in a fixed order and asks nested records for
 * theirs, handing the same Form down, so one call on a Path collects its operations, responses and
 * schemas. The Form makes a difference only in object schemas, which is why it must reach every
 * nested one. Builder methods return changed copies, and the standard error responses are
 * assembled from the same records.
 */
#include "cmd/server/openapi/model.hpp"

#include <cstdio>
#include <cstdlib>

namespace korvala::cmd::server::openapi {

Node Node::Scalar(json::Value value) {
  Node n;
  // A default Node is a map, so the kind has to be switched.
  n.kind_ = Kind::kScalar;
  n.scalar_ = std::move(value);
  return n;
}

Node Node::List() {
  Node n;
  n.kind_ = Kind::kList;
  return n;
}

// Keys and values are parallel vectors: the key at index i belongs to the value at index i. An
// existing key is not looked up, so setting one twice writes two members in EncodeJSON; callers
// set each key once, and only on maps. Returning the node allows one-line chains.
Node& Node::Set(std::string key, Node value) {
  keys_.push_back(std::move(key));
  values_.push_back(std::move(value));
  return *this;
}

// Meant for lists. On a map the value would have no key and would shift the pairing of later
// members.
Node& Node::Push(Node value) {
  values_.push_back(std::move(value));
  return *this;
}

namespace {

// Walks the tree depth first and writes members exactly in the order they were set, which is what
// makes the encoded text predictable.
void WriteNode(json::Writer& w, const Node& n) {
  switch (n.kind()) {
    case Node::Kind::kScalar:
      w.Write(n.ScalarValue());
      return;
    case Node::Kind::kList:
      w.BeginArray();
      for (const auto& v : n.Values()) WriteNode(w, v);
      w.EndArray();
      return;
    case Node::Kind::kMap:
      w.BeginObject();
      for (size_t i = 0; i < n.Keys().size(); ++i) {
        w.Key(n.Keys()[i]);
        WriteNode(w, n.Values()[i]);
      }
      w.EndObject();
      return;
  }
}

// An empty vector still gives a list node, written as []. Callers that want the key left out use
// SetNonEmpty instead.
template <class T>
Node ListOf(const std::vector<T>& items) {
  Node list = Node::List();
  for (const auto& item : items) list.Push(Node::Scalar(json::Value(item)));
  return list;
}

// Presence decides, not the value: a minimum of 0 is written as "minimum": 0, while an unset one
// adds no key.
template <class T>
void SetIf(Node& n, std::string key, const std::optional<T>& value) {
  if (value) n.Set(std::move(key), Node::Scalar(json::Value(*value)));
}

template <class T>
void SetNonEmpty(Node& n, std::string key, const std::vector<T>& items) {
  if (!items.empty()) n.Set(std::move(key), ListOf(items));
}

Node Text(std::string_view s) { return Node::Scalar(json::Value(s)); }

// Behind all the With... builders: copies the record, lets the callback change the copy and
// returns it. The original stays as it was, so one base schema can be refined differently in
// several places.
template <class F>
auto With(const auto& self, F set) {
  auto copy = self;
  set(copy);
  return copy;
}

}  // namespace

std::string Node::EncodeJSON() const {
  std::string out;
  json::Writer w(out);
  WriteNode(w, *this);
  return out;
}

json::Value Node::ToValue() const {
  switch (kind_) {
    case Kind::kScalar:
      return scalar_;
    case Kind::kList: {
      json::Array a;
      for (const auto& v : values_) a.push_back(v.ToValue());
      return a;
    }
    case Kind::kMap: {
      json::Object o;
      for (size_t i = 0; i < keys_.size(); ++i) o.Set(keys_[i], values_[i].ToValue());
      return o;
    }
  }
  // Reached only if the kind is none of the enumerators, since each case above returns.
  return {};
}

namespace {
// Gives a plain JSON object the ToNode that Schema's Model calls. The whole object becomes one
// scalar node, so the Form has no effect on it: an empty "properties" inside a literal also stays
// in YAML.
struct Literal {
  json::Object object;
  Node ToNode(Form) const { return Node::Scalar(json::Value(object)); }
};
}  // namespace

Schema::Schema(json::Object literal) : impl_(std::make_shared<Model<Literal>>(Literal{std::move(literal)})) {}

// A default-constructed Schema holds no record and is written as {}, which in JSON Schema accepts
// any value.
Node Schema::ToNode(Form form) const {
  if (!impl_) return Node::Map();
  return impl_->ToNode(form);
}

// Schema records.

JSONSchemaObject JSONSchemaObject::WithDescription(std::string description) const {
  // The callback runs inside With, while the parameter it refers to is still alive, so it can move
  // the text out of it.
  return With(*this, [&](auto& c) { c.Description = std::move(description); });
}
JSONSchemaObject JSONSchemaObject::WithExamples(std::vector<json::Value> examples) const {
  return With(*this, [&](auto& c) { c.Examples = std::move(examples); });
}
Node JSONSchemaObject::ToNode(Form form) const {
  Node n;
  n.Set("type", Text(Type));
  if (form == Form::kJSON || !Properties.empty()) {
    Node props;
    // Properties come out sorted by name because they sit in a std::map; Required below keeps the
    // order it was given.
    for (const auto& [name, schema] : Properties) props.Set(name, schema.ToNode(form));
    n.Set("properties", std::move(props));
  }
  if (form == Form::kJSON || !Required.empty()) n.Set("required", ListOf(Required));
  SetIf(n, "description", Description);
  // Written even when false. JSON Schema allows unlisted members by default, so leaving the key
  // out would make a compiled schema accept them.
  n.Set("additionalProperties", Node::Scalar(AdditionalProperties));
  SetNonEmpty(n, "examples", Examples);
  return n;
}

JSONSchemaString JSONSchemaString::WithFormat(std::string format) const {
  return With(*this, [&](auto& c) { c.Format = std::move(format); });
}
JSONSchemaString JSONSchemaString::WithMinLength(int64_t v) const {
  return With(*this, [&](auto& c) { c.MinLength = v; });
}
JSONSchemaString JSONSchemaString::WithMaxLength(int64_t v) const {
  return With(*this, [&](auto& c) { c.MaxLength = v; });
}
JSONSchemaString JSONSchemaString::WithExamples(std::vector<std::string> examples) const {
  return With(*this, [&](auto& c) { c.Examples = std::move(examples); });
}
JSONSchemaString JSONSchemaString::WithPattern(std::string pattern) const {
  return With(*this, [&](auto& c) { c.Pattern = std::move(pattern); });
}
JSONSchemaString JSONSchemaString::WithDescription(std::string description) const {
  return With(*this, [&](auto& c) { c.Description = std::move(description); });
}
// The order of these calls is the order in the output. Tests compare the encoded text exactly, so
// moving one changes the result, for example minLength before pattern.
Node JSONSchemaString::ToNode(Form) const {
  Node n;
  n.Set("type", Text(Type));
  SetIf(n, "format", Format);
  SetIf(n, "minLength", MinLength);
  SetIf(n, "maxLength", MaxLength);
  SetNonEmpty(n, "examples", Examples);
  SetIf(n, "pattern", Pattern);
  SetIf(n, "description", Description);
  return n;
}

JSONSchemaArray JSONSchemaArray::WithMinItems(int64_t v) const {
  return With(*this, [&](auto& c) { c.MinItems = v; });
}
JSONSchemaArray JSONSchemaArray::WithMaxItems(int64_t v) const {
  return With(*this, [&](auto& c) { c.MaxItems = v; });
}
JSONSchemaArray JSONSchemaArray::WithDescription(std::string description) const {
  return With(*this, [&](auto& c) { c.Description = std::move(description); });
}
Node JSONSchemaArray::ToNode(Form form) const {
  Node n;
  n.Set("type", Text(Type));
  // Always written; an array whose Items were never set gets "items": {}, which allows any
  // element.
  n.Set("items", Items.ToNode(form));
  SetIf(n, "minItems", MinItems);
  SetIf(n, "maxItems", MaxItems);
  SetIf(n, "description", Description);
  return n;
}

JSONSchemaInteger JSONSchemaInteger::WithMinimum(int64_t v) const {
  return With(*this, [&](auto& c) { c.Minimum = v; });
}
JSONSchemaInteger JSONSchemaInteger::WithMaximum(int64_t v) const {
  return With(*this, [&](auto& c) { c.Maximum = v; });
}
JSONSchemaInteger JSONSchemaInteger::WithExamples(std::vector<int64_t> examples) const {
  return With(*this, [&](auto& c) { c.Examples = std::move(examples); });
}
Node JSONSchemaInteger::ToNode(Form) const {
  Node n;
  n.Set("type", Text(Type));
  SetIf(n, "minimum", Minimum);
  SetIf(n, "maximum", Maximum);
  SetNonEmpty(n, "examples", Examples);
  return n;
}

JSONSchemaNumber JSONSchemaNumber::WithMinimum(double v) const {
  return With(*this, [&](auto& c) { c.Minimum = v; });
}
JSONSchemaNumber JSONSchemaNumber::WithMaximum(double v) const {
  return With(*this, [&](auto& c) { c.Maximum = v; });
}
JSONSchemaNumber JSONSchemaNumber::WithExamples(std::vector<double> examples) const {
  return With(*this, [&](auto& c) { c.Examples = std::move(examples); });
}
JSONSchemaNumber JSONSchemaNumber::WithFormat(std::string format) const {
  return With(*this, [&](auto& c) { c.Format = std::move(format); });
}
// Bounds and examples enter the tree unchecked. A NaN or infinity is refused later, when the tree
// is encoded as YAML.
Node JSONSchemaNumber::ToNode(Form) const {
  Node n;
  n.Set("type", Text(Type));
  SetIf(n, "minimum", Minimum);
  SetIf(n, "maximum", Maximum);
  SetNonEmpty(n, "examples", Examples);
  SetIf(n, "format", Format);
  return n;
}

// Set returns a reference to the temporary Node, and the result is copied from it before the
// temporary ends.
Node JSONSchemaBoolean::ToNode(Form) const { return Node().Set("type", Text(Type)); }

JSONSchemaTypedEnum JSONSchemaTypedEnum::WithDefault(std::string value) const {
  return With(*this, [&](auto& c) { c.Default = std::move(value); });
}
Node JSONSchemaTypedEnum::ToNode(Form) const {
  Node n;
  n.Set("type", Text(Type));
  // The list is written whatever its size, unlike the optional default.
  n.Set("enum", ListOf(Enum));
  SetIf(n, "default", Default);
  return n;
}

Node JSONSchemaConst::ToNode(Form) const {
  Node n;
  // Null stands for "not set", so this record cannot express a constant of null; without a value
  // it becomes {}.
  if (!Const.IsNull()) n.Set("const", Node::Scalar(Const));
  return n;
}

Node JSONSchemaOneOf::ToNode(Form form) const {
  Node n;
  // JSON Schema requires "oneOf" to hold at least one schema, so an empty list is dropped, leaving
  // {}.
  if (!OneOf.empty()) {
    Node list = Node::List();
    for (const auto& s : OneOf) list.Push(s.ToNode(form));
    n.Set("oneOf", std::move(list));
  }
  return n;
}

JSONSchemaAnyValue JSONSchemaAnyValue::WithDescription(std::string description) const {
  return With(*this, [&](auto& c) { c.Description = std::move(description); });
}
Node JSONSchemaAnyValue::ToNode(Form) const {
  Node n;
  SetIf(n, "description", Description);
  n.Set("additionalProperties", Node::Scalar(AdditionalProperties));
  // Inside this record Schema is a text member that hides the class of the same name.
  if (!Schema.empty()) n.Set("schema", Text(Schema));
  return n;
}

// Required names are not matched against the properties. A name listed only in required could
// never be satisfied, since additional properties are refused by default.
JSONSchemaObject NewJSONSchemaObject(std::map<std::string, Schema> properties, std::vector<std::string> required) {
  JSONSchemaObject o;
  o.Properties = std::move(properties);
  o.Required = std::move(required);
  return o;
}
JSONSchemaString NewJSONSchemaString() { return {}; }
JSONSchemaArray NewJSONSchemaArray(Schema items) {
  JSONSchemaArray a;
  a.Items = std::move(items);
  return a;
}
JSONSchemaInteger NewJSONSchemaInteger() { return {}; }
JSONSchemaNumber NewJSONSchemaNumber() { return {}; }
JSONSchemaTypedEnum NewJSONSchemaStringEnum(std::vector<std::string> values) {
  // The type has to be given here, because this record has no default for it.
  return JSONSchemaTypedEnum{"string", std::move(values), std::nullopt};
}

// Document records.

Node MediaType::ToNode(Form form) const { return Node().Set("schema", Schema_.ToNode(form)); }
Node TextPlain::ToNode(Form form) const { return Node().Set("schema", Schema_.ToNode(form)); }

// Has to list the same media types as ToNode below. One added only there would be lost whenever it
// is the sole entry, because responses and request bodies ask this before writing "content".
bool Content::Empty() const {
  return !ApplicationJSON && !ApplicationXNDJSON && !ApplicationHealthJSON && !ApplicationOpenMetricsText &&
         !TextPlain_;
}

Node Content::ToNode(Form form) const {
  Node n;
  if (ApplicationJSON) n.Set("application/json", ApplicationJSON->ToNode(form));
  if (ApplicationXNDJSON) n.Set("application/x-ndjson", ApplicationXNDJSON->ToNode(form));
  if (ApplicationHealthJSON) n.Set("application/health+json", ApplicationHealthJSON->ToNode(form));
  if (ApplicationOpenMetricsText) n.Set("application/openmetrics-text", ApplicationOpenMetricsText->ToNode(form));
  if (TextPlain_) n.Set("text/plain", TextPlain_->ToNode(form));
  return n;
}

Node Response::ToNode(Form form) const {
  Node n;
  // Written even when empty, as OpenAPI demands a description for each response; a request body's
  // description is optional and is left out when empty.
  n.Set("description", Text(Description));
  if (!Content_.Empty()) n.Set("content", Content_.ToNode(form));
  return n;
}

Node RequestBody::ToNode(Form form) const {
  Node n;
  n.Set("required", Node::Scalar(Required));
  if (!Description.empty()) n.Set("description", Text(Description));
  if (!Content_.Empty()) n.Set("content", Content_.ToNode(form));
  return n;
}

Node Parameter::ToNode(Form form) const {
  Node n;
  n.Set("in", Text(In));
  n.Set("name", Text(Name));
  n.Set("description", Text(Description));
  n.Set("schema", Schema_.ToNode(form));
  return n;
}

// The key is present even without scopes, giving {"BearerAuth":[]}.
Node Security::ToNode(Form) const { return Node().Set("BearerAuth", ListOf(BearerAuth)); }

Node Operation::ToNode(Form form) const {
  Node n;
  n.Set("summary", Text(Summary));
  n.Set("tags", ListOf(Tags));
  Node security = Node::List();
  for (const auto& s : Security_) security.Push(s.ToNode(form));
  // An empty list is written too: in OpenAPI "security": [] states that the operation needs no
  // authentication, whereas a missing key would fall back to the document's setting.
  n.Set("security", std::move(security));
  if (RequestBody_) n.Set("requestBody", RequestBody_->ToNode(form));
  if (!Parameters.empty()) {
    Node list = Node::List();
    for (const auto& p : Parameters) list.Push(p.ToNode(form));
    n.Set("parameters", std::move(list));
  }
  Node responses;
  // Statuses are texts in a sorted map, so "200" precedes "400" regardless of when it was added.
  for (const auto& [status, response] : Responses) responses.Set(status, response.ToNode(form));
  n.Set("responses", std::move(responses));
  return n;
}

Node Path::ToNode(Form form) const {
  Node n;
  // The order is fixed here: post comes before get when both are set.
  if (Post) n.Set("post", Post->ToNode(form));
  if (Get) n.Set("get", Get->ToNode(form));
  return n;
}

// One entry with an empty scope list, not an empty vector, which would mean no authentication.
std::vector<Security> BearerSecurity() { return {Security{}}; }

Response StandardResponse(std::string_view status) {
  // Every error is answered as a text naming it.
  auto described = [](std::string description) {
    // Only the description is filled by the braces; the content starts out empty and gets its
    // text/plain entry next.
    Response r{std::move(description)};
    r.Content_.TextPlain_ = TextPlain{NewJSONSchemaString().WithMinLength(1).WithDescription("The error.")};
    return r;
  };
  if (status == "400") return described("The request was invalid.");
  if (status == "401") return described("The request was not authorized.");
  if (status == "409") return described("The request caused a conflict.");
  if (status == "413") return described("The request body was too large.");
  if (status == "500") return described("The request caused an internal server error.");
  if (status == "503") return described("The server is currently not available.");
  // Only the statuses above have a standard description; asking for another is a defect.
  std::fprintf(stderr, "openapi: no standard response for status %.*s\n", static_cast<int>(status.size()), status.data());
  // Unlike an assert, this also ends the process in release builds, so an unsupported status shows
  // up as soon as its response is built.
  std::abort();
}

std::map<std::string, Response> StandardResponses(std::initializer_list<std::string_view> statuses) {
  std::map<std::string, Response> out;
  // A status listed twice is kept once, as emplace leaves an existing key alone.
  for (auto s : statuses) out.emplace(std::string(s), StandardResponse(s));
  return out;
}

}  // namespace korvala::cmd::server::openapi
