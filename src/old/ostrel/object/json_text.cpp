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
