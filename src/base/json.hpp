// The system's JSON value, parser and canonical writer.
//
// The writer is the hash rule's encoding: compact, object keys in byte order, "<" ">" "&" U+2028
// U+2029 escaped, invalid UTF-8 as \ufffd, numbers as 64-bit doubles in their shortest round-trip
// form. Records write themselves in their declared key order through the same Writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace korvala::json {

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// Lower-case name of a kind, as error messages use it: "null", "boolean", "number", "string",
// "array", "object".
std::string_view KindName(Kind kind);

class Value;
using Array = std::vector<Value>;

// An object whose members are kept sorted by the byte order of their keys, one member per key.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;
  // From members in any order; for a repeated key the last one wins.
  explicit Object(std::vector<Member> members);

  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // Inserts or replaces.
  void Set(std::string key, Value value);
  bool Erase(std::string_view key);

  // Defined below Value: the member type must be complete first.
  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(Number{d, {}}) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) : v_(Number{static_cast<double>(i), {}}) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  ~Value();
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;

  // A number that remembers the text it was parsed from (error messages quote it).
  static Value NumberFromText(double d, std::string raw) { return Value(Number{d, std::move(raw)}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsNumber() const { return kind() == Kind::Number; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsObject() const { return kind() == Kind::Object; }

  // Accessors; calling one for another kind is a programming error (checked in debug builds).
  bool AsBool() const { return std::get<bool>(v_); }
  double AsNumber() const { return std::get<Number>(v_).value; }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::string& AsString() { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  Array& AsArray() { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }

  // The member of an object, or nullptr (also when this is not an object).
  const Value* Find(std::string_view key) const;

  // The text a parsed number was written as; "" for numbers made in code.
  std::string_view NumberText() const;

  // JSON equality: numbers by value (1 == 1.0), objects by members, arrays by elements.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Number {
    double value;
    std::string raw;
  };
  explicit Value(Number n) : v_(std::move(n)) {}
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

// Parsing. Numbers are read from their text with correct rounding; a number outside the range of a
// double is refused, as are nesting deeper than maxDepth, any data after the value and unpaired
// UTF-16 surrogate escapes. Invalid UTF-8 in strings becomes U+FFFD. Errors name the offset and,
// for a string, the value's JSON Pointer. For a repeated key the last one wins.
struct ParseOptions {
  size_t maxDepth = 10000;
};
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});
// The same, but text that is not UTF-8 is refused: what a client sends must be stored as sent.
Result<Value> ParseRefusingInvalidUTF8(std::string_view text, const ParseOptions& options = {});

// Whether text is an object written exactly as Encode writes the value Parse makes of it, so that
// the text can stand for that value. False for some canonical texts too (escaped keys, deep
// nesting): a caller that gets false parses the text instead.
bool IsCanonicalObject(std::string_view text);

// The canonical encoding of a value (keys sorted at every level). Fails only for a number that is
// NaN or infinite.
Result<std::string> Encode(const Value& value);

// The text an error message quotes for a value: a parsed number's own text, else its encoding.
std::string RawText(const Value& value);

// Appends one JSON string (quotes included) with the canonical escapes.
void AppendString(std::string& out, std::string_view s);
// Appends the shortest round-trip form of a finite number; false (nothing appended) for NaN/inf.
bool AppendNumber(std::string& out, double d);

// A streaming writer for records in their declared key order. Separators are placed automatically.
// The first failure (a non-finite number) is kept and reported by Error(); the text is then unusable.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Number(double d);
  Writer& Int(int64_t i);
  Writer& Bool(bool b);
  Writer& Null();
  // A free-form value, canonically (keys sorted).
  Writer& Write(const Value& v);
  // Text that is already valid JSON, inserted as one value.
  Writer& RawJSON(std::string_view encoded);

  // Shorthands for one member.
  Writer& Member(std::string_view key, std::string_view s) { return Key(key).String(s); }
  Writer& Member(std::string_view key, const char* s) { return Key(key).String(s); }
  Writer& Member(std::string_view key, const std::string& s) { return Key(key).String(s); }
  Writer& Member(std::string_view key, const Value& v) { return Key(key).Write(v); }

  const Error& error() const { return error_; }

 private:
  void Separate();
  std::string& out_;
  bool needComma_ = false;
  Error error_;
};

// Types that write themselves: `void WriteJSON(json::Writer&) const`.
template <class T>
concept SelfWriting = requires(const T& t, Writer& w) { t.WriteJSON(w); };

inline void WriteValue(Writer& w, const Value& v) { w.Write(v); }
template <SelfWriting T>
void WriteValue(Writer& w, const T& t) {
  t.WriteJSON(w);
}

// Compact JSON of a record or value; fails for non-finite numbers.
template <class T>
Result<std::string> Marshal(const T& value) {
  std::string out;
  Writer w(out);
  WriteValue(w, value);
  if (w.error()) return Unexpected(w.error());
  return out;
}

// Types that read themselves: `static Result<T> FromJSON(const json::Value&)`.
template <class T>
concept SelfReading = requires(const Value& v) {
  { T::FromJSON(v) } -> std::same_as<Result<T>>;
};

template <class T>
Result<T> Decode(const Value& v)
  requires SelfReading<T> || std::is_same_v<T, Value>
{
  static_assert(!std::is_reference_v<T>);
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else {
    return T::FromJSON(v);
  }
}

// Decodes a value that is no longer needed: types with `static Result<T> FromJSON(json::Value&&)`
// take their payload over instead of copying it.
template <class T>
Result<T> Decode(Value&& v)
  requires SelfReading<T> || std::is_same_v<T, Value>
{
  if constexpr (std::is_same_v<T, Value>) {
    return std::move(v);
  } else if constexpr (requires { { T::FromJSON(std::move(v)) } -> std::same_as<Result<T>>; }) {
    return T::FromJSON(std::move(v));
  } else {
    return T::FromJSON(std::as_const(v));
  }
}

// Parses text and decodes it as a T.
template <class T>
Result<T> Unmarshal(std::string_view text) {
  auto v = Parse(text);
  if (!v) return Unexpected(v.error());
  return Decode<T>(std::move(*v));
}

// The error of a value of the wrong kind: "json: cannot unmarshal <kind> into <target>", where
// target names what was expected, for example `field "subject" of type string`.
Error TypeMismatch(const Value& got, std::string_view target);

// Field readers for FromJSON implementations.
Result<std::string> GetString(const Value& v, std::string_view field);
Result<bool> GetBool(const Value& v, std::string_view field);
Result<double> GetNumber(const Value& v, std::string_view field);
// An integral number of exactly representable magnitude (|x| <= 2^53), else a mismatch error.
Result<int64_t> GetInt(const Value& v, std::string_view field);

}  // namespace korvala::json
