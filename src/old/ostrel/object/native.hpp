// The conversions at the edges of the evaluator: decoded JSON data into values (an event's data,
// rows), and values into JSON-ready data for the result stream.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "old/ostrel/object/object.hpp"

namespace korvala::old::ostrel::object {

// ---- from data ------------------------------------------------------------------------------

// null -> NULL, booleans -> the shared TRUE/FALSE, every number -> FLOAT, strings -> STRING,
// lists -> ARRAY, objects -> HASH with keys in ascending byte order at every depth. Fails only with
// "stack limit reached" for data nested beyond the thread's budget.
Result<ObjectRef> FromNative(const json::Value& v);
Result<Ref<const Array>> ArrayFromNative(const json::Array& a);
Result<Ref<const HashMap>> HashMapFromNative(const json::Object& o);
// Converts the data and stores it under a STRING key, appending the key to the record's order.
// The caller inserts each key once.
Result<object::HashKey> InsertHashPair(HashMap& map, std::string key, const json::Value& v);

// A record from names to values that are values already, in ascending byte order of the names
// (the rows of the cross product are made this way).
Ref<const HashMap> HashMapFromValues(std::vector<std::pair<std::string, ObjectRef>> members);

// ---- to data --------------------------------------------------------------------------------

// JSON-ready data: INTEGERs stay exact 64-bit integers; objects hold their members in ascending
// byte order of the keys. A Native is a tree that frees itself without recursion.
class Native {
 public:
  using Array = std::vector<Native>;
  using Object = std::vector<std::pair<std::string, Native>>;  // sorted by key bytes

  Native() = default;  // null
  explicit Native(bool b) : v_(b) {}
  explicit Native(int64_t i) : v_(i) {}
  explicit Native(double d) : v_(d) {}
  explicit Native(std::string s) : v_(std::move(s)) {}
  explicit Native(Array a) : v_(std::move(a)) {}
  explicit Native(Object o) : v_(std::move(o)) {}
  Native(Native&&) noexcept = default;
  Native& operator=(Native&&) noexcept;
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  ~Native();

  bool IsNull() const { return v_.index() == 0; }
  bool IsBool() const { return v_.index() == 1; }
  bool IsInt() const { return v_.index() == 2; }
  bool IsDouble() const { return v_.index() == 3; }
  bool IsString() const { return v_.index() == 4; }
  bool IsArray() const { return v_.index() == 5; }
  bool IsObject() const { return v_.index() == 6; }
  bool AsBool() const { return std::get<1>(v_); }
  int64_t AsInt() const { return std::get<2>(v_); }
  double AsDouble() const { return std::get<3>(v_); }
  const std::string& AsString() const { return std::get<4>(v_); }
  const Array& AsArray() const { return std::get<5>(v_); }
  const Object& AsObject() const { return std::get<6>(v_); }
  Array& AsArray() { return std::get<5>(v_); }
  Object& AsObject() { return std::get<6>(v_); }

  // Compact JSON; fails (the writer's error) for NaN and the infinities.
  void WriteJSON(json::Writer& w) const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Array, Object> v_;
};

// HASH -> object (through ToNativeMap), ARRAY -> list, INTEGER -> exact integer, FLOAT -> number,
// STRING -> text, BOOLEAN, NULL, DATETIME/DATE/TIME -> their text forms. Fails with "error: %s" for
// an ERROR, "unexpected object type: %T" for BUILTIN, AGGREGATEFUNC, QUERYRESULT or no value, "key is
// not a string", or "stack limit reached".
Result<Native> ToFormattedNative(const Object* o);
Result<Native> ToNativeMap(const HashMap& map);
Result<Native> ToNativeArray(const Array& array);

// Writes what ToFormattedNative would make straight to a JSON writer, without the intermediate
// tree; returns the same conversion errors. A NaN or infinite number is left to the writer, whose
// error() then reports it.
korvala::Error WriteFormatted(const Object* o, json::Writer& w);

}  // namespace korvala::old::ostrel::object
