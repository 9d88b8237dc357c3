// Header fields of a request or an answer: an ordered multimap whose names compare without regard to
// case. Order is kept because a few fields (Set-Cookie, Vary) mean something only in sequence.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvala::http {

// ASCII case-insensitive equality, the rule for header names and tokens.
bool EqualFold(std::string_view a, std::string_view b);

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  using const_iterator = std::vector<Field>::const_iterator;

  // The first value of name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

  // Replaces every field of that name with one, at the place of the first.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace korvala::http
