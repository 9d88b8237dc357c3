/*
 * Converts between decoded JSON and the evaluator's values in both directions. Coming in,
 * FromNative and its array and object helpers call each other to build values bottom up, leaving
 * records sorted by key. Going out, there are two routes: ToFormattedNative builds a Native tree
 * that WriteJSON prints later, while WriteFormatted sends the same content straight to a writer.
 * Both outward routes take a record's entries from SortedPairs, which settles their order and
 * rejects keys that are not strings. Each level of nesting holds a DepthGuard on the stack, and
 * except when a finished Native is printed, too much depth comes back as an error.
 */
#include "old/ostrel/object/native.hpp"

#include <algorithm>

#include "old/ostrel/object/depth.hpp"

namespace korvala::old::ostrel::object {

namespace {
korvala::Error StackLimit() { return korvala::Error::New(kStackLimitMessage); }
}  // namespace

// ---- from data ------------------------------------------------------------------------------

Result<ObjectRef> FromNative(const json::Value& v) {
  // Scalars return directly; arrays and objects go to helpers that call back here for each
  // element. The depth check sits in those helpers because only they add a level. An error from
  // any depth is passed up unchanged, and the partly built containers are dropped on the way.
  switch (v.kind()) {
    case json::Kind::Null: return NullObject();
    case json::Kind::Bool: return NativeBoolToBooleanObject(v.AsBool());
    case json::Kind::Number: return NewFloat(v.AsNumber());
    case json::Kind::String: return NewString(v.AsString());
    case json::Kind::Array: {
      auto a = ArrayFromNative(v.AsArray());
      if (!a) return Unexpected(a.error());
      return ObjectRef(std::move(*a));
    }
    case json::Kind::Object: {
      auto m = HashMapFromNative(v.AsObject());
      if (!m) return Unexpected(m.error());
      return ObjectRef(std::move(*m));
    }
  }
  // Reached only for a kind outside the six cases, which is then treated as null.
  return NullObject();
}

Result<Ref<const Array>> ArrayFromNative(const json::Array& a) {
  DepthGuard guard;
  if (guard.Exceeded()) return Unexpected(StackLimit());
  auto array = Make<Array>();
  array->elements.reserve(a.size());
  for (const json::Value& e : a) {
    auto o = FromNative(e);
    if (!o) return Unexpected(o.error());
    array->elements.push_back(std::move(*o));
  }
  return Ref<const Array>(std::move(array));
}

Result<object::HashKey> InsertHashPair(HashMap& map, std::string key, const json::Value& v) {
  // Conversion comes before the map is touched, so a failed value leaves the record as it was.
  auto o = FromNative(v);
  if (!o) return Unexpected(o.error());
  // The hash has to be taken before the key is moved into the new string. It must also match what
  // Object::HashKey gives for a String, the type plus FNV1a of the bytes, or lookups by a key
  // value would miss this entry.
  object::HashKey k{Type::String, FNV1a(key)};
  map.Set(NewString(std::move(key)), k, std::move(*o));
  return k;
}

Result<Ref<const HashMap>> HashMapFromNative(const json::Object& o) {
  DepthGuard guard;
  if (guard.Exceeded()) return Unexpected(StackLimit());
  auto map = Make<HashMap>();
  map->Reserve(o.size());
  for (const auto& [key, value] : o) {
    auto k = InsertHashPair(*map, key, value);
    if (!k) return Unexpected(k.error());
  }
  // The reader keeps members in byte order already; sorting again keeps the rule independent of it.
  map->SortByStringKeys();
  return Ref<const HashMap>(std::move(map));
}

Ref<const HashMap> HashMapFromValues(std::vector<std::pair<std::string, ObjectRef>> members) {
  // The sort is stable and SetString replaces an existing key, so with repeated names the last one
  // given wins: b=1, a=2, b=3 becomes a=2, b=3.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto map = Make<HashMap>();
  map->Reserve(members.size());
  for (auto& [name, value] : members) map->SetString(std::move(name), std::move(value));
  return Ref<const HashMap>(std::move(map));
}

// ---- Native ---------------------------------------------------------------------------------

Native::~Native() {
  // Nested arrays and objects are moved onto a local list and freed one level at a time.
  if (v_.index() < 5) return;
  std::vector<Native> pending;
  // Moves nested containers out of n, then clears n. What clear destroys is only scalars and
  // moved-from containers, which are already empty, so a child's destructor finds nothing to
  // descend into. Stack use therefore stays flat however deep the tree is.
  auto take = [&pending](Native& n) {
    if (n.v_.index() == 5) {
      for (Native& c : std::get<5>(n.v_)) {
        if (c.v_.index() >= 5) pending.push_back(std::move(c));
      }
      std::get<5>(n.v_).clear();
    } else if (n.v_.index() == 6) {
      for (auto& [k, c] : std::get<6>(n.v_)) {
        if (c.v_.index() >= 5) pending.push_back(std::move(c));
      }
      std::get<6>(n.v_).clear();
    }
  };
  take(*this);
  while (!pending.empty()) {
    // Taken off the list before take runs, since take pushes to the same vector and could move its
    // elements.
    Native n = std::move(pending.back());
    pending.pop_back();
    take(n);
  }
}

Native& Native::operator=(Native&& o) noexcept {
  if (this != &o) {
    // The former content moves to a local that is freed on leaving the block, after the
    // assignment. That order lets o be an element of this very tree: its storage stays alive
    // inside old until its value has been taken.
    Native old(std::move(*this));
    v_ = std::move(o.v_);
  }
  return *this;
}

namespace {

// Members are written in the order they are stored, so sorted output depends on whoever filled the
// Object, as ToNativeMap does.
void WriteNative(const Native& n, json::Writer& w) {
  if (n.IsNull()) {
    w.Null();
  } else if (n.IsBool()) {
    w.Bool(n.AsBool());
  } else if (n.IsInt()) {
    w.Int(n.AsInt());
  } else if (n.IsDouble()) {
    w.Number(n.AsDouble());
  } else if (n.IsString()) {
    w.String(n.AsString());
  } else if (n.IsArray()) {
    DepthGuard guard;
    w.BeginArray();
    for (const Native& e : n.AsArray()) WriteNative(e, w);
    w.EndArray();
  } else {
    DepthGuard guard;
    w.BeginObject();
    for (const auto& [k, v] : n.AsObject()) {
      w.Key(k);
      WriteNative(v, w);
    }
    w.EndObject();
  }
}

// Accepts only the three time kinds; anything that is not a DateTime or a Date is formatted as a
// time of day.
std::string TimeText(const Object& o) {
  std::string s;
  const ZonedTime& t = As<TimeValue>(o).value;
  switch (o.kind()) {
    case Kind::DateTime: AppendDateTimeText(s, t); break;
    case Kind::Date: AppendDateText(s, t); break;
    default: AppendTimeText(s, t); break;
  }
  return s;
}

korvala::Error UnexpectedType(const Object* o) {
  return Errorf("unexpected object type: {}", o == nullptr ? std::string_view("<nil>") : o->ConcreteTypeName());
}

// The record's entries in ascending byte order of their keys; fails when a key is not a STRING.
Result<std::vector<const HashPair*>> SortedPairs(const HashMap& map) {
  // The pointers refer to the map's own entries, so the result is usable only while the map lives
  // and is not changed.
  std::vector<const HashPair*> pairs;
  pairs.reserve(map.size());
  bool sorted = true;
  for (const HashPair& p : map.Pairs()) {
    if (p.key->kind() != Kind::String) return Unexpected(korvala::Error::New("key is not a string"));
    // Order is checked while collecting, so a record already in key order skips the sort. The kind
    // check above must come first, because this line and the comparator read both keys as String.
    if (!pairs.empty() && !(As<String>(*pairs.back()->key).value < As<String>(*p.key).value)) sorted = false;
    pairs.push_back(&p);
  }
  if (!sorted) {
    std::stable_sort(pairs.begin(), pairs.end(), [](const HashPair* a, const HashPair* b) {
      return As<String>(*a->key).value < As<String>(*b->key).value;
    });
  }
  return pairs;
}

}  // namespace

void Native::WriteJSON(json::Writer& w) const {
  WriteNative(*this, w);
}

Result<Native> ToFormattedNative(const Object* o) {
  if (o == nullptr) return Unexpected(UnexpectedType(o));
  switch (o->kind()) {
    case Kind::Hash: return ToNativeMap(As<HashMap>(*o));
    case Kind::Array: return ToNativeArray(As<Array>(*o));
    case Kind::Float: return Native(As<Float>(*o).value);
    case Kind::Integer: return Native(As<Integer>(*o).value);
    case Kind::String: return Native(As<String>(*o).value);
    case Kind::Boolean: return Native(As<Boolean>(*o).value);
    case Kind::Null: return Native();
    case Kind::DateTime:
    case Kind::Date:
    case Kind::Time: return Native(TimeText(*o));
    // An error value nested anywhere makes the whole conversion fail, not just its own member.
    case Kind::Error: return Unexpected(Errorf("error: {}", As<Error>(*o).Message()));
    default: return Unexpected(UnexpectedType(o));
  }
}

Result<Native> ToNativeMap(const HashMap& map) {
  DepthGuard guard;
  if (guard.Exceeded()) return Unexpected(StackLimit());
  auto pairs = SortedPairs(map);
  if (!pairs) return Unexpected(pairs.error());
  Native::Object members;
  members.reserve(pairs->size());
  for (const HashPair* p : *pairs) {
    auto v = ToFormattedNative(p->value.get());
    if (!v) return Unexpected(v.error());
    members.emplace_back(As<String>(*p->key).value, std::move(*v));
  }
  return Native(std::move(members));
}

Result<Native> ToNativeArray(const Array& array) {
  DepthGuard guard;
  if (guard.Exceeded()) return Unexpected(StackLimit());
  Native::Array elements;
  elements.reserve(array.elements.size());
  for (const ObjectRef& e : array.elements) {
    auto v = ToFormattedNative(e.get());
    if (!v) return Unexpected(v.error());
    elements.push_back(std::move(*v));
  }
  return Native(std::move(elements));
}

// Output goes out as the walk proceeds, so an error found inside a container leaves w with an
// unclosed array or object. A caller that gets an error must not use what was written.
korvala::Error WriteFormatted(const Object* o, json::Writer& w) {
  if (o == nullptr) return UnexpectedType(o);
  switch (o->kind()) {
    case Kind::Hash: {
      // Written as the entries made from it would be written.
      if (std::string_view text = As<HashMap>(*o).CanonicalJSON(); !text.empty()) {
        w.RawJSON(text);
        return {};
      }
      DepthGuard guard;
      if (guard.Exceeded()) return StackLimit();
      // Collected before BeginObject, so a key that is not a string is reported before anything of
      // this record is written.
      auto pairs = SortedPairs(As<HashMap>(*o));
      if (!pairs) return pairs.error();
      w.BeginObject();
      for (const HashPair* p : *pairs) {
        w.Key(As<String>(*p->key).value);
        if (auto err = WriteFormatted(p->value.get(), w)) return err;
      }
      w.EndObject();
      return {};
    }
    case Kind::Array: {
      DepthGuard guard;
      if (guard.Exceeded()) return StackLimit();
      w.BeginArray();
      for (const ObjectRef& e : As<Array>(*o).elements) {
        if (auto err = WriteFormatted(e.get(), w)) return err;
      }
      w.EndArray();
      return {};
    }
    case Kind::Float: w.Number(As<Float>(*o).value); return {};
    case Kind::Integer: w.Int(As<Integer>(*o).value); return {};
    case Kind::String: w.String(As<String>(*o).value); return {};
    case Kind::Boolean: w.Bool(As<Boolean>(*o).value); return {};
    case Kind::Null: w.Null(); return {};
    case Kind::DateTime:
    case Kind::Date:
    case Kind::Time: w.String(TimeText(*o)); return {};
    case Kind::Error: return Errorf("error: {}", As<Error>(*o).Message());
    default: return UnexpectedType(o);
  }
}

}  // namespace korvala::old::ostrel::object
