/*
 * Builds event payloads with sorted, unique keys and writes them as compact JSON, so that the same
 * members give the same text whatever order they were listed in.
 */
#include "eventsgenerator/domain/event.hpp"

#include <algorithm>

#include "base/json.hpp"

namespace korvala::eventsgenerator::domain {

Payload::Payload(std::vector<std::pair<std::string, Value>> members) : members_(std::move(members)) {
  // The sort must be stable: equal keys stay in the order given, so the loop below can let the
  // later one win. Members b=1, a=2, b=3 become a=2, b=3.
  std::stable_sort(members_.begin(), members_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A repeated key keeps its last value.
  std::vector<std::pair<std::string, Value>> unique;
  for (auto& m : members_) {
    if (!unique.empty() && unique.back().first == m.first) {
      unique.back() = std::move(m);
    } else {
      unique.push_back(std::move(m));
    }
  }
  members_ = std::move(unique);
}

const Value* Payload::Find(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool Payload::AppendCanonical(std::string& out) const {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : members_) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, key);
    out += ':';
    if (const auto* s = std::get_if<std::string>(&value)) {
      json::AppendString(out, *s);
    } else if (const auto* d = std::get_if<double>(&value)) {
      // On failure out already holds the object's beginning, so the caller has to discard what was
      // appended.
      if (!json::AppendNumber(out, *d)) return false;
    } else {
      // RFC 3339 texts hold only digits, "-", ":", ".", "+", "T" and "Z": nothing to escape.
      out += '"';
      std::get<Time>(value).AppendTo(out);
      out += '"';
    }
  }
  out += '}';
  return true;
}

}  // namespace korvala::eventsgenerator::domain
