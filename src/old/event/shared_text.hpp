// A text that many events hold alike (a source, a type): owned, or one copy kept for the whole
// process. A read of a million events then holds a few such texts rather than a million copies,
// and copying one allocates nothing.
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace korvala::old::event {

class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string text) : own_(std::move(text)) {}

  const std::string& Get() const { return shared_ != nullptr ? *shared_ : own_; }
  // The owned text, for building it in place.
  std::string& Own() { return own_; }

  // The same text, kept once for the process; an owned copy once the process keeps many (a
  // bound on what texts read from a store can make it hold).
  SharedText Kept() const;

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.Get() == b.Get(); }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) {
    return a.Get().compare(b.Get()) <=> 0;
  }

 private:
  std::string own_;
  const std::string* shared_ = nullptr;  // never freed
};

}  // namespace korvala::old::event
