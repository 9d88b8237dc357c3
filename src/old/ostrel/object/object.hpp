// The values of the query language: fourteen kinds, their text forms, equality and hash keys.
//
// A value is immutable once it is shared (an Error receives its syntax-tree node once, through At).
// Values are handed around by Ref; the shared TRUE, FALSE and NULL are the only booleans and the
// only null in the process, so identity comparisons on them are meaningful.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "old/event/timestamp.hpp"
#include "old/ostrel/object/ref.hpp"

namespace korvala::old::ostrel::ast {
class Node;
class Expression;
}  // namespace korvala::old::ostrel::ast

namespace korvala::old::ostrel::object {

// The type tag of a value, as the language names it ("INTEGER", "HASH", ...).
enum class Type : uint8_t {
  Integer,
  Float,
  String,
  Boolean,
  DateTime,
  Date,
  Time,
  Null,
  Error,
  Array,
  Hash,
  Builtin,
  AggregateFunc,
  QueryResult,
};
std::string_view TypeName(Type type);

// The concrete representation; finer than Type (two kinds of BUILTIN).
enum class Kind : uint8_t {
  Integer,
  Float,
  String,
  Boolean,
  DateTime,
  Date,
  Time,
  Null,
  Error,
  Array,
  Hash,
  ValueBuiltin,
  NodeBuiltin,
  AggregateFn,
  QueryResult,
};

// {type tag, 64-bit value}: identifies a value in records, groups and DISTINCT.
struct HashKey {
  Type type = Type::Null;
  uint64_t value = 0;
  friend bool operator==(const HashKey&, const HashKey&) = default;
  // "INTEGER-42".
  std::string String() const;
  void AppendTo(std::string& out) const;
};

struct HashKeyHasher {
  size_t operator()(const HashKey& k) const noexcept { return static_cast<size_t>(k.value ^ (uint64_t{static_cast<uint8_t>(k.type)} << 56)); }
};

// 64-bit FNV-1a, the hash of every text-based key.
inline constexpr uint64_t kFNVOffset = 14695981039346656037ULL;
inline constexpr uint64_t kFNVPrime = 1099511628211ULL;
inline uint64_t FNV1a(std::string_view bytes, uint64_t hash = kFNVOffset) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= kFNVPrime;
  }
  return hash;
}

class Object;
using ObjectRef = Ref<const Object>;

class Object : public Counted {
 public:
  Kind kind() const { return kind_; }
  Type type() const;
  std::string_view TypeName() const { return object::TypeName(type()); }
  // The name of the concrete representation ("object::QueryResult"), for "%T" in messages.
  std::string_view ConcreteTypeName() const;

  // Equality of the language (see Equals in object.cpp for the table).
  bool Equals(const Object& other) const;
  // The text form.
  std::string Inspect() const;
  void InspectTo(std::string& out) const;

  // Every value but BUILTIN, AGGREGATEFUNC and QUERYRESULT has a hash key.
  bool IsHashable() const;
  // Fails with "unhashable type: %T" for a nested value without one, or "stack limit reached".
  Result<object::HashKey> HashKey() const;

  bool IsError() const { return kind_ == Kind::Error; }

 protected:
  explicit Object(Kind kind) : kind_(kind) {}

 private:
  Kind kind_;
};

// Checked downcast; the kind must match.
template <class T>
const T& As(const Object& o) {
  return static_cast<const T&>(o);
}

namespace detail {
// Numbers come and go with every operator: their blocks are kept on a per-thread free list.
void* AllocateNumber(size_t size);
void FreeNumber(void* p, size_t size) noexcept;
}  // namespace detail

class Integer final : public Object {
 public:
  explicit Integer(int64_t v) : Object(Kind::Integer), value(v) {}
  const int64_t value;
  static void* operator new(size_t size) { return detail::AllocateNumber(size); }
  static void operator delete(void* p, size_t size) noexcept { detail::FreeNumber(p, size); }
};

class Float final : public Object {
 public:
  explicit Float(double v) : Object(Kind::Float), value(v) {}
  const double value;
  static void* operator new(size_t size) { return detail::AllocateNumber(size); }
  static void operator delete(void* p, size_t size) noexcept { detail::FreeNumber(p, size); }
};

class String final : public Object {
 public:
  explicit String(std::string v) : Object(Kind::String), value(std::move(v)) {}
  const std::string value;
};

class Boolean final : public Object {
 public:
  const bool value;

