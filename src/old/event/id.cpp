/*
 * Converts event IDs between numbers and JSON strings; FromJSON rejects non-strings first and then
 * hands the text to ParseInt64.
 */
#include "old/event/id.hpp"

#include <limits>

namespace korvala::old::event {

bool ParseInt64(std::string_view text, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  // Accumulated as a negative number, whose range is one larger than the positive one.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t acc = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    // Division truncates toward zero, which makes this bound exact. With acc at
    // -922337203685477580, digit 8 gives that same bound and passes, while digit 9 gives
    // -922337203685477579 and is refused.
    if (acc < (kMin + digit) / 10) return false;
    acc = acc * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so negating it would overflow.
    if (acc == kMin) return false;
    acc = -acc;
  }
  // Written only on success.
  out = acc;
  return true;
}

void ID::WriteJSON(json::Writer& w) const { w.String(String()); }

Result<ID> ID::FromJSON(const json::Value& v) {
  if (!v.IsString()) {
    return Unexpected(Errorf(
        "the event ID must be a string, but got '{}', which can't be unmarshaled into a string", json::RawText(v)));
  }
  int64_t value = 0;
  if (!ParseInt64(v.AsString(), value)) {
    return Unexpected(Errorf(
        "the event ID must be a string containing a number, but the given ID '{}' could not be parsed as a number",
        json::RawText(v)));
  }
  return ID(value);
}

}  // namespace korvala::old::event
