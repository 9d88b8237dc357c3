// The payload of an event: a JSON object, or absent. Its canonical encoding is both the stored text
// and the hashed text.
#pragma once

#include "base/json.hpp"
#include "old/crypto/sha256.hpp"

namespace korvala::old::event {

class Data {
 public:
  Data() = default;  // absent, written as null
  explicit Data(json::Object object) : value_(std::move(object)) {}

  bool IsAbsent() const { return value_.IsNull(); }
  // The object; an empty one when absent.
  const json::Object& Object() const;
  // The object as a JSON value, or null when absent.
  const json::Value& AsValue() const { return value_; }

  // SHA-256 of the canonical encoding; absent data hashes like {}. Fails only for a number that
  // JSON cannot hold (NaN or infinite), which decoded data never has.
  Result<crypto::SHA256> GetHash() const;
  // The canonical encoding that GetHash hashes ("{}" when absent), appended to out.
  Error AppendCanonical(std::string& out) const;

  friend bool operator==(const Data&, const Data&) = default;

  void WriteJSON(json::Writer& w) const { w.Write(value_); }
  // An object, or null for absent data.
  static Result<Data> FromJSON(const json::Value& v);
  // The same, taking the object over.
  static Result<Data> FromJSON(json::Value&& v);

 private:
  json::Value value_;  // an object or null
};

}  // namespace korvala::old::event