 private:
  friend inline const ObjectRef& TrueObject();
  friend inline const ObjectRef& FalseObject();
  explicit Boolean(bool v) : Object(Kind::Boolean), value(v) {}
};

class Null final : public Object {
 private:
  friend inline const ObjectRef& NullObject();
  Null() : Object(Kind::Null) {}
};

// A point in time with its zone: a fixed offset (the one it was written or read with), or the
// server's local zone, whose offset follows the rules of that zone (only now() makes one). The
// offset in `ts` is always the one in force at that instant.
struct ZonedTime {
  event::Timestamp ts;
  bool localZone = false;

  // The same instant.
  bool SameInstant(const ZonedTime& o) const { return ts.SameInstant(o.ts); }
  bool Before(const ZonedTime& o) const { return ts.Before(o.ts); }
};

// DATETIME, DATE and TIME share one payload; a DATE is midnight of its day, a TIME lies on
// 1981-02-17, both in their zone.
class TimeValue : public Object {
 public:
  const ZonedTime value;

 protected:
  TimeValue(Kind kind, ZonedTime v) : Object(kind), value(v) {}
};

class DateTime final : public TimeValue {
 public:
  explicit DateTime(ZonedTime v) : TimeValue(Kind::DateTime, v) {}
  explicit DateTime(event::Timestamp ts) : TimeValue(Kind::DateTime, ZonedTime{ts, false}) {}
};

class Date final : public TimeValue {
 public:
  // Midnight of the given time's calendar day in its zone.
  explicit Date(const ZonedTime& t);
};

class Time final : public TimeValue {
 public:
  // The given time's clock time on 1981-02-17 in its zone.
  explicit Time(const ZonedTime& t);
};

// An in-band failure of query evaluation, with the syntax-tree node where it arose.
class Error final : public Object {
 public:
  explicit Error(std::string message) : Object(Kind::Error), message_(std::move(message)) {}

  const std::string& Message() const { return message_; }
  const ast::Node* ErrorNode() const { return node_; }
  // Sets the node when none is set yet (the innermost node wins) and returns this error.
  const Error& At(const ast::Node* node) const {
    if (node_ == nullptr) node_ = node;
    return *this;
  }

 private:
  const std::string message_;
  mutable const ast::Node* node_ = nullptr;
};

class Array final : public Object {
 public:
  Array() : Object(Kind::Array) {}
  explicit Array(std::vector<ObjectRef> elements) : Object(Kind::Array), elements(std::move(elements)) {}
  // Filled while the array is being built, read-only once shared.
  std::vector<ObjectRef> elements;
};

// One entry of a record, with its key's hash key.
struct HashPair {
  ObjectRef key;
  ObjectRef value;
  object::HashKey hashKey;
};

// What computes the values of a record's lazy entries, each given by its position in key order.
class LazyValues {
 public:
  virtual ~LazyValues() = default;
  virtual ObjectRef Compute(size_t index) = 0;
  // About the bytes this holds to compute the values from (the memory budget counts them).
  virtual size_t Footprint() const { return sizeof(*this); }
};

// A record. Entries are kept in key order (`Order`), each under its key's hash key; two keys with
// equal hash keys are the same key. Small records are searched linearly, larger ones through an index.
class HashMap final : public Object {
 public:
  HashMap() : Object(Kind::Hash) {}

  size_t size() const {
    if (pendingText_) MakeEntriesFromText();
    return entries_.size();
  }
  bool empty() const { return size() == 0; }
  // The entries in key order.
  std::span<const HashPair> Pairs() const {
    if (pendingText_) MakeEntriesFromText();
    if (lazy_) ComputeAll();
    return entries_;
  }
  const HashPair* Find(const object::HashKey& key) const {
    if (pendingText_) {
      bool built = false;
      const HashPair* picked = FindInText(key, built);
      if (!built) return picked;
    }
    const HashPair* found = nullptr;
    if (index_) {
      found = FindIndexed(key);
    } else {
      for (const HashPair& p : entries_) {
        if (p.hashKey == key) {
          found = &p;
          break;
        }
      }
    }
    if (found != nullptr && !found->value) Compute(static_cast<size_t>(found - entries_.data()));
    return found;
  }
  // The entries as made so far, a lazy one without its value until it is computed: for measuring
  // a record without computing it.
  std::span<const HashPair> MadeEntries() const { return entries_; }
  size_t LazyFootprint() const { return lazy_ ? lazy_->Footprint() : 0; }
  // What computes the entries not made yet; null once every one is made.
  LazyValues* Lazy() const { return lazy_.get(); }
  // A query mostly reads a field or two of its events' data: those alone are made, and kept
  // beside the entries.
  static constexpr size_t kPicked = 4;
  struct Picked {
    HashPair pairs[kPicked];
    size_t used = 0;
  };
  // The entries a record kept as text gave Find before all its entries were made.
  std::span<const HashPair> PickedEntries() const {
    return picked_ ? std::span<const HashPair>(picked_->pairs, picked_->used) : std::span<const HashPair>();
  }
  bool Indexed() const { return index_ != nullptr; }
  // The value under a STRING key with this text, or nullptr.
  const Object* FindString(std::string_view key) const;

