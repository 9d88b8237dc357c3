// An event type: at least three dot-separated parts such as io.korvala.api.ping-received.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "old/event/shared_text.hpp"

namespace korvala::old::event {

class Type {
 public:
  Type() = default;  // the empty text; only a decoded record without a type holds it

  const std::string& String() const { return text_.Get(); }
  // The same type with its text kept once for the process (SharedText::Kept).
  Type Kept() const {
    Type kept;
    kept.text_ = text_.Kept();
    return kept;
  }

  friend bool operator==(const Type&, const Type&) = default;
  friend auto operator<=>(const Type&, const Type&) = default;

  void WriteJSON(json::Writer& w) const { w.String(String()); }
  static Result<Type> FromJSON(const json::Value& v);

 private:
  friend Result<Type> NewType(std::string_view text);
  explicit Type(std::string text) : text_(std::move(text)) {}
  SharedText text_;
};

// Accepts at least three non-empty parts of 0-9 A-Z a-z _ - separated by single dots, the first
// at least two characters long; the text is kept unchanged.
Result<Type> NewType(std::string_view text);

bool IsWellFormedType(std::string_view text);

}  // namespace korvala::old::event
