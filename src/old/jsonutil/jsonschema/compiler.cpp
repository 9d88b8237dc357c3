// Compiling a schema document. A first pass walks the document through the keywords that hold
// schemas, giving every schema its base URI and registering the resources ("$id") and anchors; the
// second turns each schema into a node, checking the shape of every keyword (the meta-schema's rules)
// and resolving references. Both passes use explicit work lists, so the document's nesting and long
// reference chains never deepen the stack.

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "old/jsonutil/jsonschema/compiled.hpp"
#include "old/jsonutil/jsonschema/metaschema.hpp"
#include "old/jsonutil/jsonschema/pattern.hpp"
#include "old/jsonutil/jsonschema/schema.hpp"
#include "old/jsonutil/jsonschema/uri.hpp"

namespace korvala::old::jsonutil::jsonschema {

const Error ErrExternalReference = Error::New("reference to a document outside the schema");

namespace {

using detail::Compiled;
using detail::kNoNode;
using detail::Node;
using detail::NodeId;
using json::Value;

// The base URI of a document without "$id". Only the document itself lives there.
constexpr std::string_view kDefaultBase = "urn:korvala:schema";

// Keywords whose values are schemas, lists of schemas or maps of schemas; only these are searched
// for "$id" and anchors ("$id" inside "enum" or an unknown keyword identifies nothing).
enum class Holds { Schema, SchemaList, SchemaMap };
// CompileKeyword may hand a value to Subschema only if its keyword has a row here: Scan then gives
// the value a Place, which CompileNode looks up with at(), and that throws for a value never
// scanned. A new keyword that holds schemas therefore needs a row as well as a branch. The order
// of the rows is the order in which Scan visits one schema's children.
constexpr std::pair<std::string_view, Holds> kApplicators[] = {
    {"$defs", Holds::SchemaMap},
    {"additionalProperties", Holds::Schema},
    {"allOf", Holds::SchemaList},
    {"anyOf", Holds::SchemaList},
    {"contains", Holds::Schema},
    {"contentSchema", Holds::Schema},
    {"dependencies", Holds::SchemaMap},
    {"dependentSchemas", Holds::SchemaMap},
    {"else", Holds::Schema},
    {"if", Holds::Schema},
    {"items", Holds::Schema},
    {"not", Holds::Schema},
    {"oneOf", Holds::SchemaList},
    {"patternProperties", Holds::SchemaMap},
    {"prefixItems", Holds::SchemaList},
    {"properties", Holds::SchemaMap},
    {"propertyNames", Holds::Schema},
    {"then", Holds::Schema},
    {"unevaluatedItems", Holds::Schema},
    {"unevaluatedProperties", Holds::Schema},
};

bool IsSchemaValue(const Value& v) { return v.IsObject() || v.IsBool(); }

// Writes a key as one JSON Pointer token, so that a slash in it is not read as a separator:
// "a/b~c" becomes "a~1b~0c".
std::string EscapeToken(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// "_a.b-1" passes, "1a" and "-a" fail on the first character, and an empty name fails before s[0]
// is read. As "/" is not allowed, an anchor cannot be mistaken for a pointer when Resolve looks at
// a fragment's first character.
bool IsAnchorName(std::string_view s) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (s.empty() || !letter(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

// Goes by the number's value and not its spelling: 3.0 counts as 3, while 2.5, -1 and anything but
// a number give nullopt.
std::optional<uint64_t> NonNegativeInteger(const Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  double d = v.AsNumber();
  // The negated comparison also turns away NaN, for which d >= 0 is false.
  if (!(d >= 0) || std::trunc(d) != d) return std::nullopt;
  // The literal rounds to 2^64, the first double beyond uint64_t, where the cast would be
  // undefined. A larger limit such as 1e30 becomes the largest count instead of an error.
  if (d >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

// Whether the value nests no deeper than limit (containers count one level each).
bool WithinDepth(const Value& root, size_t limit) {
  // Each entry carries the number of containers around its value. With limit 2, [[1]] passes, its
  // arrays being at 0 and 1, and [[[]]] fails at the array at 2, which would be a third level. The
  // explicit list keeps the check from running out of stack on the very nesting it looks for.
  std::vector<std::pair<const Value*, size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->IsArray() && !v->IsObject()) continue;
    if (depth + 1 > limit) return false;
    if (v->IsArray()) {
      for (const Value& e : v->AsArray()) pending.emplace_back(&e, depth + 1);
    } else {
      for (const auto& m : v->AsObject()) pending.emplace_back(&m.second, depth + 1);
    }
  }
  return true;
}

bool UniqueStrings(const Value& v) {
  if (!v.IsArray()) return false;
  std::unordered_set<std::string_view> seen;
  for (const Value& e : v.AsArray()) {
    if (!e.IsString() || !seen.insert(e.AsString()).second) return false;
  }
  return true;
}

std::optional<uint8_t> TypeBit(std::string_view name) {
  using namespace detail;
  if (name == "null") return kTypeNull;
  if (name == "boolean") return kTypeBoolean;
  if (name == "object") return kTypeObject;
  if (name == "array") return kTypeArray;
  if (name == "number") return kTypeNumber;
  if (name == "integer") return kTypeInteger;
  if (name == "string") return kTypeString;
  return std::nullopt;
}

// Where a schema value sits: its resource, base URI and JSON Pointer location.
struct Place {
  // Index into the compiler's resources_, and into Compiled::resources as well, since Run copies
  // them in the same order.
  uint32_t resource = 0;
  std::string base;
  std::string location;  // "#/properties/a", prefixed by the document's URI for built-in documents
};

// A name that a schema carries inside one resource, where it is unique. It is dynamic if
// "$dynamicAnchor" gives it, even when "$anchor" gives the same name to the same schema.
struct Anchor {
  std::string name;
  const Value* value;
  bool dynamic;
};

// A document's root or a schema with its own "$id". A reference without a fragment lands on root,
// JSON Pointers start there, and location is what Resolve appends the pointer's tokens to.
struct ResourceEntry {
  std::string uri;
  const Value* root;
  std::string location;
  std::vector<Anchor> anchors;
};

// Serves for one Run, which gives out_ away. Values are identified by address in all the maps,
// which works because out_->documents keeps each parsed document in place. Resolve can bring in
// more schemas while nodes are being compiled, so the tables grow during the work and references
// into the vectors do not last.
class Compiler {
 public:
  explicit Compiler(std::string name) : name_(std::move(name)) { out_->name = name_; }

  Result<std::shared_ptr<const Compiled>> Run(std::unique_ptr<const Value> document);

 private:
  Error AddDocument(std::unique_ptr<const Value> document, std::string_view base, std::string locationPrefix);
  Error Scan(const Value* root, Place place, bool documentRoot);
  NodeId Reserve(const Value* v);
  Error CompileNode(const Value* v, NodeId id);
  Error CompileKeyword(const Place& place, Node& n, std::string_view key, const Value& val);
  Result<NodeId> Subschema(const std::string& at, std::string_view keyword, const Value& val);
  Result<const Value*> Resolve(const Place& place, std::string_view keyword, std::string_view ref,
                               std::string* dynamicAnchor);
  Error CheckCycles();
  Error CheckDepth();

  template <class... Args>
  Error Invalid(std::string_view location, fmt::format_string<Args...> format, Args&&... args) {
    return Errorf("jsonschema: invalid schema {} at {}: {}", Quote(name_), Quote(location),
                  fmt::format(format, std::forward<Args>(args)...));
  }
  static std::string At(const Place& place, std::string_view key) {
    return place.location + "/" + EscapeToken(key);
  }

  std::string name_;
  std::shared_ptr<Compiled> out_ = std::make_shared<Compiled>();
  // Being a key here means that Scan has seen the value. CompileNode holds a reference to an entry
  // while Resolve may insert others; rehashing an unordered_map leaves such references valid.
  std::unordered_map<const Value*, Place> places_;
  std::vector<const Value*> scanned_;  // in document order
  // Keyed by address: a schema referenced from ten places has one node, and two equal schemas
  // written out twice have two.
  std::unordered_map<const Value*, NodeId> ids_;
  // Schemas that have a node index; those before workDone_ have been taken for compiling. Run goes
  // by index and copies each pair, because CompileNode appends to the list and may move its
  // elements.
  std::vector<std::pair<const Value*, NodeId>> work_;
  size_t workDone_ = 0;
  std::vector<ResourceEntry> resources_;
  std::unordered_map<std::string, uint32_t> resourceByUri_;
};

Result<std::shared_ptr<const Compiled>> Compiler::Run(std::unique_ptr<const Value> document) {
  const Value* root = document.get();
  if (Error err = AddDocument(std::move(document), kDefaultBase, "#")) return Unexpected(err);
  out_->root = Reserve(root);
  // Every schema of the document is compiled, referenced or not, so that each one is checked; a
  // reference may pull in more (a built-in document, a schema inside an unknown keyword).
  size_t reserved = 0;
  // Compiling a reference can add to both lists, so the loop ends only when neither has anything
  // left. One round is enough when the references reach only schemas that are already scanned.
  while (reserved < scanned_.size() || workDone_ < work_.size()) {
    for (; reserved < scanned_.size(); ++reserved) Reserve(scanned_[reserved]);
    while (workDone_ < work_.size()) {
      auto [v, id] = work_[workDone_++];
      if (Error err = CompileNode(v, id)) return Unexpected(err);
    }
  }
  // Has to follow the loop: references can add resources, and ids_.at needs the node that the loop
  // has made for each anchored schema. Plain anchors are dropped here, because references through
  // them have already become node indexes.
  for (const ResourceEntry& r : resources_) {
    detail::Resource resource{r.uri, {}};
    for (const Anchor& a : r.anchors) {
      if (a.dynamic) resource.dynamicAnchors.emplace_back(a.name, ids_.at(a.value));
    }
    out_->resources.push_back(std::move(resource));
  }
  if (Error err = CheckCycles()) return Unexpected(err);
  if (Error err = CheckDepth()) return Unexpected(err);
  return std::shared_ptr<const Compiled>(std::move(out_));
}

// Takes ownership before anything else, so that the pointers kept by later steps last as long as
// the compiled schema. The resource index 0 has no effect: Scan registers a resource for a
// document's root and overwrites it.
Error Compiler::AddDocument(std::unique_ptr<const Value> document, std::string_view base,
                            std::string locationPrefix) {
  const Value* root = document.get();
  out_->documents.push_back(std::move(document));
  if (!IsSchemaValue(*root)) {
    return Invalid(locationPrefix, "a schema must be an object or a boolean, not {}", json::KindName(root->kind()));
  }
  return Scan(root, Place{0, std::string(base), std::move(locationPrefix)}, true);
}

// Visits root and the schemas below it, each child inheriting the resource and base its parent
// ended up with. documentRoot makes root a resource even without an "$id"; Resolve passes false,
// since its target belongs to the resource around it unless it has an "$id" of its own.
Error Compiler::Scan(const Value* root, Place rootPlace, bool documentRoot) {
  std::vector<std::pair<const Value*, Place>> pending;
  pending.emplace_back(root, std::move(rootPlace));
  while (!pending.empty()) {
    auto [v, place] = std::move(pending.back());
    pending.pop_back();
    // With x an unknown keyword, a reference to "#/x/properties/a" scans a alone, and a later one
    // to "#/x" walks down to a again. Without this stop, an "$id" in a would be reported as a
    // duplicate of itself.
    if (places_.contains(v)) continue;
    bool isRoot = documentRoot && v == root;
    const Value* id = v->Find("$id");
    if (id != nullptr || isRoot) {
      std::string resolved = place.base;
      if (id != nullptr) {
        if (!id->IsString()) return Invalid(At(place, "$id"), "$id must be a string");
        resolved = uri::Resolve(place.base, id->AsString());
        if (!uri::Fragment(resolved).empty()) {
          return Invalid(At(place, "$id"), "$id {} must not have a fragment", Quote(id->AsString()));
        }
      }
      // A root without an "$id" is registered under the base it was given, so a reference that is
      // only a fragment finds it through the same table as any other.
      std::string uri(uri::WithoutFragment(resolved));
      if (resourceByUri_.contains(uri)) {
        return Invalid(At(place, "$id"), "more than one schema is identified as {}", Quote(uri));
      }
      resourceByUri_.emplace(uri, static_cast<uint32_t>(resources_.size()));
      // Changed before the anchors and children are read, so both belong to the new resource: an
      // "$anchor" beside an "$id" is found under the URI which that "$id" sets.
      place.resource = static_cast<uint32_t>(resources_.size());
      place.base = uri;
      resources_.push_back(ResourceEntry{uri, v, place.location, {}});
    }
    for (std::string_view keyword : {"$anchor", "$dynamicAnchor"}) {
      const Value* anchor = v->Find(keyword);
      if (anchor == nullptr) continue;
      if (!anchor->IsString() || !IsAnchorName(anchor->AsString())) {
        return Invalid(At(place, keyword), "{} must be a name of letters, digits, \"_\", \"-\" and \".\" that starts "
                       "with a letter or \"_\"", keyword);
      }
      auto& anchors = resources_[place.resource].anchors;
      bool dynamic = keyword == "$dynamicAnchor";
      auto same = std::find_if(anchors.begin(), anchors.end(), [&](const Anchor& a) { return a.name == anchor->AsString(); });
      if (same != anchors.end()) {
        // A schema may give one name in both keywords, which makes a single dynamic anchor. The
        // same name on another schema of the resource is an error, while another resource may use
        // it again.
        if (same->value == v) {
          same->dynamic = same->dynamic || dynamic;
          continue;
        }
        return Invalid(At(place, keyword), "the anchor {} is defined twice in {}", Quote(anchor->AsString()),
                       Quote(resources_[place.resource].uri));
      }
      anchors.push_back(Anchor{anchor->AsString(), v, dynamic});
    }
    scanned_.push_back(v);
    if (!v->IsObject()) {
      places_.emplace(v, std::move(place));
      continue;
    }
    // Pushed in reverse so that the document is visited in order.
    std::vector<std::pair<const Value*, Place>> children;
    for (const auto& [keyword, holds] : kApplicators) {
      const Value* child = v->Find(keyword);
      if (child == nullptr) continue;
      std::string at = At(place, keyword);
      auto add = [&](const Value& c, std::string location) {
        // A child of the wrong kind is passed over in silence; Subschema rejects it when the
        // parent is compiled, with a message that fits the keyword.
        if (IsSchemaValue(c)) children.emplace_back(&c, Place{place.resource, place.base, std::move(location)});
      };
      if (holds == Holds::Schema) {
        add(*child, at);
      } else if (holds == Holds::SchemaList && child->IsArray()) {
        const auto& list = child->AsArray();
        for (size_t i = 0; i < list.size(); ++i) add(list[i], at + "/" + std::to_string(i));
      } else if (holds == Holds::SchemaMap && child->IsObject()) {
        for (const auto& [key, c] : child->AsObject()) add(c, at + "/" + EscapeToken(key));
      }
    }
    places_.emplace(v, std::move(place));
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(std::move(*it));
  }
  return Error();
}

// Returns the same index for v on each call and queues v on the first. The node stays empty until
// CompileNode reaches it, so a caller may store the index but not read the node; this is how a
// schema can refer to itself. v must have been scanned before its turn in work_ comes.
NodeId Compiler::Reserve(const Value* v) {
  auto [it, inserted] = ids_.emplace(v, static_cast<NodeId>(out_->nodes.size()));
  if (inserted) {
    out_->nodes.emplace_back();
    work_.emplace_back(v, it->second);
  }
  return it->second;
}

// Reports a wrong kind at the child's own location: in {"allOf": [true, 3]} the 3 fails at
// "#/allOf/1".
Result<NodeId> Compiler::Subschema(const std::string& at, std::string_view keyword, const Value& val) {
  if (!IsSchemaValue(val)) {
    if (keyword == "items" && val.IsArray()) {
      return Unexpected(Invalid(at, "items must be a schema (an object or a boolean); a list of schemas for the "
                                "first items is prefixItems"));
    }
    return Unexpected(Invalid(at, "{} must hold schemas (objects or booleans), not {}", keyword,
                              json::KindName(val.kind())));
  }
  return Reserve(&val);
}

// The URI without its fragment picks the resource; the fragment then picks the schema, being empty
// for the root, a JSON Pointer if it starts with "/", and an anchor otherwise. dynamicAnchor is
// written only when a dynamic anchor is reached by its name, so the caller passes it in empty, or
// null when the difference does not matter to the keyword.
Result<const Value*> Compiler::Resolve(const Place& place, std::string_view keyword, std::string_view ref,
                                       std::string* dynamicAnchor) {
  std::string at = At(place, keyword);
  // With the base "urn:korvala:schema", the reference "#/$defs/a%20b" gives that base as the
  // document and "/$defs/a b" as the fragment. Decoding comes before the split at "/", so %2F acts
  // as a separator and a slash inside a key must be written ~1.
  std::string target = uri::Resolve(place.base, ref);
  std::string document(uri::WithoutFragment(target));
  std::string fragment;
  if (!uri::PercentDecode(uri::Fragment(target), fragment)) {
    return Unexpected(Invalid(at, "{} {} has a malformed %-escape", keyword, Quote(ref)));
  }
  auto found = resourceByUri_.find(document);
  if (found == resourceByUri_.end()) {
    // A built-in document is parsed on the first reference to it. After that the lookup above
    // finds it, and its schemas are compiled with the rest because AddDocument puts them in
    // scanned_.
    std::string_view builtin = BuiltinDocument(document);
    if (!builtin.empty()) {
      auto parsed = json::Parse(builtin);
      if (!parsed) return Unexpected(Wrap(parsed.error(), "jsonschema: built-in meta-schema"));
      auto doc = std::make_unique<const Value>(std::move(*parsed));
      if (Error err = AddDocument(std::move(doc), document, document + "#")) return Unexpected(err);
      found = resourceByUri_.find(document);
    }
  }
  if (found == resourceByUri_.end()) {
    return Unexpected(Wrapf(ErrExternalReference,
                            "jsonschema: invalid schema {} at {}: {} {} names a document outside the schema; "
                            "only references within the schema are followed",
                            Quote(name_), Quote(at), keyword, Quote(ref)));
  }
  // Refers into a vector that the Scan call near the end may grow, so it must not be used after
  // that call.
  const ResourceEntry& resource = resources_[found->second];
  if (fragment.empty()) return resource.root;

  if (fragment[0] != '/') {
    for (const Anchor& a : resource.anchors) {
      if (a.name != fragment) continue;
      if (a.dynamic && dynamicAnchor != nullptr) *dynamicAnchor = a.name;
      return a.value;
    }
    return Unexpected(Invalid(at, "{} {}: no anchor {} in {}", keyword, Quote(ref), Quote(fragment), Quote(resource.uri)));
  }

  // A JSON Pointer from the resource's root. It may lead into values that are not schemas by their
  // keyword ("examples", unknown keywords); such a target takes the base of the nearest schema above it.
  const Value* cur = resource.root;
  const Value* lastSchema = cur;
  std::string location = resource.location;
  size_t pos = 1;
  while (true) {
    size_t end = fragment.find('/', pos);
    std::string token = fragment.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // Undoes EscapeToken in one pass. The search goes on behind each replaced character, so "~01"
    // becomes "~1" and not "/". A "~" that ends the token or stands before anything but 0 or 1 is
    // an error.
    for (size_t i = 0; (i = token.find('~', i)) != std::string::npos; ++i) {
      if (i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        token.replace(i, 2, token[i + 1] == '0' ? "~" : "/");
      } else {
        return Unexpected(Invalid(at, "{} {} is not a valid JSON Pointer", keyword, Quote(ref)));
      }
    }
    const Value* next = nullptr;
    if (cur->IsObject()) {
      next = cur->Find(token);
    } else if (cur->IsArray()) {
      bool digits = !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
      // "0" and "12" are indexes, "01" is not. Allowing at most nine digits keeps std::stoul in
      // range; a longer number points to nothing.
      if (digits && (token == "0" || token[0] != '0') && token.size() < 10) {
        size_t index = std::stoul(token);
        if (index < cur->AsArray().size()) next = &cur->AsArray()[index];
      }
    }
    if (next == nullptr) {
      return Unexpected(Invalid(at, "{} {} points to nothing in {}", keyword, Quote(ref), Quote(resource.uri)));
    }
    cur = next;
    location += "/" + EscapeToken(token);
    // The path may enter a schema with its own "$id", so the base comes from the nearest scanned
    // schema and not from the resource where the pointer started.
    if (places_.contains(cur)) lastSchema = cur;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  if (!IsSchemaValue(*cur)) {
    return Unexpected(Invalid(at, "{} {} points to {}, not to a schema", keyword, Quote(ref), json::KindName(cur->kind())));
  }
  // The target lies under a keyword that Scan does not follow. Scanning it gives it the Place that
  // compiling needs, and adds it and the schemas below it to scanned_, for which Run goes round
  // again.
  if (!places_.contains(cur)) {
    const Place& above = places_.at(lastSchema);
    if (Error err = Scan(cur, Place{above.resource, above.base, location}, false)) return Unexpected(err);
  }
  return cur;
}

Error Compiler::CompileNode(const Value* v, NodeId id) {
  const Place& place = places_.at(v);
  // Filled aside and moved in at the end: the keywords reserve further nodes, which can reallocate
  // out_->nodes and would leave a reference to nodes[id] dangling.
  Node n;
  n.location = place.location;
  n.resource = place.resource;
  if (v->IsBool()) {
    n.isBoolean = true;
    n.booleanValue = v->AsBool();
  } else {
    for (const auto& [key, val] : v->AsObject()) {
      if (Error err = CompileKeyword(place, n, key, val)) return err;
    }
    n.collectsAnnotations = n.unevaluatedItems != kNoNode || n.unevaluatedProperties != kNoNode;
  }
  out_->nodes[id] = std::move(n);
  return Error();
}

// Each branch returns, so a keyword is handled once and an unknown one falls through to the end.
// The lambdas that fill lists append to them, which lets two keywords feed one field.
Error Compiler::CompileKeyword(const Place& place, Node& n, std::string_view key, const Value& val) {
  auto schema = [&](NodeId& into) -> Error {
    auto sub = Subschema(At(place, key), key, val);
    if (!sub) return sub.error();
    into = *sub;
    return Error();
  };
  auto schemaList = [&](std::vector<NodeId>& into) -> Error {
    if (!val.IsArray() || val.AsArray().empty()) {
      return Invalid(At(place, key), "{} must be a non-empty array of schemas", key);
    }
    const auto& list = val.AsArray();
    for (size_t i = 0; i < list.size(); ++i) {
      auto sub = Subschema(At(place, key) + "/" + std::to_string(i), key, list[i]);
      if (!sub) return sub.error();
      into.push_back(*sub);
    }
    return Error();
  };
  auto schemaMap = [&](std::vector<std::pair<std::string, NodeId>>& into) -> Error {
    if (!val.IsObject()) return Invalid(At(place, key), "{} must be an object of schemas", key);
    for (const auto& [name, sub] : val.AsObject()) {
      auto id = Subschema(At(place, key) + "/" + EscapeToken(name), key, sub);
      if (!id) return id.error();
      into.emplace_back(name, *id);
    }
    return Error();
  };
  auto count = [&](std::optional<uint64_t>& into) -> Error {
    into = NonNegativeInteger(val);
    if (!into) return Invalid(At(place, key), "{} must be a non-negative integer, not {}", key, json::RawText(val));
    return Error();
  };
  auto number = [&](std::optional<double>& into) -> Error {
    if (!val.IsNumber()) return Invalid(At(place, key), "{} must be a number, not {}", key, json::KindName(val.kind()));
    into = val.AsNumber();
    return Error();
  };
  auto kind = [&](bool ok, std::string_view what) -> Error {
    if (!ok) return Invalid(At(place, key), "{} must be {}", key, what);
    return Error();
  };
  auto pattern = [&](std::string_view source, std::string_view at) -> Result<detail::Pattern> {
    auto re = CompilePattern(TranslatePattern(source));
    if (!re) {
      return Unexpected(Invalid(at, "invalid regular expression {}: {}", Quote(source), re.error().Message()));
    }
    return detail::Pattern{std::string(source), std::move(*re)};
  };

  if (key == "$schema") {
    if (!val.IsString()) return Invalid(At(place, key), "$schema must be a string");
    std::string_view dialect = val.AsString();
    if (dialect.ends_with('#')) dialect.remove_suffix(1);
    if (dialect != kDialect) {
      return Wrapf(ErrExternalReference,
                   "jsonschema: invalid schema {} at {}: $schema {} is not supported; schemas are read as draft "
                   "2020-12 and no other meta-schema is loaded",
                   Quote(name_), Quote(At(place, key)), Quote(val.AsString()));
    }
    return Error();
  }
  // References are resolved in every schema, so a broken one fails the compile even where nothing
  // uses it. Keywords beside "$ref" keep their own fields in the node.
  if (key == "$ref" || key == "$dynamicRef") {
    if (!val.IsString()) return Invalid(At(place, key), "{} must be a string", key);
    bool dynamic = key == "$dynamicRef";
    std::string anchor;
    auto target = Resolve(place, key, val.AsString(), dynamic ? &anchor : nullptr);
    if (!target) return target.error();
    if (dynamic) {
      n.dynamicRef = Reserve(*target);
      n.dynamicAnchor = std::move(anchor);
    } else {
      n.ref = Reserve(*target);
    }
    return Error();
  }
  if (key == "$id" || key == "$anchor" || key == "$dynamicAnchor") return Error();  // checked by Scan
  if (key == "$defs") {
    if (!val.IsObject()) return Invalid(At(place, key), "$defs must be an object of schemas");
    // Definitions get no field in n, since they apply to nothing until referenced. Subschema still
    // reserves a node for each, which is what gets it checked.
    for (const auto& [name, sub] : val.AsObject()) {
      auto id = Subschema(At(place, key) + "/" + EscapeToken(name), key, sub);
      if (!id) return id.error();
    }
    return Error();
  }
  if (key == "$vocabulary") {
    bool ok = val.IsObject() && std::all_of(val.AsObject().begin(), val.AsObject().end(),
                                            [](const auto& m) { return m.second.IsBool(); });
    return kind(ok, "an object of booleans");
  }
  if (key == "$comment" || key == "title" || key == "description" || key == "format" || key == "contentEncoding" ||
      key == "contentMediaType") {
    return kind(val.IsString(), "a string");
  }
  if (key == "deprecated" || key == "readOnly" || key == "writeOnly") return kind(val.IsBool(), "a boolean");
  if (key == "examples") return kind(val.IsArray(), "an array");
  if (key == "default") return Error();

  if (key == "type") {
    // Names become bits: ["string", "null"] gives 64 | 1 = 65. Zero is left to mean that there is
    // no "type", and an empty array, which would also give zero, is refused below. number and
    // integer have separate bits, so naming both is no repeat.
    auto bit = [&](const Value& t) -> Error {
      auto b = t.IsString() ? TypeBit(t.AsString()) : std::nullopt;
      if (!b) {
        return Invalid(At(place, key), "type must name array, boolean, integer, null, number, object or string, not {}",
                       json::RawText(t));
      }
      if (n.types & *b) return Invalid(At(place, key), "type names {} twice", json::RawText(t));
      n.types |= *b;
      return Error();
    };
    if (val.IsArray()) {
      if (val.AsArray().empty()) return Invalid(At(place, key), "type must not be an empty array");
      for (const Value& t : val.AsArray()) {
        if (Error err = bit(t)) return err;
      }
      return Error();
    }
    return bit(val);
  }
  if (key == "enum") {
    if (Error err = kind(val.IsArray(), "an array")) return err;
    // Points into the document instead of copying it. The compiled schema owns its documents, so
    // this pointer and constValue last as long as the node.
    n.enumValues = &val;
    return Error();
  }
  if (key == "const") {
    n.constValue = &val;
    return Error();
  }
  if (key == "multipleOf") {
    if (!val.IsNumber() || !(val.AsNumber() > 0)) return Invalid(At(place, key), "multipleOf must be a number greater than 0");
    n.multipleOf = val.AsNumber();
    return Error();
  }
  if (key == "maximum") return number(n.maximum);
  if (key == "exclusiveMaximum") return number(n.exclusiveMaximum);
  if (key == "minimum") return number(n.minimum);
  if (key == "exclusiveMinimum") return number(n.exclusiveMinimum);
  if (key == "maxLength") return count(n.maxLength);
  if (key == "minLength") return count(n.minLength);
  if (key == "maxItems") return count(n.maxItems);
  if (key == "minItems") return count(n.minItems);
  if (key == "maxContains") return count(n.maxContains);
  if (key == "minContains") return count(n.minContains);
  if (key == "maxProperties") return count(n.maxProperties);
  if (key == "minProperties") return count(n.minProperties);
  if (key == "pattern") {
    if (Error err = kind(val.IsString(), "a string")) return err;
    auto p = pattern(val.AsString(), At(place, key));
    if (!p) return p.error();
    n.pattern = std::move(*p);
    return Error();
  }
  if (key == "uniqueItems") {
    if (Error err = kind(val.IsBool(), "a boolean")) return err;
    n.uniqueItems = val.AsBool();
    return Error();
  }
  if (key == "required") {
    if (Error err = kind(UniqueStrings(val), "an array of distinct strings")) return err;
    for (const Value& r : val.AsArray()) n.required.push_back(r.AsString());
    std::sort(n.required.begin(), n.required.end());  // the validator merges it with an object's keys
    return Error();
  }
  if (key == "dependentRequired") {
    if (!val.IsObject()) return Invalid(At(place, key), "dependentRequired must be an object");
    for (const auto& [name, list] : val.AsObject()) {
      if (!UniqueStrings(list)) {
        return Invalid(At(place, key) + "/" + EscapeToken(name), "dependentRequired must map to arrays of distinct strings");
      }
      std::vector<std::string> names;
      for (const Value& r : list.AsArray()) names.push_back(r.AsString());
      n.dependentRequired.emplace_back(name, std::move(names));
    }
    return Error();
  }
  if (key == "dependencies") {
    // The keyword that dependentRequired and dependentSchemas replaced; older schemas still use it.
    if (!val.IsObject()) return Invalid(At(place, key), "dependencies must be an object");
    // The kind of each value picks the field: under "a", ["b"] goes to dependentRequired, and an
    // object or boolean to dependentSchemas. Entries join those of the newer keywords, so a schema
    // that uses both keeps both, and a name may occur twice.
    for (const auto& [name, dep] : val.AsObject()) {
      if (dep.IsArray()) {
        if (!UniqueStrings(dep)) {
          return Invalid(At(place, key) + "/" + EscapeToken(name), "dependencies must map to schemas or arrays of "
                         "distinct strings");
        }
        std::vector<std::string> names;
        for (const Value& r : dep.AsArray()) names.push_back(r.AsString());
        n.dependentRequired.emplace_back(name, std::move(names));
      } else {
        auto id = Subschema(At(place, key) + "/" + EscapeToken(name), key, dep);
        if (!id) return id.error();
        n.dependentSchemas.emplace_back(name, *id);
      }
    }
    return Error();
  }
  if (key == "properties") return schemaMap(n.properties);
  if (key == "dependentSchemas") return schemaMap(n.dependentSchemas);
  if (key == "patternProperties") {
    if (!val.IsObject()) return Invalid(At(place, key), "patternProperties must be an object of schemas");
    for (const auto& [source, sub] : val.AsObject()) {
      std::string at = At(place, key) + "/" + EscapeToken(source);
      auto p = pattern(source, at);
      if (!p) return p.error();
      auto id = Subschema(at, key, sub);
      if (!id) return id.error();
      n.patternProperties.emplace_back(std::move(*p), *id);
    }
    return Error();
  }
  if (key == "additionalProperties") return schema(n.additionalProperties);
  if (key == "propertyNames") return schema(n.propertyNames);
  if (key == "unevaluatedProperties") return schema(n.unevaluatedProperties);
  if (key == "items") return schema(n.items);
  if (key == "contains") return schema(n.contains);
  if (key == "unevaluatedItems") return schema(n.unevaluatedItems);
  if (key == "not") return schema(n.notSchema);
  if (key == "if") return schema(n.ifSchema);
  if (key == "then") return schema(n.thenSchema);
  if (key == "else") return schema(n.elseSchema);
  if (key == "contentSchema") {
    NodeId unused;
    return schema(unused);  // an annotation, checked but never applied
  }
  if (key == "prefixItems") return schemaList(n.prefixItems);
  if (key == "allOf") return schemaList(n.allOf);
  if (key == "anyOf") return schemaList(n.anyOf);
  if (key == "oneOf") return schemaList(n.oneOf);
  return Error();  // unknown keywords are annotations
}

// A cycle of schemas applied to the same value (through $ref, allOf, anyOf, oneOf, not or if)
// would recurse forever on any value that reaches it.
Error Compiler::CheckCycles() {
  const auto& nodes = out_->nodes;
  auto edges = [&](NodeId id, std::vector<NodeId>& into) {
    const Node& n = nodes[id];
    into.clear();
    if (n.ref != kNoNode) into.push_back(n.ref);
    into.insert(into.end(), n.allOf.begin(), n.allOf.end());
    into.insert(into.end(), n.anyOf.begin(), n.anyOf.end());
    into.insert(into.end(), n.oneOf.begin(), n.oneOf.end());
    if (n.notSchema != kNoNode) into.push_back(n.notSchema);
    if (n.ifSchema != kNoNode) into.push_back(n.ifSchema);
  };
  enum : uint8_t { kUnseen, kOnPath, kDone };
  // kOnPath marks the nodes of the current path and kDone those walked to the end. Meeting the
  // first closes a cycle; meeting the second means that two schemas share a third, which is
  // allowed.
  std::vector<uint8_t> state(nodes.size(), kUnseen);
  struct Frame {
    NodeId id;
    std::vector<NodeId> next;
    size_t i = 0;
  };
  // Starting from each node, not just the root, also finds a cycle among definitions that nothing
  // references. Nodes already done are skipped, so each is expanded once.
  for (NodeId start = 0; start < nodes.size(); ++start) {
    if (state[start] != kUnseen) continue;
    std::vector<Frame> path;
    path.push_back(Frame{start, {}, 0});
    edges(start, path.back().next);
    state[start] = kOnPath;
    while (!path.empty()) {
      Frame& f = path.back();
      if (f.i == f.next.size()) {
        state[f.id] = kDone;
        path.pop_back();
        continue;
      }
      NodeId to = f.next[f.i++];
      // If a and b in "$defs" refer to each other, the path is a, b when a turns up again, and the
      // message shows "#/$defs/a -> #/$defs/b -> #/$defs/a". Schemas that only lead to the cycle
      // are left out.
      if (state[to] == kOnPath) {
        std::string cycle;
        auto from = std::find_if(path.begin(), path.end(), [&](const Frame& p) { return p.id == to; });
        for (auto it = from; it != path.end(); ++it) cycle += nodes[it->id].location + " -> ";
        cycle += nodes[to].location;
        return Invalid(nodes[to].location, "the schemas {} apply each other to the same value without end", cycle);
      }
      if (state[to] == kUnseen) {
        state[to] = kOnPath;
        Frame next{to, {}, 0};
        edges(to, next.next);
        // This can reallocate path, so f must not be used afterwards.
        path.push_back(std::move(next));
      }
    }
  }
  return Error();
}

// A chain of schemas, each applied inside the one before, longer than the validator follows would
// fail every value that walks it (a chain of references through $defs needs no deep document). So
// the longest chain from the root, cycles left out, must fit the evaluation depth.
Error Compiler::CheckDepth() {
  const auto& nodes = out_->nodes;
  auto edges = [&](NodeId id, std::vector<NodeId>& into) {
    const Node& n = nodes[id];
    into.clear();
    // Wider than the set in CheckCycles: keywords that move on to an item, a property or its name
    // count too, since each applied schema adds to the depth whichever value it looks at.
    // "$dynamicRef" counts with its static target.
    for (NodeId one : {n.ref, n.dynamicRef, n.items, n.contains, n.unevaluatedItems, n.additionalProperties,
                       n.propertyNames, n.unevaluatedProperties, n.notSchema, n.ifSchema, n.thenSchema,
                       n.elseSchema}) {
      if (one != kNoNode) into.push_back(one);
    }
    for (const auto* list : {&n.prefixItems, &n.allOf, &n.anyOf, &n.oneOf}) {
      into.insert(into.end(), list->begin(), list->end());
    }
    for (const auto& [key, to] : n.properties) into.push_back(to);
    for (const auto& [pattern, to] : n.patternProperties) into.push_back(to);
    for (const auto& [key, to] : n.dependentSchemas) into.push_back(to);
  };
  // Schemas on the longest chain that starts at a node, the node included (a boolean one costs
  // the validator no level); kUnknown until the node's walk is done.
  constexpr uint32_t kUnknown = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> longest(nodes.size(), kUnknown);
  std::vector<bool> onPath(nodes.size(), false);
  struct Frame {
    NodeId id;
    std::vector<NodeId> next;
    size_t i = 0;
    uint32_t below = 0;
  };
  std::vector<Frame> path;
  path.push_back(Frame{out_->root, {}, 0, 0});
  edges(out_->root, path.back().next);
  onPath[out_->root] = true;
  while (!path.empty()) {
    Frame& f = path.back();
    if (f.i == f.next.size()) {
      // For a root with one property whose schema is {}, the child has nothing below it and gets
      // 1, which makes the root 2. With true in place of {} the child gets 0 and the root 1.
      longest[f.id] = f.below + (nodes[f.id].isBoolean ? 0 : 1);
      onPath[f.id] = false;
      uint32_t done = longest[f.id];
      path.pop_back();
      if (!path.empty()) path.back().below = std::max(path.back().below, done);
      continue;
    }
    NodeId to = f.next[f.i++];
    if (onPath[to]) continue;  // a cycle: each round consumes a level of the value, which bounds it
    // A schema shared by several others is measured once and its length reused; walking it again
    // from each of them would multiply the work at every shared level.
    if (longest[to] != kUnknown) {
      f.below = std::max(f.below, longest[to]);
      continue;
    }
    onPath[to] = true;
    Frame next{to, {}, 0, 0};
    edges(to, next.next);
    path.push_back(std::move(next));
  }
  if (longest[out_->root] > kMaxEvaluationDepth) {
    return Invalid(nodes[out_->root].location,
                   "its schemas apply one inside another {} deep (through references and nested subschemas), more "
                   "than the {} a value is checked through",
                   longest[out_->root], kMaxEvaluationDepth);
  }
  return Error();
}

}  // namespace

const std::string& Schema::Name() const {
  // Static because the function returns a reference, and a handle without a compiled schema has no
  // name of its own to refer to.
  static const std::string kNone;
  return impl_ ? impl_->name : kNone;
}

Result<Schema> Compile(std::string_view name, const json::Value& document) {
  // A document that arrives already parsed may not have been held to this limit, so it is measured
  // before the compiler sees it. The overload for text leaves the limit to the parser.
  if (!WithinDepth(document, kMaxSchemaDepth)) {
    return Unexpected(Errorf("jsonschema: invalid schema {}: nested deeper than {} levels", Quote(name), kMaxSchemaDepth));
  }
  // The compiler is given its own copy, because the nodes point into the document while the caller
  // keeps this one.
  auto compiled = Compiler(std::string(name)).Run(std::make_unique<const Value>(document));
  if (!compiled) return Unexpected(compiled.error());
  return detail::Access::Make(std::move(*compiled));
}

Result<Schema> Compile(std::string_view name, std::string_view text) {
  auto parsed = json::Parse(text, json::ParseOptions{.maxDepth = kMaxSchemaDepth});
  if (!parsed) return Unexpected(Wrapf(parsed.error(), "jsonschema: schema {} is not valid JSON: {}", Quote(name), parsed.error()));
  auto compiled = Compiler(std::string(name)).Run(std::make_unique<const Value>(std::move(*parsed)));
  if (!compiled) return Unexpected(compiled.error());
  return detail::Access::Make(std::move(*compiled));
}

}  // namespace korvala::old::jsonutil::jsonschema
