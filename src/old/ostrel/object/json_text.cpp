#include "old/ostrel/object/json_text.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "base/json.hpp"
#include "old/ostrel/object/native.hpp"

namespace korvala::old::ostrel::object {

namespace {

namespace od = simdjson::ondemand;

// The parser's buffers grow to the largest text a thread has read and are kept for the next text;
// the text is copied into room the parser may read past, as it requires.
struct ThreadParser {
  od::parser parser;
  std::string room;

  simdjson::padded_string_view Pad(std::string_view text) {
    if (room.size() < text.size() + simdjson::SIMDJSON_PADDING) room.resize(text.size() + simdjson::SIMDJSON_PADDING);
    std::copy(text.begin(), text.end(), room.begin());
    return simdjson::padded_string_view(room.data(), text.size(), room.size());
  }
};

ThreadParser& Parser() {
  static thread_local ThreadParser p;
  return p;
}

// Anything the direct reading does not take (an error, deep nesting, a surrogate escape it
// refuses) is read the general way, which gives the same values or errors.
struct NotTaken {};

// On-Demand does not bound nesting, and the reading recurses once per level: deeper text goes the
// general way, whose parser is not recursive, so no thread's stack decides what a text gives. The
// store's canonical text nests no deeper than this.
constexpr int kMaxDirectDepth = 64;

Ref<HashMap> ObjectOf(od::object object, int depth);

ObjectRef ValueOf(od::value value, int depth) {
  od::json_type type;
  if (value.type().get(type)) throw NotTaken{};
  switch (type) {
    case od::json_type::null: {
      bool null = false;
      if (value.is_null().get(null) || !null) throw NotTaken{};
      return NullObject();
    }
    case od::json_type::boolean: {
      bool b;
      if (value.get_bool().get(b)) throw NotTaken{};
      return NativeBoolToBooleanObject(b);
    }
    case od::json_type::number: {
      // Every JSON number is a FLOAT: the double its text rounds to, as the general reader makes.
      double d;
      if (value.get_double().get(d)) throw NotTaken{};
      return NewFloat(d);
    }
    case od::json_type::string: {
      std::string_view s;
      if (value.get_string().get(s)) throw NotTaken{};
      return NewString(std::string(s));
    }
    case od::json_type::array: {
      od::array array;
      if (depth == kMaxDirectDepth || value.get_array().get(array)) throw NotTaken{};
      auto out = Make<Array>();
      for (auto element : array) {
        od::value v;
        if (element.get(v)) throw NotTaken{};
        out->elements.push_back(ValueOf(v, depth + 1));
      }
      return ObjectRef(std::move(out));
    }
    case od::json_type::object: {
      od::object object;
      if (depth == kMaxDirectDepth || value.get_object().get(object)) throw NotTaken{};
      return ObjectRef(ObjectOf(object, depth + 1));
    }
  }
  throw NotTaken{};
}

Ref<HashMap> ObjectOf(od::object object, int depth) {
  auto map = Make<HashMap>();
  bool sorted = true;
  for (auto field : object) {
    std::string_view key;
    od::value value;
    if (field.unescaped_key().get(key) || field.value().get(value)) throw NotTaken{};
    // A repeated key would have to replace the earlier value: the general reader keeps the last.
    if (!map->empty() && key <= As<String>(*map->Pairs().back().key).value) {
      if (map->FindString(key) != nullptr) throw NotTaken{};
      sorted = false;
    }
    std::string name(key);
    map->SetString(std::move(name), ValueOf(value, depth));
  }
  if (!sorted) map->SortByStringKeys();
  return map;
}

Result<Ref<HashMap>> Build(std::string_view text) {
  ThreadParser& p = Parser();
  try {
    od::document doc;
    if (p.parser.iterate(p.Pad(text)).get(doc)) throw NotTaken{};
    od::object object;
    if (doc.get_object().get(object)) throw NotTaken{};
    Ref<HashMap> map = ObjectOf(object, 1);
    // Past the object's last token lies nothing but white space.
    const char* rest = nullptr;
    if (doc.current_location().get(rest) == simdjson::SUCCESS) throw NotTaken{};
    return map;
  } catch (const NotTaken&) {
  }
  auto parsed = json::Parse(text);
  if (!parsed) return Unexpected(parsed.error());
  if (!parsed->IsObject()) return Unexpected(korvala::Error::New("value is not a map"));
  auto map = HashMapFromNative(parsed->AsObject());
  if (!map) return Unexpected(map.error());
  // A new record nobody else holds yet.
  return Ref<HashMap>(const_cast<HashMap*>(map->get()));
}

// A top-level member of a canonical object's text found by walking its bytes, without a parser:
// a query mostly reads one plain field of each event's data. What the walk is not sure of (an
// escape, a key whose hash is met twice, a value that is not plain text, a small integer or a
// literal, any byte out of the canonical shape) it leaves to the parser.
enum class Walked { kFound, kAbsent, kUnsure };

// The end of the string that opens at i, or npos; escaped set when it holds an escape.
size_t StringEnd(std::string_view t, size_t i, bool& escaped) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '"') return i;
    if (t[i] == '\\') {
      escaped = true;
      ++i;
    }
  }
  return std::string_view::npos;
}

