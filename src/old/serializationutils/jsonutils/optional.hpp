// A JSON field that tells a present value from an absent key; an explicit null counts as absent.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace korvala::old::serializationutils::jsonutils {

template <class T>
class Optional {
 public:
  Optional() = default;
  explicit Optional(T value) : hasValue_(true), value_(std::move(value)) {}

  // Decodes a present key; null leaves it empty. T's decoding error is returned unchanged.
  static Result<Optional> FromJSON(const json::Value& v) {
    if (v.IsNull()) return Optional();
    auto decoded = json::Decode<T>(v);
    if (!decoded) return Unexpected(decoded.error());
    return Optional(std::move(*decoded));
  }

  // The member `key` of an object: absent or null give an empty Optional.
  static Result<Optional> FromMember(const json::Value& object, std::string_view key) {
    const json::Value* v = object.Find(key);
    if (v == nullptr) return Optional();
    return FromJSON(*v);
  }

  std::pair<T, bool> GetValue() const {
    if (!hasValue_) return {T{}, false};
    return {*value_, true};
  }
  T GetValueOrDefault(T fallback) const { return hasValue_ ? *value_ : std::move(fallback); }
  bool HasValue() const { return hasValue_; }
  const T* Get() const { return hasValue_ ? &*value_ : nullptr; }

 private:
  bool hasValue_ = false;
  std::optional<T> value_;
};

// HasValue of an Optional that may not exist at all (a missing enclosing record): false.
template <class T>
bool HasValue(const Optional<T>* optional) {
  return optional != nullptr && optional->HasValue();
}

}  // namespace korvala::old::serializationutils::jsonutils
