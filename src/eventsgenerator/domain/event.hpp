// What a simulated domain records: one domain event per change of its state.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "eventsgenerator/clock.hpp"

namespace korvala::eventsgenerator::domain {

// A payload value: a text, a number, or a point in time (written as RFC 3339 in its own offset).
using Value = std::variant<std::string, double, Time>;

// A payload: members kept sorted by the bytes of their keys, one per key.
class Payload {
 public:
  Payload() = default;
  explicit Payload(std::vector<std::pair<std::string, Value>> members);

  const std::vector<std::pair<std::string, Value>>& Members() const { return members_; }
  const Value* Find(std::string_view key) const;

  // The compact JSON object with the canonical escapes, appended to out. Fails (false) only for a
  // number that JSON cannot hold.
  bool AppendCanonical(std::string& out) const;

 private:
  std::vector<std::pair<std::string, Value>> members_;
};

struct Event {
  std::string Subject;
  std::string Type;
  Time Timestamp;
  std::optional<Payload> Data;  // absent for events that carry no payload
};

}  // namespace korvala::eventsgenerator::domain