// The end of the value that begins at i (one past it), or npos.
size_t ValueEnd(std::string_view t, size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') {
    bool escaped = false;
    const size_t end = StringEnd(t, i, escaped);
    return end == std::string_view::npos ? end : end + 1;
  }
  if (t[i] == '{' || t[i] == '[') {
    size_t depth = 0;
    for (; i < t.size(); ++i) {
      const char c = t[i];
      if (c == '"') {
        bool escaped = false;
        i = StringEnd(t, i, escaped);
        if (i == std::string_view::npos) return i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}') ++i;
  return i;
}

// The value of a plain member: an ASCII string without escapes, an integer of at most 15 digits
// (exact as a double, as the parser gives every number), true, false or null.
ObjectRef PlainValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"') {
    const std::string_view text = v.substr(1, v.size() - 2);
    for (const char c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80 || c == '\\') return nullptr;
    }
    return NewString(std::string(text));
  }
  if (v == "true") return TrueObject();
  if (v == "false") return FalseObject();
  if (v == "null") return NullObject();
  const bool negative = !v.empty() && v.front() == '-';
  const std::string_view digits = negative ? v.substr(1) : v;
  if (digits.empty() || digits.size() > 15 || (digits.size() > 1 && digits.front() == '0')) return nullptr;
  int64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return nullptr;
    n = n * 10 + (c - '0');
  }
  // -0 is the negative zero the parser makes of it.
  return NewFloat(negative ? -static_cast<double>(n) : static_cast<double>(n));
}

Walked WalkToMember(std::string_view t, uint64_t hash, std::string_view& name, ObjectRef& value) {
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return Walked::kUnsure;
  if (t.size() == 2) return Walked::kAbsent;
  std::string_view found;
  size_t i = 1;
  for (;;) {
    if (t[i] != '"') return Walked::kUnsure;
    bool escaped = false;
    const size_t keyEnd = StringEnd(t, i, escaped);
    if (escaped || keyEnd == std::string_view::npos || keyEnd + 1 >= t.size() || t[keyEnd + 1] != ':') {
      return Walked::kUnsure;
    }
    const std::string_view key = t.substr(i + 1, keyEnd - i - 1);
    const size_t begin = keyEnd + 2;
    const size_t end = ValueEnd(t, begin);
    if (end == std::string_view::npos || end >= t.size() || end == begin) return Walked::kUnsure;
    if (FNV1a(key) == hash) {
      if (!found.empty()) return Walked::kUnsure;
      name = key;
      found = t.substr(begin, end - begin);
    }
    if (t[end] == '}') {
      if (end + 1 != t.size()) return Walked::kUnsure;
      break;
    }
    if (t[end] != ',') return Walked::kUnsure;
    i = end + 1;
    if (i >= t.size()) return Walked::kUnsure;
  }
  if (found.empty()) return Walked::kAbsent;
  value = PlainValue(found);
  return value ? Walked::kFound : Walked::kUnsure;
}

}  // namespace

Result<Ref<const HashMap>> HashMapFromJSONText(std::string_view text) {
  auto map = Build(text);
  if (!map) return Unexpected(map.error());
  return Ref<const HashMap>(std::move(*map));
}

Ref<const HashMap> HashMapFromCanonicalJSON(std::string text) {
  auto map = Make<HashMap>();
  map->SetCanonicalJSON(std::move(text));
  return map;
}

const HashPair* HashMap::FindInText(const object::HashKey& key, bool& built) const {
  if (picked_) {
    for (size_t i = 0; i < picked_->used; ++i) {
      if (picked_->pairs[i].hashKey == key) return &picked_->pairs[i];
    }
  }
  if (key.type == Type::String && (!picked_ || picked_->used < kPicked)) {
    std::string_view name;
    ObjectRef value;
    switch (WalkToMember(text_, key.value, name, value)) {
      case Walked::kAbsent: return nullptr;
      case Walked::kFound: {
        if (!picked_) picked_ = std::make_unique<Picked>();
        HashPair& pair = picked_->pairs[picked_->used++];
        pair = HashPair{NewString(std::string(name)), std::move(value), key};
        return &pair;
      }
      case Walked::kUnsure: break;
    }
  }
  if (key.type == Type::String && (!picked_ || picked_->used < kPicked)) {
    ThreadParser& p = Parser();
    try {
      od::document doc;
      if (p.parser.iterate(p.Pad(text_)).get(doc)) throw NotTaken{};
      od::object object;
      if (doc.get_object().get(object)) throw NotTaken{};
      std::string name;
      ObjectRef value;
      // Every key is looked at, values only under a key of the same hash: Find on the made
      // entries takes the only such one, and the text of a record has no key twice.
      for (auto field : object) {
        std::string_view k;
        if (field.unescaped_key().get(k)) throw NotTaken{};
        if (FNV1a(k) != key.value) continue;
        od::value v;
        if (value || field.value().get(v)) throw NotTaken{};
        name.assign(k);
        value = ValueOf(v, 1);
      }
      const char* rest = nullptr;
      if (doc.current_location().get(rest) == simdjson::SUCCESS) throw NotTaken{};
      if (!value) return nullptr;
      if (!picked_) picked_ = std::make_unique<Picked>();
      HashPair& pair = picked_->pairs[picked_->used++];
      pair = HashPair{NewString(std::move(name)), std::move(value), key};
      return &pair;
    } catch (const NotTaken&) {
    }
  }
  built = true;
  MakeEntriesFromText();
  return nullptr;
}

void HashMap::MakeEntriesFromText() const {
  pendingText_ = false;
  auto built = Build(text_);
  // The text is canonical, so it parses, and its nesting (at most 64 levels) stays far inside the
  // thread's budget of native calls.
  assert(built);
  if (!built) return;
  entries_ = std::move((*built)->entries_);
  index_ = std::move((*built)->index_);
}

}  // namespace korvala::old::ostrel::object