  // Building (before the record is shared). Set replaces the value of an existing key in place and
  // keeps its position; a new key goes to the end of the order.
  void Set(ObjectRef key, object::HashKey hashKey, ObjectRef value);
  void SetString(std::string key, ObjectRef value);
  // Set for a key the record does not hold yet, on a record not made from text: no search for it.
  void AppendNew(ObjectRef key, object::HashKey hashKey, ObjectRef value);
  // The entries of a new empty record at once, as AppendNew one by one would make them.
  void AssignNew(std::span<const HashPair> pairs) {
    entries_.assign(pairs.begin(), pairs.end());
    if (entries_.size() > kLinearLimit) Reindex();
  }
  // Reorders the entries by their keys' texts in ascending byte order (all keys STRING).
  void SortByStringKeys();
  void Reserve(size_t n) { entries_.reserve(n); }
  // Entries whose value is made on first use: every entry set with a null value is computed by
  // values, once, when it is first found or the entries are listed. The record stays on its
  // query's thread, so computing it while it is shared changes nothing anyone else could see.
  void SetLazyValues(std::unique_ptr<LazyValues> values) { lazy_ = std::move(values); }
  // A record standing for a JSON object written canonically, whose entries are made from the text
  // when first looked at (json_text.hpp); set on an empty record before it is shared.
  void SetCanonicalJSON(std::string text) {
    text_ = std::move(text);
    pendingText_ = true;
  }
  // That text, which is also the record's JSON form; empty for every other record.
  std::string_view CanonicalJSON() const { return text_; }
  // The text itself, moved out of a record that value alone holds, which it then lets go: a row
  // made from stored data leaves as its JSON without a copy. Empty (and value kept) otherwise.
  static std::string TakeCanonicalJSON(ObjectRef& value);

 private:
  void MakeEntriesFromText() const;
  // Find on a record still kept as text: the one entry read from the text, or nullptr when the
  // text has no such key; built is set when the text was made into all its entries instead.
  const HashPair* FindInText(const object::HashKey& key, bool& built) const;

  void Compute(size_t index) const;
  void ComputeAll() const;
  static constexpr size_t kLinearLimit = 12;
  void Reindex();
  const HashPair* FindIndexed(const object::HashKey& key) const;
  mutable std::vector<HashPair> entries_;
  mutable std::unique_ptr<std::unordered_map<object::HashKey, uint32_t, HashKeyHasher>> index_;  // when large
  mutable std::unique_ptr<LazyValues> lazy_;  // until every lazy entry has its value
  std::string text_;                 // see SetCanonicalJSON
  mutable bool pendingText_ = false;  // the entries are still to be made from text_
  // Kept for the record's life: what Find gave may still be in use once all entries are made.
  mutable std::unique_ptr<Picked> picked_;
};

using ValueBuiltinFunction = ObjectRef (*)(std::span<const ObjectRef> args);
// Evaluates a node in the caller's scope.
using EvalFunction = std::function<ObjectRef(const ast::Node&)>;
using NodeBuiltinFunction = ObjectRef (*)(const EvalFunction& eval, std::span<const ast::Expression* const> args);

class ValueBuiltin final : public Object {
 public:
  explicit ValueBuiltin(ValueBuiltinFunction fn) : Object(Kind::ValueBuiltin), fn(fn) {}
  const ValueBuiltinFunction fn;
};

class NodeBuiltin final : public Object {
 public:
  explicit NodeBuiltin(NodeBuiltinFunction fn) : Object(Kind::NodeBuiltin), fn(fn) {}
  const NodeBuiltinFunction fn;
};

