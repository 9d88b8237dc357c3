// W3C Trace Context values carried by events. They travel with an event but are not hashed, so a
// client can re-send an event with other trace context without breaking the chain.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace korvala::old::event {

struct TraceParent {
  uint8_t version = 0;
  std::array<uint8_t, 16> traceID{};
  std::array<uint8_t, 8> spanID{};
  uint8_t traceFlags = 0;

  // "vv-<32 hex trace ID>-<16 hex span ID>-ff", all lower case.
  std::string String() const;

  friend bool operator==(const TraceParent&, const TraceParent&) = default;

  void WriteJSON(json::Writer& w) const { w.String(String()); }
  static Result<TraceParent> FromJSON(const json::Value& v);
};

// Checks the four dash-separated parts in order and reports the first failure.
Result<TraceParent> ParseTraceParent(std::string_view text);

class TraceState {
 public:
  using Member = std::pair<std::string, std::string>;  // key, value

  TraceState() = default;  // empty, and still a present value where an optional one is expected
  const std::vector<Member>& Members() const { return members_; }

  // The members as "key=value" joined by ",".
  std::string String() const;

  friend bool operator==(const TraceState&, const TraceState&) = default;

  void WriteJSON(json::Writer& w) const { w.String(String()); }
  static Result<TraceState> FromJSON(const json::Value& v);

 private:
  friend Result<TraceState> ParseTraceState(std::string_view text);
  std::vector<Member> members_;
};

// The tracestate header's rules: at most 32 comma-separated members (blanks and tabs around them
// and empty members are ignored), each a well-formed key "=" a well-formed value, no key twice.
Result<TraceState> ParseTraceState(std::string_view text);

}  // namespace korvala::old::event
