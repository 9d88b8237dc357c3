// A subject: a slash-separated path such as /books/42 under which events are filed. "/" is the root
// and every subject has the chain of its parents from "/" down to itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace korvala::old::event {

class Subject {
 public:
  // The empty text, which no valid subject is; a decoded record without a subject holds it.
  Subject() = default;

  static Subject Root() { return Subject("/"); }

  const std::string& String() const { return text_; }

  // Whether this subject lies strictly below parent ("/" is a child of itself).
  bool IsChildOf(const Subject& parent) const;
  // IsChildOf(parent) or equal to it.
  bool IsContainedIn(const Subject& parent) const;
  // "/" and every ancestor down to this subject, root first.
  std::vector<Subject> WithParents() const;

  friend bool operator==(const Subject&, const Subject&) = default;
  friend auto operator<=>(const Subject&, const Subject&) = default;

  void WriteJSON(json::Writer& w) const { w.String(text_); }
  static Result<Subject> FromJSON(const json::Value& v);

 private:
  friend Result<Subject> NewSubject(std::string_view text);
  explicit Subject(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Checks the text against the subject pattern ("/" then segments of 0-9 A-Z a-z _ - separated by
// single slashes, optionally one trailing slash) and removes the trailing slash.
Result<Subject> NewSubject(std::string_view text);

// The subject pattern alone.
bool IsWellFormedSubject(std::string_view text);

}  // namespace korvala::old::event