// The running state of one aggregate call in one scope.
class Aggregator {
 public:
  virtual ~Aggregator() = default;
  // One row's argument values; returns an Error value, or nullptr on success.
  virtual ObjectRef Add(std::span<const ObjectRef> args) = 0;
  // The current result; changes nothing.
  virtual ObjectRef Result() const = 0;
  // About the bytes of state beyond a fixed few (aggregates that collect every value).
  virtual size_t Footprint() const { return 0; }
  // Whether Merge can take in another aggregator of the same call.
  virtual bool Mergeable() const { return false; }
  // Takes in what later (an aggregator of the same kind) was fed without an error, as if its rows
  // had been fed here after this one's: an Error value as Add would have given at the first of
  // them, or nullptr.
  virtual ObjectRef Merge(Aggregator& later) {
    (void)later;
    return nullptr;
  }
};

class AggregateFn final : public Object {
 public:
  using Factory = std::unique_ptr<Aggregator> (*)();
  explicit AggregateFn(Factory f) : Object(Kind::AggregateFn), newAggregator(f) {}
  std::unique_ptr<Aggregator> NewAggregator() const { return newAggregator(); }
  const Factory newAggregator;
};

// A pull stream of query values: the rows of a query.
class ItemIterator {
 public:
  virtual ~ItemIterator() = default;
  // The next item, or nullptr at the end.
  virtual ObjectRef Next() = 0;
};

class QueryResult final : public Object {
 public:
  explicit QueryResult(std::unique_ptr<ItemIterator> items) : Object(Kind::QueryResult), items_(std::move(items)) {}
  // The stream; read by the one consumer of the query's rows.
  ItemIterator& Items() const { return *items_; }
  std::unique_ptr<ItemIterator> TakeItems() const { return std::move(items_); }

 private:
  mutable std::unique_ptr<ItemIterator> items_;
};

// The shared constants.
inline const ObjectRef& TrueObject() {
  static const ObjectRef v = [] {
    auto* b = new Boolean(true);
    Immortal::Mark(*b);
    return ObjectRef(b);
  }();
  return v;
}
inline const ObjectRef& FalseObject() {
  static const ObjectRef v = [] {
    auto* b = new Boolean(false);
    Immortal::Mark(*b);
    return ObjectRef(b);
  }();
  return v;
}
inline const ObjectRef& NullObject() {
  static const ObjectRef v = [] {
    auto* n = new Null();
    Immortal::Mark(*n);
    return ObjectRef(n);
  }();
  return v;
}
inline const ObjectRef& NativeBoolToBooleanObject(bool b) { return b ? TrueObject() : FalseObject(); }
// The one truth test on values: only the shared TRUE is true.
inline bool IsTrue(const Object& o) { return &o == TrueObject().get(); }

// Constructors.
inline ObjectRef NewInteger(int64_t v) { return Make<Integer>(v); }
inline ObjectRef NewFloat(double v) { return Make<Float>(v); }
inline ObjectRef NewString(std::string v) { return Make<String>(std::move(v)); }
inline Ref<const Error> NewError(std::string message) { return Make<Error>(std::move(message)); }
ObjectRef NewDateTime(const ZonedTime& t);
ObjectRef NewDate(const ZonedTime& t);
ObjectRef NewTime(const ZonedTime& t);

// The three float texts:
// "%f" with six decimals; "NaN", "+Inf", "-Inf".
void AppendInspectFloat(std::string& out, double d);
// The shortest round-trip digits, plain when the decimal exponent lies in [-4, 5], else with a
// signed exponent of at least two digits ("1e+06", "1e-05"); "NaN", "+Inf", "-Inf". This is the
// text of a number in mixed operations and of a FLOAT cast to STRING.
void AppendNumberText(std::string& out, double d);
std::string NumberText(double d);
// The JSON form: shortest round-trip, exponent form below 1e-6 and from 1e21; false for NaN and
// the infinities, which JSON cannot hold.
bool AppendJSONNumber(std::string& out, double d);

// Text forms of times: DATETIME RFC 3339, DATE YYYY-MM-DD, TIME HH:MM:SS.nnnnnnnnn.
void AppendDateTimeText(std::string& out, const ZonedTime& t);
void AppendDateText(std::string& out, const ZonedTime& t);
void AppendTimeText(std::string& out, const ZonedTime& t);

}  // namespace korvala::old::ostrel::object
