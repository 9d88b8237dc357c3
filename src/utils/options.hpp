// Fills an options record from "key=value" texts given on the command line. Each record publishes
// its fields (JSON name, field name, and the member to set) through `static OptionFields()`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace korvala::utils {

template <class T>
struct OptionField {
  // The declared JSON name, in full ("token" or "token,omitempty"); "" when the field has none.
  std::string jsonName;
  // The field's own name, matched ignoring case ("Token").
  std::string name;
  // The member set from the option; monostate for a field of a type options cannot set.
  std::variant<std::monostate, std::string T::*, bool T::*, int64_t T::*, double T::*> member;
  // False for a field that cannot be set.
  bool settable = true;
};

namespace detail {
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Looks like a secret: a key naming a token, a password or a secret (its value is never shown).
bool IsSecretKey(std::string_view key);
Result<bool> CastToBool(std::string_view s);
Result<int64_t> CastToInt(std::string_view s);
Result<double> CastToFloat(std::string_view s);
Error InvalidFormat(std::string_view option);
}  // namespace detail

// Sets target's fields from options; with all, every field must be named by some option. The first
// failing option ends the parse (fields set before it stay set).
template <class T>
Result<void> ParseOptions(const std::vector<std::string>& options, T* target, bool all) {
  if (target == nullptr) return Unexpected(Error::New("target must be a pointer"));
  const std::vector<OptionField<T>> fields = T::OptionFields();
  std::vector<std::string> seen;
  for (const std::string& option : options) {
    size_t eq = option.find('=');
    if (eq == std::string::npos) return Unexpected(detail::InvalidFormat(option));
    std::string_view key = std::string_view(option).substr(0, eq);
    std::string_view value = std::string_view(option).substr(eq + 1);
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    bool padded = (!key.empty() && (isSpace(key.front()) || isSpace(key.back()))) ||
                  (!value.empty() && (isSpace(value.front()) || isSpace(value.back())));
    if (padded) return Unexpected(detail::InvalidFormat(option));

    const OptionField<T>* field = nullptr;
    for (const auto& f : fields) {
      if ((!f.jsonName.empty() && f.jsonName == key) || detail::EqualFoldASCII(f.name, key)) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) return Unexpected(Errorf("field \"{}\" not found", key));
    if (!field->settable) return Unexpected(Errorf("field \"{}\" is not settable", key));

    Error mismatch = Errorf("field \"{}\" type mismatch", key);
    bool ok = std::visit(
        [&](auto member) -> bool {
          using M = decltype(member);
          if constexpr (std::is_same_v<M, std::monostate>) {
            return false;
          } else if constexpr (std::is_same_v<M, std::string T::*>) {
            target->*member = std::string(value);
            return true;
          } else if constexpr (std::is_same_v<M, bool T::*>) {
            auto b = detail::CastToBool(value);
            if (b) target->*member = *b;
            return b.has_value();
          } else if constexpr (std::is_same_v<M, int64_t T::*>) {
            auto i = detail::CastToInt(value);
            if (i) target->*member = *i;
            return i.has_value();
          } else {
            auto d = detail::CastToFloat(value);
            if (d) target->*member = *d;
            return d.has_value();
          }
        },
        field->member);
    if (!ok) return Unexpected(mismatch);
    seen.emplace_back(key);
  }
  if (all) {
    for (const auto& f : fields) {
      bool named = false;
      for (const auto& k : seen) {
        if ((!f.jsonName.empty() && f.jsonName == k) || detail::EqualFoldASCII(f.name, k)) {
          named = true;
          break;
        }
      }
      if (!named) return Unexpected(Errorf("field \"{}\" is required", f.jsonName.empty() ? f.name : f.jsonName));
    }
  }
  return {};
}

}  // namespace korvala::utils
