// The payload of an event: a JSON object, or absent. Its canonical encoding is both the stored text
// and the hashed text.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "old/crypto/sha256.hpp"

namespace korvala::old::event {

class Data {
 public:
  Data() = default;  // absent, written as null
  explicit Data(json::Object object) : value_(std::move(object)) {}
  // The object whose canonical encoding text is (json::IsCanonicalObject), kept as that text: reads
  // hand most data on or hash it without looking inside, so its tree is built only when first asked
  // for.
  static Data FromCanonicalText(std::string text);

  Data(const Data& other) : value_(other.value_), text_(other.text_) {}
  Data(Data&& other) noexcept;
  Data& operator=(const Data& other);
  Data& operator=(Data&& other) noexcept;
  ~Data();

  bool IsAbsent() const { return text_.empty() && value_.IsNull(); }
  // The object; an empty one when absent. Safe to call from several threads at once.
  const json::Object& Object() const;
  // The object as a JSON value, or null when absent. Safe to call from several threads at once.
  const json::Value& AsValue() const;
  // For measuring without building: the canonical text the data is kept as (empty when it was
  // given as an object), and its tree if one was built from it.
  std::string_view KeptText() const { return text_; }
  const json::Value* BuiltTree() const { return tree_.load(std::memory_order_acquire); }

  // SHA-256 of the canonical encoding; absent data hashes like {}. Fails only for a number that
  // JSON cannot hold (NaN or infinite), which decoded data never has.
  Result<crypto::SHA256> GetHash() const;
  // The canonical encoding that GetHash hashes ("{}" when absent), appended to out.
  Error AppendCanonical(std::string& out) const;

  friend bool operator==(const Data& a, const Data& b);

  void WriteJSON(json::Writer& w) const;
  // An object, or null for absent data.
  static Result<Data> FromJSON(const json::Value& v);
  // The same, taking the object over.
  static Result<Data> FromJSON(json::Value&& v);

 private:
  json::Value value_;  // the object when given as one, else null
  std::string text_;   // the canonical encoding when kept as text, else empty (an object's is never)
  mutable std::atomic<const json::Value*> tree_{nullptr};  // built from text_ on first use
};

}  // namespace korvala::old::event
